// The whole system in one test process: roomfeed and ballotbox servers on free
// loopback ports over a temporary data directory with real room bot
// databases, and a clock the test sets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ballotbox/ballot_server.h"
#include "common/log.h"
#include "common/testing/log_capture.h"
#include "roomfeed/feed_server.h"
#include "tests/bot_db.h"
#include "tests/process.h"
#include "tests/programs.h"

namespace e2e {

// Whole seconds since the Unix epoch, as the test sets them.
class TestClock {
 public:
  int64_t now() const { return now_.load(); }
  void set(int64_t t) { now_.store(t); }
  void advance(int64_t seconds) { now_.fetch_add(seconds); }
  ballotbox::TimeSource clock() {
    return [this] { return now(); };
  }

 private:
  std::atomic<int64_t> now_{1'700'000'000};
};

// A member as the room bot's users table holds it.
struct Member {
  std::string UserID;
  std::string DisplayName;
};

// Both servers in this process, each serving on a thread of its own until it
// is stopped or the object goes. Set up rooms and options first, then start.
class System {
 public:
  explicit System(const std::string& name = "system") : data_(name) {
    feedPort_ = freePort();
    feedBase_ = "http://127.0.0.1:" + std::to_string(feedPort_);
    ballotOptions_.DataDir = data_.path();
    ballotOptions_.HtmDir =
        std::filesystem::path(__FILE__).parent_path().parent_path() / "ballotbox" / "htm";
    ballotOptions_.Address = "127.0.0.1";
    ballotOptions_.Port = 0;
    ballotOptions_.MirrorPeriod = std::chrono::milliseconds(100);
    ballotOptions_.FetchTimeout = std::chrono::seconds(5);
  }
  ~System() {
    stopBallot();
    stopFeed();
  }
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  const std::filesystem::path& dataDir() const { return data_.path(); }
  testutil::TempDir& data() { return data_; }
  TestClock& clock() { return clock_; }

  // Writes a room's configuration file and its two room bot databases: the
  // suggestions Arrival (Ana, 100) and Moon (Bo, 200), and the members Ana
  // (@ana:x) and Bo Smith (@bo:x) with most recent post 200.
  void addRoom(const std::string& file, const std::string& roomID, const std::string& safeID,
               const std::string& extra) {
    writeRoom(data_, file, roomID, safeID, extra);
  }

  // Replaces a room's members in its users database, as the room bot does;
  // the mirror shows them after its next fetch. Names must not hold ";".
  void setMembers(const std::string& safeID, const std::vector<Member>& members) {
    std::string script = "DELETE FROM users;";
    for (const auto& m : members) {
      script += "INSERT INTO users VALUES ('" + sqlText(m.UserID) + "', '" +
                sqlText(m.DisplayName) + "', 1, 1, 1);";
    }
    botWrite(data_.path() / ("users_" + safeID + ".db"), script);
  }

  // Options of the ballot server, for startBallot (DataDir, HtmDir, Address,
  // Port, FeedBase and Now are filled in there).
  ballotbox::Options& ballotOptions() { return ballotOptions_; }

  // With `operatorPort`, roomfeed's operator port too (0: a free one).
  void startFeed(std::optional<uint16_t> operatorPort = std::nullopt) {
    roomfeed::Options options;
    options.DataDir = data_.path();
    options.Address = "127.0.0.1";
    options.Port = feedPort_;
    options.OperatorPort = operatorPort;
    options.Period = std::chrono::milliseconds(50);
    auto feed = roomfeed::FeedServer::create(options);
    ASSERT_TRUE(feed) << feed.error().message();
    feed_ = std::move(*feed);
    auto listening = feed_->shell().listen();
    ASSERT_TRUE(listening) << listening.error().message();
    feedThread_ = std::thread([this] { feed_->shell().run(); });
  }

  void stopFeed() {
    if (!feed_) return;
    feed_->shell().stop();
    if (feedThread_.joinable()) feedThread_.join();
    feed_.reset();
  }

  // Points ballotbox at another feed address instead of the in-process
  // roomfeed (before startBallot).
  void useFeedAt(std::string base) { feedBase_ = std::move(base); }

  void startBallot() {
    ballotOptions_.DataDir = data_.path();
    ballotOptions_.FeedBase = feedBase_;
    ballotOptions_.Now = clock_.clock();
    auto ballot = ballotbox::BallotServer::create(ballotOptions_);
    ASSERT_TRUE(ballot) << ballot.error().message();
    ballot_ = std::move(*ballot);
    auto listening = ballot_->shell().listen();
    ASSERT_TRUE(listening) << listening.error().message();
    ballotThread_ = std::thread([this] { ballot_->shell().run(); });
  }

  void stopBallot() {
    if (!ballot_) return;
    ballot_->shell().stop();
    if (ballotThread_.joinable()) ballotThread_.join();
    ballot_.reset();  // its tasks end here
  }

  ballotbox::BallotServer& ballot() { return *ballot_; }
  roomfeed::FeedServer& feed() { return *feed_; }
  uint16_t ballotPort() const { return ballot_->shell().port(); }
  uint16_t feedPort() const { return feedPort_; }

  // The room served under `slug`, or null.
  const ballotbox::Room* room(std::string_view slug) const {
    for (const auto& r : ballot_->rooms()) {
      if (r->Slug == slug) return r.get();
    }
    return nullptr;
  }

  // Waits until the member mirror of the room under `slug` lists `name`.
  bool waitForMember(const std::string& slug, const std::string& name) {
    const ballotbox::Room* r = room(slug);
    return r != nullptr && testutil::eventually([&] { return r->Members.hasDisplayName(name); });
  }

  // A loopback port that was free a moment ago, for a feed that may start
  // after ballotbox or start again on the same port. It is taken below the
  // kernel's range of ephemeral ports, where the servers of tests running
  // beside this one, which listen on port 0, cannot be given it meanwhile.
  static uint16_t freePort() {
    static std::atomic<unsigned> next{std::random_device{}()};
    int low = 32768;
    if (std::FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(range, "%d", &low) != 1) low = 32768;
      std::fclose(range);
    }
    constexpr int kFirst = 10000;
    if (low <= kFirst + 1000) low = 65536;  // no room below the range: use any port
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto port = static_cast<uint16_t>(kFirst + next++ % static_cast<unsigned>(low - kFirst));
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (free) return port;
    }
    return 0;
  }

 private:
  // The contents of an SQL text literal: quotes doubled.
  static std::string sqlText(const std::string& text) {
    std::string out;
    for (char c : text) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out;
  }

  testutil::TempDir data_;
  TestClock clock_;
  ballotbox::Options ballotOptions_;
  uint16_t feedPort_ = 0;
  std::string feedBase_;
  std::unique_ptr<roomfeed::FeedServer> feed_;
  std::thread feedThread_;
  std::unique_ptr<ballotbox::BallotServer> ballot_;
  std::thread ballotThread_;
};

using testutil::LogCapture;

}  // namespace e2e
