// roomfeed: serves each room's open suggestions and members, read from the room
// bot's databases every 30 seconds, as JSON on port 9080 of the loopback
// interface; the operator's port is 9083 of 127.0.0.1.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/command_line.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/signals.h"
#include "common/sqlite.h"
#include "http/server.h"
#include "ops/shell.h"
#include "roomconfig/check.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/feed_server.h"

namespace {

// --check of one room: the room bot's two databases. Opens no database: a
// check run as root must not leave files that the service user cannot use. A
// room whose bot databases are missing or unreadable still starts (it serves
// empty documents until they appear), but the check reports them.
bool checkRoom(cli::CheckReport& report, const std::filesystem::path& dataDir,
               const roomconfig::Config& config) {
  for (const char* prefix : {"suggestions", "users"}) {
    const std::string path = (dataDir / roomconfig::safeDBName(config.RoomID, prefix)).string();
    const cli::FileState state = cli::fileState(path);
    report.line(fmt::format("  {} database {}: {}", prefix, path, cli::describe(state)));
    if (!state.Present) {
      report.problem(
          fmt::format("the {} database {} is missing: the room bot has not made it", prefix, path),
          2);
    } else if (!state.Regular || !state.Readable) {
      report.problem(fmt::format("the {} database {} cannot be read", prefix, path), 2);
    } else if (!state.SQLite) {
      report.problem(fmt::format("the {} database {} is not a SQLite database", prefix, path), 2);
    }
  }
  return true;
}

constexpr cli::About kAbout{
    "roomfeed", TITLEVOTE_VERSION,
    "Serves each room's open suggestions and members, read from the room bot's\n"
    "databases in the data directory (..), as JSON on port 9080 of the loopback\n"
    "interface, and its metrics and health for the operator on port 9083 of\n"
    "127.0.0.1. The data directory is the parent of the working directory.\n"
    "\n"
    "  --listen ADDRESS\n"
    "             serve the documents on this IP address alone instead of on\n"
    "             127.0.0.1 and ::1; the operator's port stays on 127.0.0.1\n"
    "  --check    read the configuration as start-up would, every setting as\n"
    "             ballotbox reads it, print each room with its database files and\n"
    "             every problem found, and exit with 0 when every room would\n"
    "             start, 1 otherwise\n",
    // --check: the rooms that start-up would serve, each with what checkRoom
    // finds, and every problem on the way.
    [] { return roomconfig::checkDataDirectory(roomconfig::Program::Roomfeed, checkRoom); }};

}  // namespace

int main(int argc, char** argv) {
  std::string listen;  // 127.0.0.1 and ::1
  const cli::TextSetting texts[] = {{"--listen", "ADDRESS",
                                     "an IP address, such as 127.0.0.1 or ::1", cli::isIpAddress,
                                     &listen}};
  if (auto status = cli::handleArguments(argc, argv, kAbout, {}, texts)) return *status;
  roomfeed::Options options;  // data directory "..", 127.0.0.1 and ::1, port 9080, 30 s
  if (!listen.empty()) {
    options.Address = listen;
    options.SecondAddress.clear();
  }
  options.OperatorPort = 9083;  // on 127.0.0.1 only
  // What roomfeed changes about its own process, all of it here, before any
  // thread starts: malloc's mapping threshold (common/memory.h), SQLite's
  // mutexes, memory statistics and caches (common/sqlite.h) and the open-file
  // limit (http/server.h).
  signals::hold(ops::kHeldSignals);  // a graceful stop and a reload, taken by ops::serve
  memory::keepLargeBuffersMapped();  // large documents do not stay resident after use
  sql::configureProcess();           // before the first read
  web::raiseOpenFileLimit();         // many connections at once
  return ops::serve<roomfeed::FeedServer>(options);
}
