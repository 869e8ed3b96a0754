// Tests of the connection cap over real loopback connections: which
// connections are closed first, the share of bodies in progress, the cap
// sized from the descriptors open, and an accept that finds none free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "common/log.h"
#include "common/testing/eventually.h"
#include "common/testing/log_capture.h"
#include "http/connection.h"
#include "http/server.h"
#include "http/testing.h"

namespace web {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using testing::Connection;
using testing::ServerThread;

// A route whose handler waits, holding its request's connection busy, until
// release(); another that answers the size of the body it got.
class Routes {
 public:
  Router router() {
    Router router;
    router.handle("/hello",
                  [](const Request&) { return textResponse(200, "text/plain", "hello world"); });
    router.handle("/body", [](const Request& req) {
      return textResponse(200, "text/plain", fmt::format("{} bytes", req.body().size()));
    });
    router.handle(
        "/busy",
        [this](const Request&) {
          std::unique_lock lock(mutex_);
          ++busy_;
          changed_.notify_all();
          changed_.wait_for(lock, 20s, [&] { return released_; });
          return textResponse(200, "text/plain", "done");
        },
        Dispatch::Blocking);
    return router;
  }
  bool waitBusy(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return busy_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int busy_ = 0;
  bool released_ = false;
};

std::unique_ptr<ServerThread> start(Router router, size_t cap, unsigned workers = 4) {
  ServerOptions options;
  options.address = "127.0.0.1";
  options.ioThreads = 2;
  options.workerThreads = workers;
  options.maxConnections = cap;
  auto server = Server::listen(options, std::move(router));
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::make_unique<ServerThread>(std::move(*server)) : nullptr;
}

std::unique_ptr<Connection> connectTo(ServerThread& server) {
  auto c = std::make_unique<Connection>(server.port(), 5s);
  EXPECT_TRUE(c->connected());
  return c;
}

// Whether the server has closed the connection (within a short wait).
bool closed(Connection& c) {
  c.readUntilClose(2s);
  return c.closedByPeer();
}

// The server has counted `n` connections open.
bool openReaches(ServerThread& server, size_t n) {
  return testutil::eventually([&] { return server.server().openConnections() == n; }, 5s);
}

// What a connection's bytes have told the server takes a moment to reach it;
// the order of closing depends on it.
void letTheServerRead() { std::this_thread::sleep_for(150ms); }

const std::string kUploadHeader = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";

TEST(ConnectionCap, ClosesFreshConnectionsFirstThenHalfSentHeadersNeverWholeOnes) {
  Routes routes;
  // A worker for each request that is handled, so that the test sees each
  // one read.
  auto server = start(routes.router(), 8, 8);
  // Open and never closed for the cap: one being handled, one sending its body.
  auto working = connectTo(*server);
  ASSERT_TRUE(working->sendRaw("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(routes.waitBusy(1));
  auto upload = connectTo(*server);
  ASSERT_TRUE(upload->sendRaw(kUploadHeader + std::string(10, 'u')));
  // Three that have sent part of a header, then three that sent nothing.
  std::vector<std::unique_ptr<Connection>> halfSent, fresh;
  for (int i = 0; i < 3; ++i) {
    halfSent.push_back(connectTo(*server));
    ASSERT_TRUE(halfSent.back()->sendRaw("GET /hel"));
    letTheServerRead();
  }
  for (int i = 0; i < 3; ++i) fresh.push_back(connectTo(*server));
  ASSERT_TRUE(openReaches(*server, 8));

  // Each newcomer closes one, in order: the fresh ones from the oldest, then
  // the half-sent headers from the oldest. Each newcomer's request is then
  // handled, so it is never closed for the cap itself.
  std::vector<Connection*> order;
  for (auto& c : fresh) order.push_back(c.get());
  for (auto& c : halfSent) order.push_back(c.get());
  std::vector<std::unique_ptr<Connection>> newcomers;
  for (size_t i = 0; i < order.size(); ++i) {
    newcomers.push_back(connectTo(*server));
    ASSERT_TRUE(newcomers.back()->sendRaw("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(closed(*order[i])) << i;
    for (size_t later = i + 1; later < order.size(); ++later) {
      order[later]->readUntilClose(0ms);
      EXPECT_FALSE(order[later]->closedByPeer()) << later << " closed with " << i;
    }
  }
  // Only whole headers are left, each being handled, and the body: a
  // newcomer is closed itself, unanswered.
  ASSERT_TRUE(routes.waitBusy(1 + static_cast<int>(newcomers.size())));
  ASSERT_TRUE(openReaches(*server, 8));
  EXPECT_EQ(testing::rawExchange(server->port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  // None of those was closed: each is answered.
  ASSERT_TRUE(upload->sendRaw(std::string(90, 'u')));
  EXPECT_EQ(upload->readReply().body, "100 bytes");
  routes.release();
  EXPECT_EQ(working->readReply().body, "done");
  for (auto& c : newcomers) EXPECT_EQ(c->readReply().body, "done");
}

// Connections accepted over loopback for a table driven directly, with no
// thread reading them: what has arrived stays unread, and the closes the
// table asks for stay posted.
class Accepted {
 public:
  using tcp = boost::asio::ip::tcp;
  Accepted() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  // A new connection, and its client's end (valid until the next call).
  std::shared_ptr<internal::Connection> next() {
    clients_.emplace_back(io_).connect(acceptor_.local_endpoint());
    return std::make_shared<internal::Connection>(acceptor_.accept());
  }
  tcp::socket& lastClient() { return clients_.back(); }

 private:
  boost::asio::io_context io_;  // never run
  tcp::acceptor acceptor_;
  std::deque<tcp::socket> clients_;
};

// A connection whose request has arrived but that its thread has not read
// yet (the thread is behind the accepts) has not sent nothing: a newcomer
// past the cap closes the connection that really sent nothing, though it is
// newer.
TEST(ConnectionCap, ARequestNotReadYetIsNotTakenForAConnectionThatSentNothing) {
  Accepted accepted;
  internal::ConnectionTable table;
  table.setCap(2);
  auto sent = accepted.next();
  boost::asio::write(accepted.lastClient(),
                     boost::asio::buffer(std::string_view("GET /hello HTTP/1.1\r\n")));
  ASSERT_TRUE(testutil::eventually([&] {
    int pending = 0;
    return ::ioctl(sent->socket.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
  }));
  auto quiet = accepted.next();
  auto newcomer = accepted.next();
  table.admit(sent);
  table.admit(quiet);
  table.admit(newcomer);
  EXPECT_FALSE(sent->evicted);
  EXPECT_TRUE(quiet->evicted);
  EXPECT_FALSE(newcomer->evicted);
  EXPECT_EQ(table.open(), 2u);
}

// A body that began a moment ago has shown no pace yet: past the share, the
// upload that sent one byte goes, not the whole request that began half a
// second earlier and waits for its last byte (whose 80 bytes over 0.5 s
// looked slower than 1 byte over 5 ms).
TEST(ConnectionCap, AFreshUploadsFirstByteDoesNotOutpaceAWaitingRequest) {
  Accepted accepted;
  internal::ConnectionTable table;
  table.setCap(4);  // bodies in progress: 2
  auto body = [&](uint64_t bytes, std::chrono::milliseconds age) {
    auto conn = accepted.next();
    table.admit(conn);
    table.headerDone(*conn);
    table.bodyBegun(*conn);
    conn->bodyBytes = bytes;
    conn->since -= age;
    return conn;
  };
  auto vote = body(80, 500ms);
  auto fresh = body(1, 5ms);
  auto third = body(0, 0ms);
  EXPECT_FALSE(vote->evicted);
  EXPECT_TRUE(fresh->evicted);
  EXPECT_FALSE(third->evicted);
}

TEST(ConnectionCap, BodiesInProgressHoldHalfTheCapAndTheSlowestGoes) {
  Routes routes;
  auto server = start(routes.router(), 8);
  ASSERT_EQ(server->server().connectionCap(), 8u);
  // Four uploads, the share of a cap of 8; the third has sent no byte of its body.
  std::vector<std::unique_ptr<Connection>> uploads;
  const size_t sent[] = {40, 20, 0, 30};
  for (size_t n : sent) {
    uploads.push_back(connectTo(*server));
    ASSERT_TRUE(uploads.back()->sendRaw(kUploadHeader + std::string(n, 'u')));
    letTheServerRead();
  }
  // Within the share nothing is closed, and other clients are served.
  EXPECT_EQ(testing::get(server->port(), "/hello").status, 200u);
  for (auto& u : uploads) {
    u->readUntilClose(0ms);
    EXPECT_FALSE(u->closedByPeer());
  }
  // A fifth body closes the slowest one, the third, unanswered.
  auto fifth = connectTo(*server);
  ASSERT_TRUE(fifth->sendRaw(kUploadHeader + std::string(10, 'u')));
  EXPECT_TRUE(closed(*uploads[2]));
  EXPECT_EQ(uploads[2]->readUntilClose(0ms), "");
  // The others end their bodies and are answered.
  for (size_t i : {0, 1, 3}) {
    ASSERT_TRUE(uploads[i]->sendRaw(std::string(100 - sent[i], 'u')));
    EXPECT_EQ(uploads[i]->readReply().body, "100 bytes") << i;
  }
  ASSERT_TRUE(fifth->sendRaw(std::string(90, 'u')));
  EXPECT_EQ(fifth->readReply().body, "100 bytes");
}

TEST(ConnectionCap, IsTheOpenFileLimitLessWhatIsOpenWhatTheProgramMayOpenAndAMargin) {
  struct Case {
    uint64_t limit, open, program;
    size_t cap;
  };
  // The margin: a sixteenth of the limit, at least 32.
  const Case cases[] = {
      {1024, 64, 146, 1024 - 64 - 146 - 64},
      {512, 64, 146, 512 - 64 - 146 - 32},
      {256, 40, 0, 256 - 40 - 32},
      {65536, 100, 1000, 65536 - 100 - 1000 - 4096},
      // Below 16, half what is not open yet, at most 16: the program's own
      // files keep the other half.
      {256, 64, 146, 16},
      {64, 40, 150, 12},
      {64, 55, 150, 4},
      {64, 57, 0, 3},
      {10, 5, 0, 2},
      {64, 63, 150, 0},
      {64, 64, 150, 0},
      {64, 70, 150, 0},  // more open than the limit (it was lowered meanwhile)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectionCapFor(c.limit, c.open, c.program), c.cap)
        << c.limit << " " << c.open << " " << c.program;
  }
}

TEST(ConnectionCap, IOThreadsAreOnePerCoreAndOnePerSixteenFilesOfTheLimitAtMost) {
  struct Case {
    unsigned cpus;
    uint64_t limit;
    unsigned threads;
  };
  const Case cases[] = {
      {15, 1024, 15}, {15, 240, 15}, {15, 239, 14}, {15, 64, 4},  {7, 64, 4},
      {2, 64, 2},     {15, 16, 1},   {15, 8, 1},    {0, 1024, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ioThreadsFor(c.cpus, c.limit), c.threads) << c.cpus << " " << c.limit;
  }
}

// A start that ran out of descriptors says which limit to raise, whichever
// library threw; any other failure is given as it is.
TEST(ConnectionCap, StartFailureTellsOfTheOpenFileLimitWhenItRanOut) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string hint = "the limit of " + std::to_string(limit.rlim_cur) +
                           " open files is too low to start; raise it (ulimit -n, or "
                           "LimitNOFILE= for a systemd service)";
  const std::system_error stdOut(std::make_error_code(std::errc::too_many_files_open), "epoll");
  const boost::system::system_error boostOut(
      boost::system::errc::make_error_code(boost::system::errc::too_many_files_open),
      "eventfd_select_interrupter");
  const std::system_error other(std::make_error_code(std::errc::permission_denied), "bind");
  const std::runtime_error plain("no rooms");
  EXPECT_EQ(startFailureText(stdOut),
            "Failed to start: " + std::string(stdOut.what()) + ": " + hint);
  EXPECT_EQ(startFailureText(boostOut),
            "Failed to start: " + std::string(boostOut.what()) + ": " + hint);
  EXPECT_EQ(startFailureText(other), "Failed to start: " + std::string(other.what()));
  EXPECT_EQ(startFailureText(plain), "Failed to start: no rooms");
}

TEST(ConnectionCap, CountsTheDescriptorsOpenWhenServingStarts) {
  size_t before = openDescriptors();
  std::vector<int> files;
  for (int i = 0; i < 10; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(openDescriptors(), before + 10);
  for (int fd : files) ::close(fd);
  EXPECT_EQ(openDescriptors(), before);

  ServerOptions options;
  options.address = "127.0.0.1";
  options.ioThreads = 2;
  options.workerThreads = 2;
  options.programFiles = 100;
  auto server = Server::listen(options, Router());
  ASSERT_TRUE(server) << server.error().message();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  size_t open = openDescriptors();  // the listening socket and the loops' are among them
  ServerThread serving(std::move(*server));
  ASSERT_TRUE(testutil::eventually([&] { return serving.server().connectionCap() != 0; }));
  EXPECT_EQ(serving.server().connectionCap(), connectionCapFor(limit.rlim_cur, open, 100));
}

// Lowers this process's soft limit on open files while it lives.
class FileLimit {
 public:
  explicit FileLimit(rlim_t files) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = files;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// What arrives on fd until `until` is in it, the peer closes, or 5 s pass.
std::string readRaw(int fd, std::string_view until) {
  std::string in;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (in.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

bool closedRaw(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char buf[64];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

TEST(ConnectionCap, AnAcceptWithoutADescriptorClosesTheLongestWaitingAndLogsOnceASecond) {
  std::optional<testutil::LogCapture> log(std::in_place);
  Routes routes;
  // A cap far above what the descriptors allow: accepts fail first.
  auto server = start(routes.router(), 10000);
  ASSERT_EQ(testing::get(server->port(), "/hello").status, 200u);
  // The sanitizers check a virtual call the first time they see it with a
  // pipe, which a process out of descriptors cannot make: the calls of the
  // failed accept are made once before.
  boost::system::error_code emfile(EMFILE, boost::system::system_category());
  EXPECT_EQ(emfile.message(), "Too many open files");
  EXPECT_TRUE(emfile == boost::system::errc::too_many_files_open);
  std::vector<int> idle, newcomers, spares, fillers;
  auto started = std::chrono::steady_clock::now();
  {
    FileLimit limit(openDescriptors() + 60);
    ASSERT_TRUE(limit.ok());
    // Ten descriptors put aside, twenty idle connections (each one here and
    // one in the server), and every descriptor left taken.
    for (int i = 0; i < 10; ++i) spares.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(spares.back(), 0);
    for (int i = 0; i < 20; ++i) {
      idle.push_back(testing::connectRaw(server->port()));
      ASSERT_GE(idle.back(), 0) << i;
    }
    ASSERT_TRUE(openReaches(*server, 20));
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // Each newcomer takes a descriptor put aside here; the server, with none
    // left, closes the connection that has waited longest, and answers it.
    for (int spare : spares) {
      ::close(spare);
      int fd = testing::connectRaw(server->port());
      ASSERT_GE(fd, 0);
      newcomers.push_back(fd);
      ASSERT_EQ(::send(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", 32, MSG_NOSIGNAL), 32);
      std::string answer = readRaw(fd, "hello world");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The oldest idle ones went, the newest stay.
  for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(closedRaw(idle[i])) << i;
  char byte;
  EXPECT_EQ(::recv(idle.back(), &byte, 1, MSG_DONTWAIT), -1);
  for (int fd : idle) ::close(fd);
  for (int fd : newcomers) ::close(fd);
  for (int fd : fillers) ::close(fd);
  const std::vector<std::string> lines = log->lines();
  log.reset();

  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "HTTP accept failed: Too many open files");
  // At most one line a second, each later one with its count.
  EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("HTTP accept failed: Too many open files (")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(" times since the last such line)")) << lines[i];
  }
}

}  // namespace
}  // namespace web
