// roomfeed: serves each room's open suggestions and members, read from the room
// bot's databases every 30 seconds, as JSON on port 9080 of the loopback
// interface; the operator's port is 9083 of 127.0.0.1.
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/command_line.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/periodic.h"
#include "common/service_notify.h"
#include "common/sqlite.h"
#include "http/server.h"
#include "roomconfig/check.h"
#include "roomconfig/roomconfig.h"
#include "roomfeed/bot_db.h"
#include "roomfeed/feed_server.h"

namespace {

// --check: the rooms that start-up would serve, the room bot's two databases
// of each, and every problem on the way. Opens no database: a check run as
// root must not leave files that the service user cannot use.
int checkConfiguration() {
  const std::filesystem::path dataDir = "..";
  cli::CheckReport report(dataDir);
  // A room whose bot databases are missing or unreadable still starts (it
  // serves empty documents until they appear), but the check reports them.
  return roomconfig::checkRooms(
      dataDir, roomconfig::Program::Roomfeed, report,
      [&](const roomconfig::Config& config, const std::string&) {
        for (const char* prefix : {"suggestions", "users"}) {
          const std::string path =
              (dataDir / roomconfig::safeDBName(config.RoomID, prefix)).string();
          const cli::FileState state = cli::fileState(path);
          report.line(fmt::format("  {} database {}: {}", prefix, path, cli::describe(state)));
          if (!state.Present) {
            report.problem(
                fmt::format("the {} database {} is missing: the room bot has not made it", prefix,
                            path),
                2);
          } else if (!state.Regular || !state.Readable) {
            report.problem(fmt::format("the {} database {} cannot be read", prefix, path), 2);
          } else if (!state.SQLite) {
            report.problem(fmt::format("the {} database {} is not a SQLite database", prefix, path),
                           2);
          }
        }
        return true;
      });
}

constexpr cli::About kAbout{
    "roomfeed", TITLEVOTE_VERSION,
    "Serves each room's open suggestions and members, read from the room bot's\n"
    "databases in the data directory (..), as JSON on port 9080 of the loopback\n"
    "interface, and its metrics and health for the operator on port 9083 of\n"
    "127.0.0.1. The data directory is the parent of the working directory; nothing\n"
    "is set on the command line.\n"
    "\n"
    "  --check    read the configuration as start-up would, print each room with\n"
    "             its database files and every problem found, and exit with 0 when\n"
    "             every room would start, 1 otherwise\n",
    checkConfiguration};

}  // namespace

int main(int argc, char** argv) {
  if (auto status = cli::handleArguments(argc, argv, kAbout)) return *status;
  // What roomfeed changes about its own process, all of it here, before any
  // thread starts: malloc's mapping threshold (common/memory.h), SQLite's
  // mutexes, memory statistics and caches (common/sqlite.h) and the open-file
  // limit (http/server.h).
  memory::keepLargeBuffersMapped();  // large documents do not stay resident after use
  sql::configureProcess();           // before the first read
  web::raiseOpenFileLimit();         // many connections at once

  roomfeed::Options options;    // data directory "..", 127.0.0.1 and ::1, port 9080, 30 s
  options.OperatorPort = 9083;  // on 127.0.0.1 only
  // A start that throws (too few descriptors left for an event loop, a
  // socket or a thread) ends with its reason, not an abort.
  std::unique_ptr<roomfeed::FeedServer> server;
  try {
    auto created = roomfeed::FeedServer::create(options);
    if (!created) logging::fatalf("Failed to load configs: {}", created.error().message());
    server = std::move(*created);
    logging::logf("roomfeed starting on {}", server->listenText());
    if (auto listening = server->listen(); !listening) logging::fatal(listening.error().message());
  } catch (const std::exception& error) {
    logging::fatal(web::startFailureText(error));
  }
  service::notifyReady();
  // Pings only while every I/O thread runs a check job, no reading task is
  // stuck in one read (kStuckRead) and the port answers. A read waiting for
  // the bot's lock is slow, not stuck: it holds a thread of the task pool,
  // which is why the pool is asked about its runs instead of given a job.
  const roomfeed::FeedServer& serving = *server;
  std::vector<service::Check> checks;
  checks.push_back(
      {[&serving](auto job) { return serving.postToEachIoThread(job); }, "I/O threads", {}});
  service::Check reads;
  reads.ask = [](std::chrono::milliseconds) -> std::string {
    const size_t stuck = periodic::stuckRuns(roomfeed::kStuckRead);
    if (stuck == 0) return {};
    return fmt::format("{} reading threads have been in one read for over {} s", stuck,
                       roomfeed::kStuckRead.count());
  };
  checks.push_back(std::move(reads));
  checks.push_back(service::answersHttpCheck(serving.port()));
  auto watchdog = service::Watchdog::startIfAsked(std::move(checks));
  server->run();
  return 1;  // serving ends only when the listener fails
}
