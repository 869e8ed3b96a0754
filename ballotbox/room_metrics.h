// The ballot server's families of /metrics: each room's samples added where
// the room is made, the families of the whole program beside them, and the
// homeserver client's beside the client.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "ballotbox/operator_routes.h"
#include "ballotbox/room.h"
#include "http/client.h"
#include "metrics/metrics.h"
#include "metrics/sources.h"

namespace ballotbox {

// Each vote's answer in a room, by way of voting. Counted by the hot paths
// without a lock (one relaxed increment each), read at each scrape.
struct VoteCounts {
  static constexpr size_t kWays = 3;
  metrics::CodeCounts Ways[kWays];  // name, nostr, matrix
};

// The families of the rooms. Only what needs the room carries its label, a
// dozen series a room: the votes by way and result, the age of the feed
// copies, the members, the stored votes, the vote database's size and
// whether the room is up. The rest is summed over the rooms: the refused
// votes by reason, the feed fetches, the vote writers' queues and commits.
// Made once, before the rooms; each room then adds its samples. Every series
// is there, at 0, from the room's start.
class RoomMetrics {
 public:
  // `stale`: a feed copy this old or older leaves the room down, as /health
  // says.
  RoomMetrics(metrics::Registry& registry, std::chrono::steady_clock::duration stale);
  // The room's samples in each family, after those of the rooms added before.
  // `room` and `votes` outlive the registry's scrapes, or remove(room) comes
  // before they go.
  void add(const Room& room, const VoteCounts& votes);
  // Takes the room's samples out of every family, its own series and the
  // sums; once it returns, no scrape reads the room.
  void remove(const Room& room);

 private:
  struct Counted {
    const Room* room;
    const VoteCounts* votes;
  };
  metrics::Registry& registry_;
  std::chrono::steady_clock::duration stale_;
  // The rooms the summed families add up, which a reload changes; the
  // families hold it.
  std::shared_ptr<metrics::Sources<Counted>> rooms_ = std::make_shared<metrics::Sources<Counted>>();
  metrics::Registry::Family& up_;
  metrics::Registry::Family& votes_;
  metrics::Registry::Family& copyAge_;
  metrics::Registry::Family& members_;
  metrics::Registry::Family& stored_;
  metrics::Registry::Family& databaseBytes_;
};

// The families of the vote files: the free and whole size of the file system
// that holds them (the data directory's), read at each scrape, and the last
// backup's time and result from `backups`, which outlives the registry's
// scrapes.
void addVoteFileMetrics(metrics::Registry& registry, std::filesystem::path dataDir,
                        const BackupRecord& backups);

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
