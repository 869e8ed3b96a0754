// roomfeed: serves each room's open suggestions and members, read from the room
// bot's databases every 30 seconds, as JSON on port 9080 of the loopback
// interface.
#include "common/command_line.h"
#include "common/log.h"
#include "common/service_notify.h"
#include "http/server.h"
#include "roomfeed/bot_db.h"
#include "roomfeed/feed_server.h"
#include "roomfeed/memory.h"

namespace {

constexpr cli::About kAbout{
    "roomfeed", TITLEVOTE_VERSION,
    "Serves each room's open suggestions and members, read from the room bot's\n"
    "databases in the data directory (..), as JSON on port 9080 of the loopback\n"
    "interface. The data directory is the parent of the working directory; nothing\n"
    "is set on the command line.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = cli::handleArguments(argc, argv, kAbout)) return *status;
  roomfeed::keepLargeBuffersMapped();  // large documents do not stay resident after use
  roomfeed::configureSqlite();         // before the first read
  web::raiseOpenFileLimit();
  roomfeed::Options options;  // data directory "..", 127.0.0.1 and ::1, port 9080, 30 s
  auto server = roomfeed::FeedServer::create(options);
  if (!server) logging::fatalf("Failed to load configs: {}", server.error().message());
  logging::logf("roomfeed starting on {}", (*server)->listenText());
  if (auto listening = (*server)->listen(); !listening) logging::fatal(listening.error().message());
  service::notifyReady();
  auto watchdog = service::Watchdog::startIfAsked([port = (*server)->port()](auto limit) {
    return service::answersHttp(port, limit);
  });
  (*server)->run();
  return 1;  // serving ends only when the listener fails
}
