// ballotbox: the voting pages and API on port 9081, with a vote database per
// room and a mirror of each room's feed from roomfeed.
#include <cstdio>
#include <optional>
#include <string_view>

#include "ballotbox/ballot_server.h"
#include "common/log.h"
#include "http/server.h"

namespace {

constexpr const char* kUsage = "usage: ballotbox [--help | --version]\n";
constexpr const char* kAbout =
    "Serves the voting pages (from htm/ in the working directory) and the voting API\n"
    "on port 9081, with a vote database per room in the data directory (..), the\n"
    "parent of the working directory; nothing is set on the command line.\n";

// Nothing is configured on the command line, so only --help and --version are
// understood. Returns the exit status when the arguments end the program
// before it serves: 0 after --help or --version, 2 (usage on standard error)
// for anything else.
std::optional<int> handleArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--help") {
    std::fputs(kUsage, stdout);
    std::fputs(kAbout, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::fputs("ballotbox " TITLEVOTE_VERSION "\n", stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = handleArguments(argc, argv)) return *status;
  web::raiseOpenFileLimit();
  ballotbox::Options options;  // data directory "..", pages in "htm", port 9081
  auto server = ballotbox::BallotServer::create(options);
  if (!server) logging::fatalf("Failed to load configs: {}", server.error().message());
  logging::logf("ballotbox starting on {}", (*server)->listenText());
  if (auto listening = (*server)->listen(); !listening) logging::fatal(listening.error().message());
  (*server)->run();
  return 1;  // serving ends only when the listener fails
}
