// A connection's deadlines, the list of connections waiting for a request,
// and the linger after a last answer.
#include "http/connection.h"

#include <sys/ioctl.h>

#include <array>
#include <tuple>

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

void closeOnItsThread(std::shared_ptr<Connection> conn) {
  auto executor = conn->socket.get_executor();
  asio::post(executor, [conn = std::move(conn)] {
    error_code ignored;
    conn->socket.close(ignored);
  });
}

ConnectionTable::AllLocked::AllLocked(ConnectionTable& table) : table_(table) {
  for (Shard& shard : table_.shards_) shard.mutex.lock();
}

ConnectionTable::AllLocked::~AllLocked() {
  for (Shard& shard : table_.shards_) shard.mutex.unlock();
}

ConnectionTable::List& ConnectionTable::listOf(Connection& conn, Phase phase) {
  Shard& shard = shardOf(conn);
  switch (phase) {
    case Phase::Waiting:
      return shard.waiting;
    case Phase::Header:
      return shard.header;
    case Phase::Body:
    case Phase::Busy:
      break;
  }
  return shard.body;
}

void ConnectionTable::leave(Connection& conn) {
  if (conn.phase == Phase::Busy) return;
  if (conn.phase == Phase::Body) bodies_.fetch_sub(1, std::memory_order_relaxed);
  List& list = listOf(conn, conn.phase);
  (conn.older != nullptr ? conn.older->newer : list.oldest) = conn.newer;
  (conn.newer != nullptr ? conn.newer->older : list.newest) = conn.older;
  conn.older = conn.newer = nullptr;
  conn.phase = Phase::Busy;
}

void ConnectionTable::enter(Connection& conn, Phase phase) {
  leave(conn);
  conn.phase = phase;
  if (phase == Phase::Busy) return;
  if (phase == Phase::Body) bodies_.fetch_add(1, std::memory_order_relaxed);
  conn.since = Clock::now();
  List& list = listOf(conn, phase);
  conn.older = list.newest;
  conn.newer = nullptr;
  (list.newest != nullptr ? list.newest->newer : list.oldest) = &conn;
  list.newest = &conn;
}

std::shared_ptr<Connection> ConnectionTable::evict(Connection& conn) {
  leave(conn);
  conn.evicted = true;
  open_.fetch_sub(1, std::memory_order_relaxed);
  return conn.shared_from_this();
}

namespace {

// The connections of one phase over all parts of the table, longest in it
// first: each part's list is in that order, and the next one is the oldest of
// the parts' next ones.
template <class Lists>
class Oldest {
 public:
  explicit Oldest(const Lists& lists) {
    size_t i = 0;
    for (const auto* list : lists) next_[i++] = list->oldest;
  }
  Connection* take() {
    size_t from = next_.size();
    for (size_t i = 0; i < next_.size(); ++i) {
      if (next_[i] != nullptr && (from == next_.size() || next_[i]->since < next_[from]->since))
        from = i;
    }
    if (from == next_.size()) return nullptr;
    Connection* c = next_[from];
    next_[from] = c->newer;
    return c;
  }

 private:
  std::array<Connection*, std::tuple_size_v<Lists>> next_{};
};

}  // namespace

Connection* ConnectionTable::slowestBodyBut(const Connection& spared) {
  // Slower: fewer bytes over its time so far; compared as cross products, so
  // that no division is made. Only the bodies that began longest ago are
  // looked at, so that a body past the share costs the same whatever the cap:
  // an upload that trickles in is among them once it has lasted a while.
  // The time is taken as a second at least: a body that began a moment ago
  // has told nothing of its pace yet, and its first bytes over a few
  // milliseconds must not outrun a whole request that waits for its last.
  constexpr size_t kLookedAt = 64;
  constexpr uint64_t kShortestTimeMs = 1000;
  auto now = Clock::now();
  std::array<const List*, kShards> lists;
  for (unsigned i = 0; i < kShards; ++i) lists[i] = &shards_[i].body;
  Oldest bodies(lists);
  Connection* slowest = nullptr;
  uint64_t slowestBytes = 0, slowestTime = 0;
  size_t looked = 0;
  for (Connection* c = bodies.take(); c != nullptr && looked < kLookedAt;
       c = bodies.take(), ++looked) {
    if (c == &spared) continue;
    uint64_t bytes = c->bodyBytes.load(std::memory_order_relaxed);
    auto time = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - c->since).count());
    time = std::max(time, kShortestTimeMs);
    if (slowest == nullptr || bytes * slowestTime < slowestBytes * time) {
      slowest = c;
      slowestBytes = bytes;
      slowestTime = time;
    }
  }
  return slowest;
}

namespace {

// Whether bytes have arrived on the connection that its thread has not read
// yet: a request that is on its way, however busy the thread is.
bool hasUnreadBytes(Connection& conn) {
  int pending = 0;
  return ::ioctl(conn.socket.native_handle(), FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace

Connection* ConnectionTable::oldestBut(Phase phase, const Connection* spared) {
  Connection* oldest = nullptr;
  for (Shard& shard : shards_) {
    Connection* c = (phase == Phase::Waiting ? shard.waiting : shard.header).oldest;
    if (c != nullptr && c == spared) c = c->newer;
    if (c != nullptr && (oldest == nullptr || c->since < oldest->since)) oldest = c;
  }
  return oldest;
}

Connection* ConnectionTable::idleVictimBut(const Connection* spared) {
  // A waiting connection whose request has arrived but is not read yet (its
  // thread is behind the accepts) has sent part of a header: it moves to
  // those, so that it is not taken for one that sent nothing. At most
  // kLookedAt are looked at, so that an eviction costs the same at any cap.
  constexpr size_t kLookedAt = 64;
  std::array<const List*, kShards> lists;
  for (unsigned i = 0; i < kShards; ++i) lists[i] = &shards_[i].waiting;
  Oldest waiting(lists);
  size_t looked = 0;
  for (Connection* c = waiting.take(); c != nullptr && looked < kLookedAt;
       c = waiting.take(), ++looked) {
    if (c == spared) continue;
    if (!hasUnreadBytes(*c)) return c;
    enter(*c, Phase::Header);
  }
  return oldestBut(Phase::Header, spared);
}

void ConnectionTable::admit(const std::shared_ptr<Connection>& conn) {
  conn->shard = nextShard_.fetch_add(1, std::memory_order_relaxed) % kShards;
  if (open_.fetch_add(1, std::memory_order_relaxed) + 1 <= cap()) {
    std::lock_guard lock(shardOf(*conn).mutex);
    enter(*conn, Phase::Waiting);
    return;
  }
  std::shared_ptr<Connection> victim;
  {
    AllLocked all(*this);
    enter(*conn, Phase::Waiting);
    if (open_.load(std::memory_order_relaxed) > cap()) {
      Connection* oldest = idleVictimBut(conn.get());
      if (oldest == nullptr) oldest = conn.get();
      victim = evict(*oldest);
    }
  }
  if (victim) closeOnItsThread(std::move(victim));
}

void ConnectionTable::startWaiting(Connection& conn) {
  std::lock_guard lock(shardOf(conn).mutex);
  if (conn.evicted || conn.phase == Phase::Waiting) return;
  enter(conn, Phase::Waiting);
}

void ConnectionTable::headerBegun(Connection& conn) {
  std::lock_guard lock(shardOf(conn).mutex);
  if (conn.evicted || conn.phase != Phase::Waiting) return;
  enter(conn, Phase::Header);
}

bool ConnectionTable::headerDone(Connection& conn) {
  std::lock_guard lock(shardOf(conn).mutex);
  leave(conn);
  return !conn.evicted;
}

void ConnectionTable::bodyBegun(Connection& conn) {
  conn.bodyBytes.store(0, std::memory_order_relaxed);
  {
    std::lock_guard lock(shardOf(conn).mutex);
    if (conn.evicted) return;
    enter(conn, Phase::Body);
    if (bodies_.load(std::memory_order_relaxed) <= bodyShare()) return;
  }
  std::shared_ptr<Connection> victim;
  {
    AllLocked all(*this);
    if (bodies_.load(std::memory_order_relaxed) > bodyShare()) {
      if (Connection* slowest = slowestBodyBut(conn)) victim = evict(*slowest);
    }
  }
  if (victim) closeOnItsThread(std::move(victim));
}

bool ConnectionTable::bodyDone(Connection& conn) {
  std::lock_guard lock(shardOf(conn).mutex);
  leave(conn);
  return !conn.evicted;
}

void ConnectionTable::release(Connection& conn) {
  std::lock_guard lock(shardOf(conn).mutex);
  if (conn.evicted) return;
  leave(conn);
  conn.evicted = true;
  open_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::waitingNow() const {
  std::vector<std::shared_ptr<Connection>> now;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (Connection* c = shard.waiting.oldest; c != nullptr; c = c->newer) {
      if (auto shared = c->weak_from_this().lock()) now.push_back(std::move(shared));
    }
  }
  return now;
}

bool ConnectionTable::waiting(const Connection& conn) const {
  std::lock_guard lock(shards_[conn.shard].mutex);
  return !conn.evicted && conn.phase == Phase::Waiting;
}

std::shared_ptr<Connection> ConnectionTable::evictWaiting() {
  AllLocked all(*this);
  Connection* oldest = idleVictimBut(nullptr);
  return oldest != nullptr ? evict(*oldest) : nullptr;
}

}  // namespace web::internal
