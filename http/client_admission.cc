// The outgoing client's admission: the lanes, and the common places with
// their hosts, peers and back-off.
#include "http/client_admission.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace web {

namespace asio = boost::asio;

std::string peerKey(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace web

namespace web::internal {

CommonPlaces::CommonPlaces(const ClientOptions& options, Refusals& refusals)
    : options_(options), refusals_(refusals) {
  checksPeers_ = options.maxRunningPerPeer != std::numeric_limits<std::size_t>::max() ||
                 (options.timeoutsBeforeBackOff > 0 && options.peerBackOff.count() > 0);
}

bool CommonPlaces::hasRoom(const Ticket& t) const {
  if (running_ >= options_.maxRunning) return false;
  if (auto it = runningPerHost_.find(t.host);
      it != runningPerHost_.end() && it->second >= options_.maxRunningPerHost) {
    return false;
  }
  if (t.waitPeer.empty()) return true;
  auto it = peers_.find(t.waitPeer);
  return it == peers_.end() || it->second.running < options_.maxRunningPerPeer;
}

bool CommonPlaces::mayWait(const Ticket& t) {
  std::size_t& waitingHere = waitingPerHost_[t.host];
  if (waiting.size() >= options_.maxWaiting || waitingHere >= options_.maxWaitingPerHost) {
    if (waitingHere == 0) waitingPerHost_.erase(t.host);
    return false;
  }
  ++waitingHere;
  return true;
}

void CommonPlaces::occupy(Ticket& t) {
  ++running_;
  ++runningPerHost_[t.host];
  if (!t.waitPeer.empty()) {
    // It waited for this peer's place: it takes it now.
    ++peers_[t.waitPeer].running;
    t.peer = std::move(t.waitPeer);
    t.waitPeer.clear();
  }
}

void CommonPlaces::stopWaiting(const Ticket& t) {
  if (!t.waitPeer.empty()) {
    if (auto peer = peers_.find(t.waitPeer); peer != peers_.end()) --peer->second.waiting;
  } else if (--waitingPerHost_[t.host] == 0) {
    waitingPerHost_.erase(t.host);
  }
}

void CommonPlaces::releaseHost(const std::string& host) {
  --running_;
  if (--runningPerHost_[host] == 0) runningPerHost_.erase(host);
}

std::vector<Owned> CommonPlaces::vacate(Ticket& t, bool answered) {
  std::vector<Owned> refusedNow;
  releaseHost(t.host);
  if (t.peer.empty()) return refusedNow;
  auto it = peers_.find(t.peer);
  if (it == peers_.end()) return refusedNow;
  Peer& peer = it->second;
  --peer.running;
  if (t.timedOut) {
    if (timedOut(t.peer, peer, refusedNow)) return refusedNow;
  } else if (answered) {
    peer.timeoutsInRow = 0;
  }
  if (peer.running == 0 && peer.waiting == 0 && peer.timeoutsInRow == 0 &&
      peer.backOffUntil <= std::chrono::steady_clock::now()) {
    peers_.erase(it);
  }
  return refusedNow;
}

// Once it holds a place of its peer, always; before, when the peer is not
// backing off and has a place free. With the places taken it is marked to
// wait for one (while there is room to wait) and the connection is given up.
bool CommonPlaces::admitPeer(Ticket& t, const asio::ip::address& address,
                             std::optional<std::string>& refusal) {
  if (!t.peer.empty()) return true;
  if (t.parking || t.peerRefused) return false;
  sweepPeers();
  const auto now = std::chrono::steady_clock::now();
  std::string key = peerKey(address);
  Peer& peer = peers_[key];
  if (peer.backOffUntil > now) {
    t.peerRefused = true;
    refusals_.backedOff.fetch_add(1, std::memory_order_relaxed);
    refusal = fmt::format("{} refused for now: its exchanges keep reaching the time limit",
                          address.to_string());
    return false;
  }
  if (peer.running < options_.maxRunningPerPeer) {
    ++peer.running;
    t.peer = std::move(key);
    return true;
  }
  if (peer.waiting < options_.maxWaitingPerPeer && waiting.size() < options_.maxWaiting) {
    ++peer.waiting;  // counted from now, so that no more decide to wait than may
    t.parking = true;
    t.waitPeer = std::move(key);
    refusal = std::string(kTooMany);  // should the wait not come about
    return false;
  }
  t.peerRefused = true;
  refusals_.tooMany.fetch_add(1, std::memory_order_relaxed);
  refusal = std::string(kTooMany);
  if (peer.running == 0 && peer.waiting == 0 && peer.timeoutsInRow == 0) peers_.erase(key);
  return false;
}

bool CommonPlaces::park(Ticket& t) {
  t.parking = false;
  releaseHost(t.host);
  if (waiting.size() < options_.maxWaiting) return true;
  if (auto peer = peers_.find(t.waitPeer); peer != peers_.end()) --peer->second.waiting;
  t.waitPeer.clear();
  refusals_.tooMany.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::vector<Owned> CommonPlaces::waitTimedOut(const std::string& key) {
  std::vector<Owned> refusedNow;
  if (auto state = peers_.find(key); state != peers_.end()) {
    timedOut(key, state->second, refusedNow);
  }
  return refusedNow;
}

// Counts a time-out of the peer's: one that ran, or one that waited for its
// places until the time limit. True when that starts its back-off.
bool CommonPlaces::timedOut(const std::string& key, Peer& peer, std::vector<Owned>& refusedNow) {
  peer.lastTimeout = std::chrono::steady_clock::now();
  if (options_.timeoutsBeforeBackOff <= 0 || options_.peerBackOff.count() <= 0 ||
      ++peer.timeoutsInRow < options_.timeoutsBeforeBackOff) {
    return false;
  }
  backOff(key, peer, refusedNow);
  return true;
}

// Starts the peer's back-off: those waiting for it are refused at once.
void CommonPlaces::backOff(const std::string& key, Peer& peer, std::vector<Owned>& refusedNow) {
  peer.timeoutsInRow = 0;
  peer.backOffUntil = std::chrono::steady_clock::now() + options_.peerBackOff;
  for (auto it = waiting.begin(); it != waiting.end();) {
    auto next = std::next(it);
    if ((*it)->waitPeer == key) {
      Owned t = std::move(*it);
      waiting.erase(it);
      stopWaiting(*t);
      refusals_.backedOff.fetch_add(1, std::memory_order_relaxed);
      refusedNow.push_back(std::move(t));
    }
    it = next;
  }
}

// Forgets the peers that hold nothing and tell nothing any more, once their
// number has doubled since the last time: the map stays about as large as
// the peers in use, in back-off or timed out lately.
void CommonPlaces::sweepPeers() {
  if (peers_.size() < 2 * peersAfterSweep_ + 64) return;
  const auto now = std::chrono::steady_clock::now();
  const auto memory = options_.peerBackOff + options_.timeout;
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& peer = entry.second;
    return peer.running == 0 && peer.waiting == 0 && peer.backOffUntil <= now &&
           (peer.timeoutsInRow == 0 || now - peer.lastTimeout > memory);
  });
  peersAfterSweep_ = peers_.size();
}

Admission::Admission(const ClientOptions& options) : common_(options, refusals_) {
  for (const ClientOptions::Lane& lane : options.lanes) {
    lanes_.try_emplace(lane.name, lane.maxRunning, lane.maxWaiting);
  }
}

Admission::Entry Admission::enter(Ticket& t, std::string_view lane) {
  auto it = lane.empty() ? lanes_.end() : lanes_.find(lane);
  t.places = it != lanes_.end() ? static_cast<Places*>(&it->second) : &common_;
  if (t.places->hasRoom(t)) return Entry::Run;
  if (t.places->mayWait(t)) return Entry::Wait;
  refusals_.tooMany.fetch_add(1, std::memory_order_relaxed);
  return Entry::Refuse;
}

Owned Admission::unwait(Places& places, std::list<Owned>::iterator it) {
  Owned t = std::move(*it);
  places.waiting.erase(it);
  places.stopWaiting(*t);
  return t;
}

Owned Admission::withdraw(uint64_t id) {
  auto take = [&](Places& places) -> Owned {
    auto it = std::find_if(places.waiting.begin(), places.waiting.end(),
                           [id](const Owned& t) { return t->id == id; });
    return it == places.waiting.end() ? nullptr : unwait(places, it);
  };
  if (Owned t = take(common_)) return t;
  for (auto& [name, places] : lanes_) {
    if (Owned t = take(places)) return t;
  }
  return nullptr;
}

Owned Admission::next() {
  auto first = [&](Places& places) -> Owned {
    auto it = std::find_if(places.waiting.begin(), places.waiting.end(),
                           [&](const Owned& t) { return places.hasRoom(*t); });
    return it == places.waiting.end() ? nullptr : unwait(places, it);
  };
  for (auto& [name, places] : lanes_) {
    if (Owned t = first(places)) return t;
  }
  return first(common_);
}

void Admission::clear() {
  common_.waiting.clear();
  for (auto& [name, places] : lanes_) places.waiting.clear();
}

std::size_t Admission::waiting() const {
  std::size_t count = common_.waiting.size();
  for (const auto& [name, places] : lanes_) count += places.waiting.size();
  return count;
}

}  // namespace web::internal
