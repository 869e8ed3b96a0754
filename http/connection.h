// One served connection's record: its socket, its read buffer while a request
// is buffered, the time limit of its current step, and where it stands for the
// connection cap (ConnectionTable: which connections are closed first). Also
// the linger after a last answer.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/router.h"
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

// Where a connection stands, for the cap (ConnectionTable). Waiting: no byte
// of a request yet (fresh, or kept alive between requests). Header: part of
// a request's header arrived. Body: the header is whole and its body is being
// read. Busy: handled, answered or lingering.
enum class Phase { Waiting, Header, Body, Busy };

// One connection's state. An idle connection holds the socket, its deadline
// timer and this record, no read buffer. Everything but the table's fields is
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
  // The routes its last request was routed by, held until its next request
  // (or its end), so that an answer still on its way finds its handler.
  RouteTable::Held routes;
  // The current step's time limit (see setDeadline); max: none.
  Clock::time_point deadline = Clock::time_point::max();
  bool cancelOnly = false;  // at the deadline only stop the read (the body's limit)
  bool timedOut = false;    // the deadline passed during the current step
  // When the timer fires (max: not armed), and which arming is current.
  boost::asio::steady_timer timer;
  Clock::time_point armedFor = Clock::time_point::max();
  unsigned armings = 0;
  // Bytes of the body in progress read so far; written by the connection's
  // thread, read by the table to find the slowest upload.
  std::atomic<uint64_t> bodyBytes{0};
  // The part of the ConnectionTable that counts it, given when it is admitted.
  unsigned shard = 0;
  // Guarded by the mutex of its part of the ConnectionTable.
  Phase phase = Phase::Busy;
  bool evicted = false;         // closed for the cap; no longer counted
  Clock::time_point since;      // when it entered its phase's list
  Connection* older = nullptr;  // neighbours in its phase's list
  Connection* newer = nullptr;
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

// The server's count of open connections, and the cap on them: safe to use
// from any thread. When a new connection passes the cap, one is closed, in
// this order: of those with no byte of a request the one waiting longest
// (other than the new one; bytes that arrived but are not read yet count); else of those that have
// sent part of a header the one waiting longest; else the new one itself. A connection whose header
// is whole is never closed for the cap, but bodies in progress may hold only bodyShare() of it: a
// body that begins past the share closes the slowest other upload (fewest bytes a second since its
// body began, of the 64 that began longest ago).
//
// The connections are counted in a few parts, each with its lock, so that the
// steps of a kept-alive connection's requests, taken by every I/O thread all
// the time, do not take turns on one lock; closing one for the cap, which
// needs them all, takes every part's lock.
class ConnectionTable {
 public:
  // REQUIRES: set before the first admit().
  void setCap(size_t cap) { cap_.store(cap, std::memory_order_relaxed); }
  size_t cap() const { return cap_.load(std::memory_order_relaxed); }
  // Half the cap (at least 1): the most bodies in progress at once.
  size_t bodyShare() const { return std::max<size_t>(1, cap() / 2); }
  // The connections open now, and of them those reading a body.
  size_t open() const { return open_.load(std::memory_order_relaxed); }
  size_t bodies() const { return bodies_.load(std::memory_order_relaxed); }

  // Counts a new connection in, as waiting for a request, and closes one as
  // above when more than the cap are open (each on its own thread).
  void admit(const std::shared_ptr<Connection>& conn);
  // The connection waits for a request (again): no byte of it yet.
  void startWaiting(Connection& conn);
  // Part of a request's header has arrived, not all of it.
  void headerBegun(Connection& conn);
  // The request's header is whole; false when the connection was closed for
  // the cap meanwhile.
  bool headerDone(Connection& conn);
  // The request's body is being read, and closes the slowest other upload
  // when more than bodyShare() are; its end: false when the connection was
  // closed for the cap meanwhile.
  void bodyBegun(Connection& conn);
  bool bodyDone(Connection& conn);
  // The connection has ended: no longer counted.
  void release(Connection& conn);

  // The connections that wait for a request now (no byte of one yet), and
  // whether one still does: for a graceful stop, which closes them.
  std::vector<std::shared_ptr<Connection>> waitingNow() const;
  bool waiting(const Connection& conn) const;

  // For a failed accept (out of descriptors): the connection that has waited
  // longest without a request (no byte first, then part of a header), taken
  // out of the count and handed over to be closed; null when there is none.
  std::shared_ptr<Connection> evictWaiting();

 private:
  struct List {
    Connection* oldest = nullptr;
    Connection* newest = nullptr;
  };
  // One part of the table: the lists of its connections, by phase. The lists
  // are threaded through the connections themselves, so that a connection
  // joins and leaves them without allocating.
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    List waiting, header, body;  // guarded by mutex
  };
  static constexpr unsigned kShards = 16;
  // Every part's lock, taken in order, for what looks at all of them.
  class AllLocked {
   public:
    explicit AllLocked(ConnectionTable& table);
    ~AllLocked();
    AllLocked(const AllLocked&) = delete;
    AllLocked& operator=(const AllLocked&) = delete;

   private:
    ConnectionTable& table_;
  };

  Shard& shardOf(const Connection& conn) { return shards_[conn.shard]; }
  List& listOf(Connection& conn, Phase phase);
  // Moves the connection to `phase`, at the newest end of its list if it has
  // one. The caller holds its part's lock.
  void enter(Connection& conn, Phase phase);
  void leave(Connection& conn);
  // Takes the connection out of the count; the caller holds every lock and
  // closes it.
  std::shared_ptr<Connection> evict(Connection& conn);
  // The rest hold every lock.
  Connection* slowestBodyBut(const Connection& spared);
  // The connection to close for a new one past the cap, other than `spared`:
  // the longest waiting of those with no byte of a request, else of those
  // that have sent part of a header; null when there is none.
  Connection* idleVictimBut(const Connection* spared);
  // The connection of `phase` that entered it first, other than `spared`,
  // over all parts; null when there is none.
  Connection* oldestBut(Phase phase, const Connection* spared);

  std::atomic<size_t> cap_{0};
  std::atomic<unsigned> nextShard_{0};
  std::atomic<size_t> open_{0};
  std::atomic<size_t> bodies_{0};  // changed with the connection's part's lock held
  Shard shards_[kShards];
};

// Closes the connection's socket on its own thread, where its reads run.
void closeOnItsThread(std::shared_ptr<Connection> conn);

}  // namespace internal
}  // namespace web
