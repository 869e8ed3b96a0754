// One served connection's record: its socket, its read buffer while a request
// is buffered, the time limit of its current step, and its place in the
// server's list of connections waiting for a request (the longest waiting are
// closed first at the connection cap). Also the linger after a last answer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/wire.h"

namespace web {

namespace wire {
// Read buffers are kept while not grown past 16 KiB (one that held a huge
// header is freed instead).
template <>
struct Keeping<boost::beast::flat_buffer> {
  static bool keep(const boost::beast::flat_buffer& b) { return b.capacity() <= 16 * 1024; }
  static void clear(boost::beast::flat_buffer& b) { b.clear(); }
};
}  // namespace wire

namespace internal {

using Clock = std::chrono::steady_clock;

// A connection's read buffer, lent from its thread while bytes of a request
// are buffered.
using ReadBuffer = wire::Lent<boost::beast::flat_buffer>;

// One connection's state. An idle connection holds the socket, its deadline
// timer and this record, no read buffer. Everything but the waiting fields is
// touched on the connection's own I/O thread only.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()) {}
  boost::asio::ip::tcp::socket socket;
  ReadBuffer buffer;  // empty while nothing is buffered between requests
  // Where an idle connection reads the first bytes of its next request. A
  // read, unlike a bare wait for readability, needs no change of the socket's
  // epoll registration, and a small request arrives here whole.
  std::array<char, 256> firstBytes;
  bool first = true;  // no request read yet
  // The current step's time limit (see setDeadline); max: none.
  Clock::time_point deadline = Clock::time_point::max();
  bool cancelOnly = false;  // at the deadline only stop the read (the body's limit)
  bool timedOut = false;    // the deadline passed during the current step
  // When the timer fires (max: not armed), and which arming is current.
  boost::asio::steady_timer timer;
  Clock::time_point armedFor = Clock::time_point::max();
  unsigned armings = 0;
  // Guarded by the ConnectionTable's mutex.
  bool waiting = false;
  bool evicted = false;                // closed for the cap; no longer counted
  Connection* olderWaiting = nullptr;  // neighbours in the waiting list
  Connection* newerWaiting = nullptr;
};

// Gives the connection's next step `limit` from now: at the deadline the
// socket is closed, or with `cancelOnly` only its read is stopped (so that an
// answer can still be written). The timer is moved only when it would fire
// too late; a timer that fires early finds the later deadline and waits
// again, so the steady path of a kept-alive connection sets no timer per
// request.
void setDeadline(Connection& conn, std::chrono::milliseconds limit, bool cancelOnly = false);

// The next step has no time limit (a handler at work).
void clearDeadline(Connection& conn);

// Ends a connection after its last answer: the sending side is shut first and
// what the client still sends is read and dropped until it closes, for at most
// five seconds. Closing with unread data would reset the connection, and the
// client could lose the answer before reading it.
boost::asio::awaitable<void> lingerAndClose(Connection& conn);

// The server's count of open connections, and of them those waiting for a
// request, longest waiting first. Safe to use from any thread.
class ConnectionTable {
 public:
  // REQUIRES: set before the first admit().
  void setCap(size_t cap) { cap_ = cap; }
  size_t cap() const { return cap_; }
  // The connections open now.
  size_t open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Counts a new connection in, as waiting; closes the connections that have
  // waited longest while more than the cap are open (each on its own thread).
  void admit(const std::shared_ptr<Connection>& conn);
  // The connection starts or stops waiting for a request. stopWaiting() is
  // false when it was closed for the cap meanwhile.
  void startWaiting(Connection& conn);
  bool stopWaiting(Connection& conn);
  // The connection has ended: no longer counted.
  void release(Connection& conn);

 private:
  void pushBack(Connection& conn);
  void erase(Connection& conn);

  size_t cap_ = 0;
  mutable std::mutex mutex_;
  size_t open_ = 0;  // guarded by mutex_
  // Threaded through the connections themselves, so that a connection joins
  // and leaves it without allocating. Guarded by mutex_.
  Connection* oldest_ = nullptr;
  Connection* newest_ = nullptr;
};

}  // namespace internal
}  // namespace web
