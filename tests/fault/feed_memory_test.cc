// What ballotbox keeps in memory for what answers on the feed's address: a
// room of 150,000 members fetched again and again costs a bounded multiple
// of its users document at the peak and no more than its table between
// fetches, however many fetches; a body that never ends is read up to the
// document bound and no further; and the memory comes back once a small
// document replaces the large one.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "feed/documents.h"
#include "tests/fault/fault.h"
#include "tests/programs.h"

namespace {

using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr size_t kDocumentBound = size_t{256} << 20;  // ballotbox's bound on a document

// The users document of `members` members, with user ids and display names
// of the length real rooms have and timestamps of ten digits, as roomfeed
// writes it.
std::shared_ptr<const std::string> usersDocument(int members) {
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(static_cast<size_t>(members));
  for (int i = 0; i < members; ++i) {
    texts.emplace_back(fmt::format("@member{:06}:chat.example.org", i),
                       fmt::format("Member number {} of the room", i));
  }
  std::sort(texts.begin(), texts.end());
  auto out = std::make_shared<std::string>();
  feed::appendUsersOpening(*out);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto t = static_cast<int64_t>(i);
    feed::appendUsersMember(
        *out, i > 0,
        {texts[i].first, texts[i].second, 1700000000 + t, t % 977, 1700000000 + 7 * t});
  }
  feed::appendUsersClosing(*out, 100);
  return out;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A stand-in for roomfeed on 127.0.0.1:9080, speaking HTTP/1.1 over plain
// sockets: /movies/subs answers an empty list, /movies/users what the test
// sets, a document or a body that never ends. Users requests wait until
// open(), so the test can read ballotbox's memory before the first fetch.
class FakeFeed {
 public:
  FakeFeed() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(e2e::kFeedPort);
    listening_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                 ::listen(listener_, 16) == 0;
    if (listening_) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeFeed() {
    stop_ = true;
    open();
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mtx_);
    for (auto& t : connections_) t.join();
  }
  bool listening() const { return listening_; }

  void serveUsers(std::shared_ptr<const std::string> document) {
    std::lock_guard lock(mtx_);
    users_ = std::move(document);
  }
  // The users body from now on never ends: chunks of members, as fast as
  // the reader takes them.
  void serveEndless() { serveUsers(nullptr); }
  void open() {
    std::lock_guard lock(mtx_);
    open_ = true;
    opened_.notify_all();
  }
  // Bytes of endless bodies that the reader took.
  uint64_t endlessBytes() const { return endlessBytes_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mtx_);
      connections_.emplace_back([this, fd] {
        answer(fd);
        ::close(fd);
      });
    }
  }

  void answer(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.starts_with("GET /movies/subs ")) {
      respond(fd, "{\"Submissions\":[],\"Mtx\":{}}\n");
      return;
    }
    if (!head.starts_with("GET /movies/users ")) {
      sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::shared_ptr<const std::string> document;
    {
      std::unique_lock lock(mtx_);
      opened_.wait(lock, [this] { return open_; });
      document = users_;
    }
    if (document != nullptr) {
      respond(fd, *document);
      return;
    }
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\nConnection: close\r\n\r\n");
    std::string members;
    for (int i = 0; members.size() < (1 << 20); ++i) {
      members += fmt::format(
          "\"@endless{0}:x\":{{\"user_name\":\"@endless{0}:x\",\"display_name\":\"E {0}\","
          "\"last_active\":1,\"number_of_posts\":1,\"last_seen\":1}},",
          i);
    }
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", members.size(), members);
    if (!sendAll(fd, "a\r\n{\"users\":{\r\n")) return;
    while (!stop_ && sendAll(fd, chunk)) endlessBytes_ += members.size();
  }

  static void respond(int fd, const std::string& body) {
    sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                            "{}\r\nConnection: close\r\n\r\n",
                            body.size()));
    sendAll(fd, body);
  }

  int listener_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> endlessBytes_{0};
  std::thread acceptor_;
  std::mutex mtx_;
  std::condition_variable opened_;
  bool open_ = false;                         // guarded by mtx_
  std::shared_ptr<const std::string> users_;  // guarded by mtx_; null: endless
  std::vector<std::thread> connections_;      // guarded by mtx_
};

// How many of ballotbox's log lines equal `line`.
size_t count(const e2e::Process& p, const std::string& line) {
  size_t n = 0;
  for (const auto& l : p.logLines()) n += l == line ? 1 : 0;
  return n;
}

// Waits until `line` has been logged `times` times; ballotbox fetches every
// 30 s.
bool waitForCount(const e2e::Process& p, const std::string& line, size_t times) {
  return testutil::eventually([&] { return count(p, line) >= times; }, 45s);
}

class FeedMemory : public testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers' allocator keeps freed blocks in a quarantine; turned
    // off, resident memory follows what is held. glibc's own setting is left
    // to ballotbox: it is what this test checks.
    ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
    fault::writeRoom(data_, 1);
  }
  void TearDown() override { ::unsetenv("ASAN_OPTIONS"); }

  testutil::TempDir data_{"fault_feed_memory"};
};

// The room of 150,000 members fetched 2 + FAULT_SCALE times (3 in the test
// suite, each 30 s after the one before), then a room of 300.
TEST_F(FeedMemory, LargeRoomFetchedAgainAndAgainKeepsOnlyItsTable) {
  constexpr int kMembers = 150000;
  const int fetches = 2 + fault::scale();
  const auto large = usersDocument(kMembers);
  const auto document = static_cast<double>(large->size());
  FakeFeed feed;
  ASSERT_TRUE(feed.listening());
  feed.serveUsers(large);
  auto ballot = e2e::startBallotbox(data_);
  ASSERT_TRUE(ballot);
  const pid_t pid = ballot->pid();
  std::this_thread::sleep_for(500ms);
  const double baseline = fault::statusBytes(pid, "VmRSS");
  feed.open();

  std::vector<double> kept;
  for (int i = 1; i <= fetches; ++i) {
    ASSERT_TRUE(waitForCount(*ballot, fault::fetchedLine(kMembers), static_cast<size_t>(i)))
        << "fetch " << i << "; log: " << testing::PrintToString(ballot->logLines());
    if (i == fetches) feed.serveUsers(usersDocument(300));
    std::this_thread::sleep_for(500ms);
    kept.push_back(fault::statusBytes(pid, "VmRSS"));
  }
  const double peak = fault::statusBytes(pid, "VmHWM");
  ASSERT_TRUE(waitForCount(*ballot, fault::fetchedLine(300), 1));
  std::this_thread::sleep_for(500ms);
  const double after = fault::statusBytes(pid, "VmRSS");
  EXPECT_TRUE(ballot->running());

  // At the peak the document and the table being sorted beside the table in
  // use; between fetches one table, a fraction of the document, the same after
  // every fetch; after the small document, nothing of the large room.
  EXPECT_LT(peak - baseline, 3 * document);
#if !defined(__SANITIZE_ADDRESS__)
  // The whole process, too, when its allocator is glibc's (the sanitizers'
  // own start from a far larger baseline).
  EXPECT_LT(peak, 3 * document);
#endif
  EXPECT_LT(kept.front() - baseline, 0.75 * document);
  EXPECT_LT(kept.back() - kept.front(), 8 * kMiB);
  EXPECT_LT(after - baseline, 8 * kMiB);
  fault::report("feed_memory.fetches", fetches);
  fault::report("feed_memory.document_mib", document / kMiB);
  fault::report("feed_memory.baseline_mib", baseline / kMiB);
  fault::report("feed_memory.peak_mib", peak / kMiB);
  fault::report("feed_memory.peak_over_document", peak / document);
  fault::report("feed_memory.first_kept_mib", kept.front() / kMiB);
  fault::report("feed_memory.last_kept_mib", kept.back() / kMiB);
  fault::report("feed_memory.after_small_mib", after / kMiB);
}

// A users body that never ends, sent as fast as ballotbox reads it: the read
// stops at the document bound, the fetch fails with that cause, the members
// kept stay, and the memory comes back.
TEST_F(FeedMemory, EndlessBodyIsReadUpToTheBoundAndLeavesNothing) {
  FakeFeed feed;
  ASSERT_TRUE(feed.listening());
  feed.serveUsers(usersDocument(300));
  auto ballot = e2e::startBallotbox(data_);
  ASSERT_TRUE(ballot);
  const pid_t pid = ballot->pid();
  feed.open();
  ASSERT_TRUE(waitForCount(*ballot, fault::fetchedLine(300), 1));
  std::this_thread::sleep_for(500ms);
  const double baseline = fault::statusBytes(pid, "VmRSS");
  feed.serveEndless();
  const std::string refused = fmt::format(
      "Error fetching users: http://127.0.0.1:9080/movies/users: document larger than {} "
      "bytes",
      kDocumentBound);
  ASSERT_TRUE(waitForCount(*ballot, refused, 1)) << testing::PrintToString(ballot->logLines());
  std::this_thread::sleep_for(500ms);
  const double after = fault::statusBytes(pid, "VmRSS");
  const double peak = fault::statusBytes(pid, "VmHWM");
  EXPECT_TRUE(ballot->running());
  const double bound = static_cast<double>(kDocumentBound);
  EXPECT_LT(static_cast<double>(feed.endlessBytes()), 1.1 * bound);
  // The HTTP client grows the body as a string does, by doubling: at the
  // bound the old copy and the new one are both resident for a moment.
  EXPECT_LT(peak - baseline, 2.5 * bound);
  EXPECT_LT(after - baseline, 8 * kMiB);
  fault::report("feed_memory.endless_sent_mib", static_cast<double>(feed.endlessBytes()) / kMiB);
  fault::report("feed_memory.endless_baseline_mib", baseline / kMiB);
  fault::report("feed_memory.endless_peak_mib", peak / kMiB);
  fault::report("feed_memory.endless_after_mib", after / kMiB);
}

}  // namespace
