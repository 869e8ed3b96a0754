// roomfeed: serves each room's open suggestions and members, read from the room
// bot's databases every 30 seconds, as JSON on port 9080.
#include "common/log.h"
#include "http/server.h"
#include "roomfeed/feed_server.h"
#include "roomfeed/memory.h"

int main() {
  roomfeed::keepLargeBuffersMapped();  // large documents do not stay resident after use
  web::raiseOpenFileLimit();
  roomfeed::Options options;  // data directory "..", port 9080, 30 s
  auto server = roomfeed::FeedServer::create(options);
  if (!server) logging::fatalf("Failed to load configs: {}", server.error().message());
  logging::logf("roomfeed starting on {}", (*server)->listenText());
  if (auto listening = (*server)->listen(); !listening) logging::fatal(listening.error().message());
  (*server)->run();
  return 1;  // serving ends only when the listener fails
}
