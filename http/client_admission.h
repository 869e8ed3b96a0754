// The outgoing client's admission: which exchange runs now, which waits for
// a place and which is refused, under the bounds of ClientOptions. An
// exchange takes its places in a lane of its own or in the common places
// (per host first asked, per peer, in all, with the back-off of a peer that
// keeps timing out); which of the two is decided once, when it enters, and
// from then on its places answer for it. Runs on the client's loop thread
// only, but for the counts that activity() reads. No I/O here: the client
// starts, parks and finishes the exchanges this hands back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/string_hash.h"
#include "http/client_options.h"

namespace web::internal {

class Places;

// Why an exchange is refused at once for the bounds.
inline constexpr std::string_view kTooMany = "too many exchanges under way";

// What the admission knows of one exchange; the client's exchange is one.
struct Ticket {
  virtual ~Ticket() = default;
  uint64_t id = 0;
  std::string host;          // lower case: the host first asked
  Places* places = nullptr;  // its lane's or the common ones, once entered
  // The peer whose place it holds, once its first connection was admitted
  // (empty before); while it waits for a peer's place, that peer.
  std::string peer;
  std::string waitPeer;
  bool parking = false;      // its peer's places were taken: to wait for one
  bool peerRefused = false;  // refused by the peer bounds or a back-off
  bool timedOut = false;     // a hop ended at the time limit
};
using Owned = std::unique_ptr<Ticket>;

// One set of places exchanges run and wait in, and those waiting for them,
// oldest first.
class Places {
 public:
  virtual ~Places() = default;
  // Whether the ticket could run now.
  virtual bool hasRoom(const Ticket& t) const = 0;
  // Whether it may wait for a place; when so it is counted as waiting.
  virtual bool mayWait(const Ticket& t) = 0;
  // Counts a ticket that starts running, and one no longer waiting.
  virtual void occupy(Ticket& t) = 0;
  virtual void stopWaiting(const Ticket& t) = 0;
  // Gives back the places of a ticket that ran and tells how it ended; gives
  // the waiting tickets that this refused (a back-off it started), each with
  // the peer it waited for still in waitPeer.
  virtual std::vector<Owned> vacate(Ticket& t, bool answered) = 0;
  // Whether the peer of its first connection is asked (Admission::admitPeer).
  virtual bool checksPeers() const = 0;

  std::list<Owned> waiting;
};

// A lane's places (ClientOptions::Lane): bound by nothing else.
class LanePlaces final : public Places {
 public:
  LanePlaces(std::size_t maxRunning, std::size_t maxWaiting)
      : maxRunning_(maxRunning), maxWaiting_(maxWaiting) {}
  bool hasRoom(const Ticket&) const override { return running_ < maxRunning_; }
  bool mayWait(const Ticket&) override { return waiting.size() < maxWaiting_; }
  void occupy(Ticket&) override { ++running_; }
  void stopWaiting(const Ticket&) override {}
  std::vector<Owned> vacate(Ticket&, bool) override {
    --running_;
    return {};
  }
  bool checksPeers() const override { return false; }

 private:
  std::size_t maxRunning_;
  std::size_t maxWaiting_;
  std::size_t running_ = 0;
};

// The exchanges refused so far: for the bounds, and for a peer's back-off.
struct Refusals {
  std::atomic<uint64_t> tooMany{0}, backedOff{0};
};

// The common places: in all, per host first asked and per peer, and the
// peers' back-off.
class CommonPlaces final : public Places {
 public:
  CommonPlaces(const ClientOptions& options, Refusals& refusals);
  bool hasRoom(const Ticket& t) const override;
  bool mayWait(const Ticket& t) override;
  void occupy(Ticket& t) override;
  void stopWaiting(const Ticket& t) override;
  std::vector<Owned> vacate(Ticket& t, bool answered) override;
  bool checksPeers() const override { return checksPeers_; }

  // Whether the ticket may go on to a connection to `address`; when not, the
  // cause, and whether it is to wait for its peer (parking).
  bool admitPeer(Ticket& t, const boost::asio::ip::address& address,
                 std::optional<std::string>& refusal);
  // A ticket that found its peer's places taken gives back its places in all
  // and of its host; true when it may wait for its peer's.
  bool park(Ticket& t);
  // A ticket that waited for its peer's places until the time limit: gives
  // those refused by a back-off it started.
  std::vector<Owned> waitTimedOut(const std::string& peer);

 private:
  // What the bounds know of one peer (peerKey).
  struct Peer {
    std::size_t running = 0;
    std::size_t waiting = 0;
    int timeoutsInRow = 0;
    std::chrono::steady_clock::time_point backOffUntil{};
    std::chrono::steady_clock::time_point lastTimeout{};
  };
  bool timedOut(const std::string& key, Peer& peer, std::vector<Owned>& refusedNow);
  void backOff(const std::string& key, Peer& peer, std::vector<Owned>& refusedNow);
  void sweepPeers();
  void releaseHost(const std::string& host);

  const ClientOptions& options_;
  Refusals& refusals_;
  bool checksPeers_ = false;
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::size_t> runningPerHost_, waitingPerHost_;
  std::unordered_map<std::string, Peer> peers_;
  std::size_t peersAfterSweep_ = 0;
};

// The lanes and the common places.
class Admission {
 public:
  explicit Admission(const ClientOptions& options);

  enum class Entry { Run, Wait, Refuse };
  // A new exchange takes the places of the lane of that name (when one has
  // it) or the common ones, and is told whether it runs now, waits (counted
  // as waiting from now) or is refused.
  Entry enter(Ticket& t, std::string_view lane);
  // Puts a ticket counted as waiting in its places' list.
  void hold(Owned t) { t->places->waiting.push_back(std::move(t)); }
  // Takes a waiting ticket out, none when it is not waiting (any more).
  Owned withdraw(uint64_t id);
  // The oldest waiting ticket that has room now, taken out; none when none
  // has.
  Owned next();
  // Takes out those waiting, for the end of the client.
  void clear();
  std::size_t waiting() const;

  CommonPlaces& common() { return common_; }
  Refusals& refusals() { return refusals_; }

 private:
  Owned unwait(Places& places, std::list<Owned>::iterator it);

  Refusals refusals_;
  CommonPlaces common_;
  std::unordered_map<std::string, LanePlaces, StringHash, std::equal_to<>> lanes_;
};

}  // namespace web::internal
