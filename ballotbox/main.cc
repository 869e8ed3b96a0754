// ballotbox: the voting pages and API on port 9081, with a vote database per
// room and a mirror of each room's feed from roomfeed.
#include "ballotbox/ballot_server.h"
#include "common/command_line.h"
#include "common/log.h"
#include "common/service_notify.h"
#include "http/server.h"

namespace {

constexpr cli::About kAbout{
    "ballotbox", TITLEVOTE_VERSION,
    "Serves the voting pages (from htm/ in the working directory) and the voting API\n"
    "on port 9081, with a vote database per room in the data directory (..), the\n"
    "parent of the working directory; nothing is set on the command line.\n"};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = cli::handleArguments(argc, argv, kAbout)) return *status;
  web::raiseOpenFileLimit();
  ballotbox::Options options;  // data directory "..", pages in "htm", port 9081
  auto server = ballotbox::BallotServer::create(options);
  if (!server) logging::fatalf("Failed to load configs: {}", server.error().message());
  logging::logf("ballotbox starting on {}", (*server)->listenText());
  if (auto listening = (*server)->listen(); !listening) logging::fatal(listening.error().message());
  service::notifyReady();
  auto watchdog = service::Watchdog::startIfAsked([port = (*server)->port()](auto limit) {
    return service::answersHttp(port, limit);
  });
  (*server)->run();
  return 1;  // serving ends only when the listener fails
}
