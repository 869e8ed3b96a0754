// ballotbox: the voting pages and API on port 9081, with a vote database per
// room and a mirror of each room's feed from roomfeed.
#include "ballotbox/ballot_server.h"
#include "common/log.h"
#include "http/server.h"

int main() {
  web::raiseOpenFileLimit();
  ballotbox::Options options;  // data directory "..", pages in "htm", port 9081
  auto server = ballotbox::BallotServer::create(options);
  if (!server) logging::fatalf("Failed to load configs: {}", server.error().message());
  logging::logf("ballotbox starting on {}", (*server)->listenText());
  if (auto listening = (*server)->listen(); !listening) logging::fatal(listening.error().message());
  (*server)->run();
  return 1;  // serving ends only when the listener fails
}
