// The ballot server's families of /metrics: each room's samples added where
// the room is made, and the homeserver client's beside the client.
#pragma once

#include <chrono>

#include "ballotbox/room.h"
#include "http/client.h"
#include "metrics/metrics.h"

namespace ballotbox {

// Each vote's answer in a room, by way of voting. Counted by the hot paths
// without a lock, read at each scrape.
struct VoteCounts {
  static constexpr size_t kWays = 3;
  metrics::StatusCounts Ways[kWays];  // name, nostr, matrix
};

// The families of every room: the votes' answers, the feed fetches and the
// age of their copies, the vote writer's queue and its commits. Made once,
// before the rooms; each room then adds its samples.
class RoomMetrics {
 public:
  explicit RoomMetrics(metrics::Registry& registry);
  // The room's samples in each family, after those of the rooms added before.
  // `room` and `votes` outlive the registry's scrapes, or the room's samples
  // are removed before they go (metrics::Registry::remove(&room)).
  void add(const Room& room, const VoteCounts& votes);

 private:
  metrics::Registry::Family& votes_;
  metrics::Registry::Family& fetches_;
  metrics::Registry::Family& copyAge_;
  metrics::Registry::Family& queueDepth_;
  metrics::Registry::Family& commitSeconds_;
};

// The homeserver exchanges: how many run and wait, those refused at once,
// and each one's end and duration.
class HomeserverMetrics {
 public:
  // For web::ClientOptions::onExchangeEnd.
  void exchangeEnded(std::chrono::nanoseconds took, bool answered);
  // Adds the families, reading `client`'s activity at each scrape.
  void addTo(metrics::Registry& registry, const web::Client& client) const;

 private:
  metrics::Histogram seconds_;
  metrics::Counter answered_;
  metrics::Counter failed_;
};

}  // namespace ballotbox
