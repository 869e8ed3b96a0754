// The reference for the vote benchmark: one process, one connection, running
// the vote store's INSERT OR REPLACE in autocommit as fast as it can, with the
// vote database's schema and connection settings (busy time-out 5000 ms,
// synchronous NORMAL, rollback journal), over the same voter names the wrk
// script posts.
//
// It writes into the database at DB as it finds it: the table gives it the
// ballot server's own vote database, idle meanwhile, so both sides replace the
// same rows of the same tables in the same file, and each commit's journal
// comes and goes in the same directory. A database made afresh for the loop
// would commit cheaper pages (its first thousand votes only insert, into a
// smaller tree) and measure a different disk state. A missing file is made
// with the ballot server's schema.
//
// Usage: bench_vote_baseline DB SECONDS
// Prints "votes/s <n> p50_ms <x> p99_ms <y> failed <k> run_us <r> wait_us <w>":
// r and w are the loop thread's time on a CPU and its time runnable but
// waiting for one (from /proc/thread-self/schedstat), per vote, to set beside
// the same figures of ballotbox's writer thread.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ballotbox/vote_store.h"
#include "bench/timing.h"
#include "common/sqlite.h"

namespace {

// The voter of the n-th vote; the same sequence as bench/vote.lua.
std::string voterName(int64_t n) {
  int64_t k = n % 1000;
  if (k % 10 == 0) k += 1;  // members 10, 20, ... have other names
  return fmt::format("Member {}", k);
}

// The calling thread's time on a CPU and time waiting for one, in
// nanoseconds; zeros where /proc does not tell.
struct SchedTimes {
  double running = 0;
  double waiting = 0;
};
SchedTimes schedTimes() {
  SchedTimes times;
  if (std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%lf %lf", &times.running, &times.waiting) != 2) times = {};
    std::fclose(f);
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 0;
  std::string_view secondsText = argc == 3 ? argv[2] : "";
  auto [end, ec] =
      std::from_chars(secondsText.data(), secondsText.data() + secondsText.size(), seconds);
  if (argc != 3 || ec != std::errc() || end != secondsText.data() + secondsText.size() ||
      seconds <= 0) {
    std::fprintf(stderr, "usage: %s DB SECONDS\n", argv[0]);
    return 2;
  }
  sql::configureProcess();  // as the ballot server's start does
  // The schema exactly as the ballot server creates it; an existing database
  // is left as it is.
  if (auto made = ballotbox::initDB(argv[1]); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  sql::Connection db(argv[1]);
  std::vector<double> latencies;
  int64_t failed = 0;
  SchedTimes before = schedTimes();
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  int64_t n = 0;
  for (; std::chrono::steady_clock::now() < deadline; ++n) {
    std::string voter = voterName(n);
    latencies.push_back(bench::timed([&] {
      auto saved = db.run(
          "INSERT OR REPLACE INTO votes ( voter_display_name, selected_submission, submitter, "
          "submission_time, "
          "vote_timestamp ) VALUES (?, ?, ?, ?, ?)",
          voter, std::string_view("A suggested title for the next screening, number 1"),
          std::string_view("Member 14"), int64_t{1766996400},
          static_cast<int64_t>(std::time(nullptr)));
      if (!saved) ++failed;
    }));
  }
  double elapsed = bench::Seconds(std::chrono::steady_clock::now() - start).count();
  SchedTimes after = schedTimes();
  double votes = static_cast<double>(n > 0 ? n : 1);
  fmt::print("votes/s {:.1f} p50_ms {:.3f} p99_ms {:.3f} failed {} run_us {:.0f} wait_us {:.1f}\n",
             static_cast<double>(n - failed) / elapsed, bench::quantile(latencies, 0.5) * 1e3,
             bench::quantile(latencies, 0.99) * 1e3, failed,
             (after.running - before.running) / votes / 1e3,
             (after.waiting - before.waiting) / votes / 1e3);
  return failed == 0 ? 0 : 1;
}
