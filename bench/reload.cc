// The time of a reload of both programs' configuration at many rooms, with
// one room file changed and with none: the programs in this process on free
// ports over a temporary data directory, each reload through Shell::reload
// as SIGHUP and POST /reload run it.
//
//   bench_reload [rooms=1000] [reloads=20]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ballotbox/ballot_server.h"
#include "bench/timing.h"
#include "common/log.h"
#include "common/sqlite.h"
#include "roomfeed/feed_server.h"

namespace {

namespace fs = std::filesystem;

// Room `room`'s file; `variant` changes what both programs read of it (its
// room id, under the same slug).
void writeRoom(const fs::path& dir, int room, int variant = 0) {
  std::ofstream(dir / "configs" / fmt::format("room{:04}.yaml", room))
      << fmt::format("room_id: \"!room{}{}:x\"\nvote_path: room{}\n", room,
                     variant == 0 ? "" : "v" + std::to_string(variant), room);
}

// Times `reloads` reloads of `shell`, changing room 1's file before each
// when `change` is set; prints the median and the longest.
void timeReloads(const char* program, ops::Shell& shell, const fs::path& dir, int rooms,
                 int reloads, bool change) {
  std::vector<double> ms;
  for (int i = 0; i < reloads; ++i) {
    if (change) writeRoom(dir, 1, i % 2 == 0 ? 1 : 0);
    ops::ReloadReport report;
    ms.push_back(1000 * bench::timed([&] { report = shell.reload(); }));
    if (!report.ok() || report.Changed.size() != (change ? 1u : 0u)) {
      std::fprintf(stderr, "%s: unexpected reload outcome\n", program);
      std::exit(1);
    }
  }
  std::printf("%-9s %5d rooms, %s: median %.1f ms, longest %.1f ms (%d reloads)\n", program, rooms,
              change ? "one changed" : "none changed", bench::median(ms), bench::quantile(ms, 1.0),
              reloads);
}

}  // namespace

int main(int argc, char** argv) {
  const int rooms = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int reloads = argc > 2 ? std::atoi(argv[2]) : 20;
  sql::configureProcess();
  logging::setSinkForTesting([](std::string_view) {});
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench_reload_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir / "configs");
  for (int room = 1; room <= rooms; ++room) writeRoom(dir, room);

  {
    roomfeed::Options options;
    options.DataDir = dir;
    options.Port = 0;
    options.SecondAddress.clear();
    options.Period = std::chrono::hours(1);
    auto feed = roomfeed::FeedServer::create(options);
    if (!feed || !(*feed)->shell().listen()) return 1;
    timeReloads("roomfeed", (*feed)->shell(), dir, rooms, reloads, false);
    timeReloads("roomfeed", (*feed)->shell(), dir, rooms, reloads, true);
  }
  writeRoom(dir, 1);
  {
    ballotbox::Options options;
    options.DataDir = dir;
    options.Address = "127.0.0.1";
    options.Port = 0;
    options.FeedBase = "http://127.0.0.1:1";  // no feed
    options.MirrorPeriod = std::chrono::hours(1);
    auto ballot = ballotbox::BallotServer::create(options);
    if (!ballot || !(*ballot)->shell().listen()) return 1;
    timeReloads("ballotbox", (*ballot)->shell(), dir, rooms, reloads, false);
    timeReloads("ballotbox", (*ballot)->shell(), dir, rooms, reloads, true);
  }
  logging::setSinkForTesting(nullptr);
  fs::remove_all(dir);
  return 0;
}
