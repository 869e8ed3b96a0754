// A connection's deadlines, the list of connections waiting for a request,
// and the linger after a last answer.
#include "http/connection.h"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace web::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// After the last answer on a connection the server waits this long at most
// for the client to close its side.
constexpr auto kLinger = std::chrono::seconds(5);

void arm(Connection& conn, Clock::time_point at);

// The timer fired: the step past its deadline is ended (the socket closed, or
// for a body only the read stopped); a deadline moved later is waited for.
void onTimer(const std::weak_ptr<Connection>& weak, unsigned arming, error_code ec) {
  auto conn = weak.lock();
  if (ec || !conn || conn->armings != arming) return;
  conn->armedFor = Clock::time_point::max();
  if (conn->deadline == Clock::time_point::max()) return;
  if (Clock::now() < conn->deadline) return arm(*conn, conn->deadline);
  conn->timedOut = true;
  error_code ignored;
  if (conn->cancelOnly) {
    conn->socket.cancel(ignored);
  } else {
    conn->socket.close(ignored);
  }
}

void arm(Connection& conn, Clock::time_point at) {
  conn.armedFor = at;
  unsigned arming = ++conn.armings;
  conn.timer.expires_at(at);
  conn.timer.async_wait(
      [weak = conn.weak_from_this(), arming](error_code ec) { onTimer(weak, arming, ec); });
}

}  // namespace

void setDeadline(Connection& conn, std::chrono::milliseconds limit, bool cancelOnly) {
  conn.deadline = Clock::now() + limit;
  conn.cancelOnly = cancelOnly;
  conn.timedOut = false;
  if (conn.armedFor > conn.deadline) arm(conn, conn.deadline);
}

void clearDeadline(Connection& conn) {
  conn.deadline = Clock::time_point::max();
  conn.timedOut = false;
}

asio::awaitable<void> lingerAndClose(Connection& conn) {
  // What is read goes to a buffer of the thread, shared by its lingering
  // connections.
  thread_local std::array<char, 16 * 1024> scratch;
  error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  setDeadline(conn, std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
  while (!ec && !conn.timedOut) {
    auto [readError, n] = co_await conn.socket.async_read_some(asio::buffer(scratch),
                                                               asio::as_tuple(asio::use_awaitable));
    ec = readError;
  }
  conn.socket.close(ec);
}

void ConnectionTable::pushBack(Connection& conn) {
  conn.olderWaiting = newest_;
  conn.newerWaiting = nullptr;
  (newest_ != nullptr ? newest_->newerWaiting : oldest_) = &conn;
  newest_ = &conn;
}

void ConnectionTable::erase(Connection& conn) {
  (conn.olderWaiting != nullptr ? conn.olderWaiting->newerWaiting : oldest_) = conn.newerWaiting;
  (conn.newerWaiting != nullptr ? conn.newerWaiting->olderWaiting : newest_) = conn.olderWaiting;
  conn.olderWaiting = conn.newerWaiting = nullptr;
}

void ConnectionTable::admit(const std::shared_ptr<Connection>& conn) {
  std::vector<std::shared_ptr<Connection>> victims;
  {
    std::lock_guard lock(mutex_);
    ++open_;
    conn->waiting = true;
    pushBack(*conn);
    while (open_ > cap_ && oldest_ != nullptr) {
      Connection* oldest = oldest_;
      erase(*oldest);
      oldest->waiting = false;
      oldest->evicted = true;
      --open_;
      victims.push_back(oldest->shared_from_this());
    }
  }
  // Each socket is closed on its own connection's thread, where its reads run.
  for (auto& victim : victims) {
    auto executor = victim->socket.get_executor();
    asio::post(executor, [victim = std::move(victim)] {
      error_code ignored;
      victim->socket.close(ignored);
    });
  }
}

void ConnectionTable::startWaiting(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (conn.evicted || conn.waiting) return;
  conn.waiting = true;
  pushBack(conn);
}

bool ConnectionTable::stopWaiting(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (conn.waiting) {
    erase(conn);
    conn.waiting = false;
  }
  return !conn.evicted;
}

void ConnectionTable::release(Connection& conn) {
  std::lock_guard lock(mutex_);
  if (conn.evicted) return;
  if (conn.waiting) erase(conn);
  conn.waiting = false;
  conn.evicted = true;
  --open_;
}

}  // namespace web::internal
