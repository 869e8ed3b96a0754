// Benchmark: one read of a large room's users database (open, query, build the
// member map) plus encoding its users document, against the sqlite3 tool
// printing the same SELECT as JSON from the same file, alternating in one run.
//
// Usage: bench_users_read [--members N] [--iterations N] [--dir DIR] [--sqlite3 PATH]
//                         [--allocator glibc|roomfeed]
// "--allocator roomfeed" applies the allocator setting the roomfeed program
// starts with (large buffers in mappings of their own, returned at free, so
// each read and each document pays for fresh pages); "glibc" keeps glibc's
// defaults, which reuse freed large buffers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/fixture.h"
#include "bench/timing.h"
#include "feed/documents.h"
#include "roomfeed/bot_db.h"
#include "roomfeed/memory.h"
#include "roomfeed/room.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsersQuery =
    "SELECT user_id, display_name, last_seen, num_posts, COALESCE(last_active, 0) as last_active "
    "FROM users ORDER BY num_posts DESC";

struct Args {
  int members = 100000;
  int iterations = 15;
  fs::path dir;
  std::string sqlite3 = "sqlite3";
  bool roomfeedAllocator = false;
};

bool parseInt(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

bool parseArgs(int argc, char** argv, Args& args) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i], value = argv[i + 1];
    if (flag == "--members" && parseInt(value, args.members)) continue;
    if (flag == "--iterations" && parseInt(value, args.iterations)) continue;
    if (flag == "--dir") {
      args.dir = value;
      continue;
    }
    if (flag == "--sqlite3") {
      args.sqlite3 = value;
      continue;
    }
    if (flag == "--allocator" && (value == "glibc" || value == "roomfeed")) {
      args.roomfeedAllocator = value == "roomfeed";
      continue;
    }
    return false;
  }
  return argc % 2 == 1;
}

// Runs the sqlite3 tool on the query with its standard output sent to `out`;
// true when it exited with status 0.
bool runTool(const Args& args, const fs::path& db, const char* out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string dbPath = db.string();
  std::vector<char*> argv = {const_cast<char*>(args.sqlite3.c_str()), const_cast<char*>("-json"),
                             dbPath.data(), const_cast<char*>(kUsersQuery), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args.sqlite3.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: %s [--members N] [--iterations N] [--dir DIR] [--sqlite3 PATH] "
                 "[--allocator glibc|roomfeed]\n",
                 argv[0]);
    return 2;
  }
  if (args.roomfeedAllocator) roomfeed::keepLargeBuffersMapped();
  bool ownDir = args.dir.empty();
  if (ownDir) args.dir = fs::temp_directory_path() / fmt::format("bench_users_read_{}", getpid());
  fs::create_directories(args.dir);
  fs::path db = args.dir / "users_bench.db";
  if (auto made = bench::makeUsersDb(db, args.members); !made) {
    std::fprintf(stderr, "cannot make the users database: %s\n", made.error().message().c_str());
    return 1;
  }

  roomconfig::Config config;
  config.RoomID = "!bench:matrix.org";
  roomfeed::Room room(config, "bench");
  size_t documentBytes = 0;
  std::vector<double> releaseTimes;
  // One read and one encoding, timed; the map the read replaces and the
  // document are released after the clock stops (a read is open, query and
  // build; releasing the old map is timed on its own and reported beside it).
  auto ours = [&] {
    std::shared_ptr<const roomfeed::UserMap> previous = room.loadUsers().Users;
    std::string document;
    double taken = bench::timed([&] {
      roomfeed::loadUsers(db.string(), room);
      auto users = room.loadUsers();
      document = feed::encodeUsers(*users.Users, users.MostRecentPost);
    });
    documentBytes = document.size();
    releaseTimes.push_back(bench::timed([&] {
      previous.reset();
      std::string().swap(document);
    }));
    return taken;
  };

  // One untimed round each warms the page cache, and shows the tool's output
  // is the whole result rather than an error message.
  fs::path toolOut = args.dir / "tool.json";
  ours();
  releaseTimes.clear();
  if (!runTool(args, db, toolOut.c_str()) || fs::file_size(toolOut) < documentBytes / 2) {
    std::fprintf(stderr, "the sqlite3 tool failed or printed too little (%s)\n", toolOut.c_str());
    return 1;
  }
  size_t toolBytes = fs::file_size(toolOut);

  std::vector<double> oursTimes, toolTimes;
  bool toolFailed = false;
  for (int i = 0; i < args.iterations; ++i) {
    oursTimes.push_back(ours());
    toolTimes.push_back(bench::timed([&] { toolFailed |= !runTool(args, db, "/dev/null"); }));
  }
  if (toolFailed) {
    std::fprintf(stderr, "the sqlite3 tool failed during the timed runs\n");
    return 1;
  }

  double oursMedian = bench::median(oursTimes), toolMedian = bench::median(toolTimes);
  double releaseMedian = bench::median(releaseTimes);
  double ratio = oursMedian / toolMedian;
  fmt::print(
      "users read: {} members, users document {} bytes (tool output {} bytes), {} iterations each, "
      "{} allocator setting\n",
      args.members, documentBytes, toolBytes, args.iterations,
      args.roomfeedAllocator ? "roomfeed's" : "glibc's");
  fmt::print(
      "  ours  (loadUsers + encodeUsers):       median {:8.2f} ms  (min {:.2f}, max {:.2f})\n",
      oursMedian * 1e3, bench::quantile(oursTimes, 0) * 1e3, bench::quantile(oursTimes, 1) * 1e3);
  fmt::print(
      "  tool  (sqlite3 -json, spawn to exit):  median {:8.2f} ms  (min {:.2f}, max {:.2f})\n",
      toolMedian * 1e3, bench::quantile(toolTimes, 0) * 1e3, bench::quantile(toolTimes, 1) * 1e3);
  fmt::print("  releasing the replaced map and the document: median {:.2f} ms\n",
             releaseMedian * 1e3);
  fmt::print("  ratio ours/tool {:.3f} (goal <= 1.0: {}); with the release counted {:.3f}\n", ratio,
             ratio <= 1.0 ? "met" : "MISSED", (oursMedian + releaseMedian) / toolMedian);

  std::error_code ec;
  if (ownDir) fs::remove_all(args.dir, ec);
  return 0;
}
