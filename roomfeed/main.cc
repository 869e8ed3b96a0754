// roomfeed: serves each room's open suggestions and members, read from the room
// bot's databases every 30 seconds, as JSON on port 9080.
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "http/server.h"
#include "roomfeed/feed_server.h"
#include "roomfeed/memory.h"

namespace {

constexpr const char* kUsage = "usage: roomfeed [--help | --version]\n";
constexpr const char* kAbout =
    "Serves each room's open suggestions and members, read from the room bot's\n"
    "databases in the data directory (..), as JSON on port 9080. The data directory\n"
    "is the parent of the working directory; nothing is set on the command line.\n";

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
    std::fputs("roomfeed " TITLEVOTE_VERSION "\n", stdout);
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = handleArguments(argc, argv)) return *status;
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
