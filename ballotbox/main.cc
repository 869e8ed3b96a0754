// ballotbox: the voting pages and API on port 9081, with a vote database per
// room and a mirror of each room's feed from roomfeed; the operator's port is
// 9082 of 127.0.0.1.
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ballotbox/ballot_server.h"
#include "ballotbox/pages.h"
#include "common/command_line.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/signals.h"
#include "common/sqlite.h"
#include "http/server.h"
#include "ops/shell.h"
#include "roomconfig/check.h"
#include "roomconfig/roomconfig.h"

namespace {

// What stands in the way of the room's vote database at `path`, in the data
// directory `dataDir`, or nothing. SQLite keeps its journal beside the
// database, so the directory must take new files even when the database is
// there.
std::string voteDatabaseProblem(const std::string& path, const cli::FileState& state,
                                const std::filesystem::path& dataDir) {
  const bool dirWritable = cli::directoryWritable(dataDir);
  if (!state.Present) {
    if (!dirWritable)
      return fmt::format(
          "the vote database {} cannot be created: the data directory is not "
          "writable by this user",
          path);
    return {};
  }
  if (!state.Regular || !state.Readable || !state.Writable)
    return fmt::format("the vote database {} cannot be opened for reading and writing", path);
  if (!state.SQLite) return fmt::format("the vote database {} is not a SQLite database", path);
  if (!dirWritable)
    return fmt::format(
        "votes cannot be written to {}: the data directory, where SQLite keeps "
        "its journal, is not writable by this user",
        path);
  return {};
}

// --check of one room: its vote database and homeserver. Opens no database: a
// check run as root must not leave files that the service user cannot use.
bool checkRoom(cli::CheckReport& report, const std::filesystem::path& dataDir,
               const roomconfig::Config& config) {
  const std::string path = (dataDir / roomconfig::safeDBName(config.RoomID, "votes")).string();
  const cli::FileState state = cli::fileState(path);
  report.line(fmt::format("  vote database {}: {}", path,
                          state.Present ? cli::describe(state) : "missing, made at start"));
  report.line(fmt::format("  homeserver {}", config.Homeserver));
  if (std::string why = voteDatabaseProblem(path, state, dataDir); !why.empty()) {
    report.problem(why, 2);
    return false;
  }
  return true;
}

constexpr std::string_view kListenWhat = "an IP address, such as 127.0.0.1 or ::1";

constexpr cli::About kAbout{
    "ballotbox", TITLEVOTE_VERSION,
    "Serves the voting pages (from htm/ in the working directory when it is there,\n"
    "else from share/titlevote/pages of the install) and the voting API on port\n"
    "9081, with a vote database per room in the data directory (..), the\n"
    "parent of the working directory. The operator's port, 9082 of 127.0.0.1,\n"
    "serves metrics, health, each room's full results and votes, and the backup\n"
    "of the vote databases.\n"
    "\n"
    "  --listen ADDRESS\n"
    "             serve the voting pages and API on this IP address alone (such as\n"
    "             127.0.0.1 behind a proxy on the same host) instead of on every\n"
    "             interface; the operator's port stays on 127.0.0.1\n"
    "  --keep-backups N\n"
    "             keep the newest N backups (1 to 10000, 7 when not given) in\n"
    "             backups/ of the data directory: each backup that succeeds\n"
    "             removes the older ones\n"
    "  --check    read the configuration as start-up would, print each room with\n"
    "             its vote database and homeserver and every problem found, and\n"
    "             exit with 0 when every room would start, 1 otherwise\n",
    // --check: the rooms that start-up would serve, each with what checkRoom
    // finds, and every problem on the way.
    [] { return roomconfig::checkDataDirectory(roomconfig::Program::Ballotbox, checkRoom); }};

}  // namespace

int main(int argc, char** argv) {
  unsigned long keepBackups = 7;
  std::string listen;  // every interface
  const cli::CountSetting settings[] = {{"--keep-backups", 1, 10000, &keepBackups}};
  const cli::TextSetting texts[] = {
      {"--listen", "ADDRESS", kListenWhat, cli::isIpAddress, &listen}};
  if (auto status = cli::handleArguments(argc, argv, kAbout, settings, texts)) return *status;
  ballotbox::Options options;  // data directory "..", pages in "htm", port 9081
  options.Address = listen;
  // The operator's own copy of the pages in htm/ of the working directory,
  // else those installed beside the binary (share/titlevote/pages).
  options.HtmDir = ballotbox::pageDirectory(
      options.HtmDir, ballotbox::installedPageDirectory(TITLEVOTE_PAGES_FROM_BINDIR));
  options.OperatorPort = 9082;  // on 127.0.0.1 only
  options.Backups.Keep = keepBackups;
  // What ballotbox changes about its own process at start, all of it here,
  // before any thread starts: the signals it takes itself (common/signals.h),
  // malloc's mapping threshold (common/memory.h), SQLite's mutexes, memory statistics and caches
  // (common/sqlite.h) and the open-file limit (http/server.h).
  signals::hold(ops::kHeldSignals);  // a graceful stop and a reload, taken by ops::serve
  memory::keepLargeBuffersMapped();  // fetched documents do not stay resident after use
  sql::configureProcess();           // before the first vote database opens
  web::raiseOpenFileLimit();         // many connections at once
  return ops::serve<ballotbox::BallotServer>(options);
}
