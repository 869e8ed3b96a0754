// The backup of the vote databases made while many clients vote, tried on the
// real programs: every copy is whole and holds every vote answered before the
// backup began.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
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
