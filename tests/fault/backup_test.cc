// The backup of the vote databases made while many clients vote, tried on the
// real programs: every copy is whole and holds every vote answered before the
// backup began; and backups asked for in a loop stay within the copies kept.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "http/testing.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One answered vote: the number of the client's request and when its 200
// arrived.
struct Answered {
  int k = 0;
  Clock::time_point at;
};

// The number in a selection "c<client> k<k>".
int requestNumber(const std::string& selection) {
  auto at = selection.find(" k");
  return at == std::string::npos ? -1 : std::stoi(selection.substr(at + 2));
}

TEST(BackupFaults, CopiesUnder64VotingClientsAreWholeAndHoldEveryAnsweredVote) {
  const int clients = 64;
  const int perClient = 4;
  const int members = clients * perClient;
  const int backups = 3 * fault::scale();
  testutil::TempDir data("fault_backup");
  fault::writeRoom(data, members);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  // Every backup made is checked at the end: none is removed before.
  auto ballot =
      e2e::startBallotbox(data, std::nullopt, {"--keep-backups", std::to_string(backups)});
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));

  // Each client votes for its own members in turn, each request a selection
  // of its own, so a name's later votes have higher numbers.
  std::atomic<bool> stop{false};
  std::atomic<int> answeredInAll{0};
  std::vector<std::map<std::string, std::vector<Answered>>> answered(clients);
  std::vector<std::vector<std::string>> odd(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      web::testing::Connection connection(e2e::kBallotPort, 10s);
      for (int k = 0; !stop.load(); ++k) {
        const std::string name = fault::memberName(c + clients * (k % perClient));
        const std::string selection = "c" + std::to_string(c) + " k" + std::to_string(k);
        auto reply = connection.request(boost::beast::http::verb::post, "/movies/getVotes",
                                        fault::voteBody(name, selection));
        if (reply.status != 200) {
          odd[c].push_back(std::to_string(reply.status) + " " + reply.body);
          return;
        }
        answered[c][name].push_back({k, Clock::now()});
        answeredInAll.fetch_add(1);
      }
    });
  }

  struct Made {
    Clock::time_point began;
    std::filesystem::path directory;
  };
  std::vector<Made> made;
  Clock::duration longest{0};
  for (int b = 0; b < backups; ++b) {
    const int before = answeredInAll.load();
    ASSERT_TRUE(testutil::eventually([&] { return answeredInAll.load() >= before + 300; }, 60s));
    const Clock::time_point began = Clock::now();
    auto reply = web::testing::post(e2e::kBallotOperatorPort, "/backup", "");
    longest = std::max(longest, Clock::now() - began);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto doc = boost::json::parse(reply.body).as_object();
    EXPECT_EQ(doc.at("files"), boost::json::parse("[\"votes__movies_x.db\"]"));
    made.push_back({began, std::string(doc.at("directory").as_string())});
  }
  // Votes went on during the backups and after them.
  const int atLastBackup = answeredInAll.load();
  EXPECT_TRUE(
      testutil::eventually([&] { return answeredInAll.load() >= atLastBackup + 100; }, 60s));
  stop = true;
  for (auto& t : threads) t.join();
  for (const auto& o : odd) EXPECT_TRUE(o.empty()) << testing::PrintToString(o);

  for (const Made& m : made) {
    SCOPED_TRACE(m.directory.string());
    const auto copy = m.directory / "votes__movies_x.db";
    EXPECT_EQ(fault::integrityCheck(copy), "ok");
    const auto stored = fault::storedVotes(copy);
    int checked = 0;
    for (const auto& client : answered) {
      for (const auto& [name, votes] : client) {
        // The name's last vote answered before the backup began; the copy
        // holds it or a later one of the same name.
        int last = -1;
        for (const Answered& a : votes) {
          if (a.at < m.began) last = a.k;
        }
        if (last < 0) continue;
        ++checked;
        auto it = stored.find(name);
        ASSERT_NE(it, stored.end()) << name << " answered 200 before the backup, not in it";
        EXPECT_GE(requestNumber(it->second), last)
            << name << " holds " << it->second << ", answered k" << last << " before the backup";
      }
    }
    EXPECT_GT(checked, 0);
  }
  fault::report("backup_votes_answered", answeredInAll.load());
  fault::report("backup_longest_answer_ms",
                std::chrono::duration<double, std::milli>(longest).count());
}

}  // namespace

namespace {

// The bytes of the files under `dir`, and its directories, as far as they
// can be read while backups come and go.
std::pair<uintmax_t, size_t> usage(const std::filesystem::path& dir) {
  uintmax_t bytes = 0;
  size_t directories = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) {
      ++directories;
    } else if (uintmax_t size = it->file_size(ec); !ec) {
      bytes += size;
    }
    ec.clear();
  }
  return {bytes, directories};
}

// Backups asked for as fast as 8 clients can, for 5 seconds (times the
// scale), of a vote database of some 130 KB: one is made at a time, the rest
// are answered 409, and the backups directory never holds more than the
// seven kept and the one being made; votes go on beside the loop.
TEST(BackupFaults, ALoopOfBackupsKeepsSevenCopies) {
  const int members = 1000;
  testutil::TempDir data("fault_backup_loop");
  fault::writeRoom(data, members);
  auto feed = e2e::startRoomfeed(data);
  ASSERT_TRUE(feed);
  auto ballot = e2e::startBallotbox(data);
  ASSERT_TRUE(ballot);
  ASSERT_TRUE(
      testutil::eventually([&] { return ballot->waitForLog(fault::fetchedLine(members), 0ms); }));
  {
    web::testing::Connection connection(e2e::kBallotPort, 10s);
    for (int i = 0; i < members; ++i) {
      auto reply = connection.request(
          boost::beast::http::verb::post, "/movies/getVotes",
          fault::voteBody(fault::memberName(i),
                          "a title of some length, number " + std::to_string(i)));
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
  }
  const uintmax_t dbBytes = std::filesystem::file_size(fault::voteDB(data));
  const std::filesystem::path backups = data.path() / "backups";

  std::atomic<bool> stop{false};
  std::atomic<int> made{0}, busy{0}, votes{0};
  std::atomic<uintmax_t> mostBytes{0};
  std::atomic<size_t> mostDirectories{0};
  std::vector<std::string> odd;
  std::mutex oddLock;
  auto note = [&](std::string what) {
    std::lock_guard lock(oddLock);
    odd.push_back(std::move(what));
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < 8; ++c) {
    threads.emplace_back([&] {
      web::testing::Connection connection(e2e::kBallotOperatorPort, 30s);
      while (!stop.load()) {
        auto reply = connection.request(boost::beast::http::verb::post, "/backup", "");
        if (reply.status == 200) {
          made.fetch_add(1);
        } else if (reply.status == 409) {
          busy.fetch_add(1);
        } else {
          note("backup: " + std::to_string(reply.status) + " " + reply.body + reply.error);
          return;
        }
      }
    });
  }
  threads.emplace_back([&] {
    web::testing::Connection connection(e2e::kBallotPort, 10s);
    for (int k = 0; !stop.load(); ++k) {
      auto reply = connection.request(
          boost::beast::http::verb::post, "/movies/getVotes",
          fault::voteBody(fault::memberName(k % members), "again " + std::to_string(k)));
      if (reply.status != 200) {
        note("vote: " + std::to_string(reply.status) + " " + reply.body);
        return;
      }
      votes.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      auto [bytes, directories] = usage(backups);
      mostBytes = std::max(mostBytes.load(), bytes);
      mostDirectories = std::max(mostDirectories.load(), directories);
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(5s * fault::scale());
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(odd.empty()) << testing::PrintToString(odd);
  EXPECT_GT(made.load(), 7);
  EXPECT_GT(votes.load(), 0);
  auto [bytes, directories] = usage(backups);
  EXPECT_EQ(directories, 7u);
  // A copy is its database's pages: the size of the file, give or take the
  // pages the votes beside the loop added.
  EXPECT_LE(bytes, 7 * (dbBytes + dbBytes / 4));
  EXPECT_LE(mostDirectories.load(), 8u);
  fault::report("backup_loop_database_bytes", static_cast<double>(dbBytes));
  fault::report("backup_loop_made", made.load());
  fault::report("backup_loop_refused_409", busy.load());
  fault::report("backup_loop_votes", votes.load());
  fault::report("backup_loop_kept_bytes", static_cast<double>(bytes));
  fault::report("backup_loop_most_bytes", static_cast<double>(mostBytes.load()));
  fault::report("backup_loop_most_directories", static_cast<double>(mostDirectories.load()));
}

}  // namespace
