// The ballot server's families of /metrics.
#include "ballotbox/room_metrics.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

namespace ballotbox {
namespace {

using metrics::Samples;
using metrics::Type;

constexpr std::string_view kWayNames[VoteCounts::kWays] = {"name", "nostr", "matrix"};

// The reason phrase of a status as a label value: "ok", "forbidden".
std::string reasonWord(unsigned status) {
  namespace bhttp = boost::beast::http;
  std::string word(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  for (char& c : word) c = c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(c));
  return word;
}

// One way's answers in a room: the accepted ones, then the refused by reason.
void addVotes(Samples& out, const std::string& room, std::string_view way,
              const metrics::StatusCounts& counts) {
  uint64_t accepted = 0;
  std::vector<std::pair<unsigned, uint64_t>> refused;
  for (const auto& [code, n] : counts.snapshot()) {
    if (code == 200) {
      accepted += n;
    } else {
      refused.emplace_back(code, n);
    }
  }
  out.add({{"room", room}, {"way", way}, {"result", "accepted"}, {"reason", "ok"}},
          static_cast<double>(accepted));
  for (const auto& [code, n] : refused) {
    const std::string reason = code == 0 ? "other" : reasonWord(code);
    out.add({{"room", room}, {"way", way}, {"result", "refused"}, {"reason", reason}},
            static_cast<double>(n));
  }
}

// The room's two feed documents with their fetch records.
auto documents(const Room& room) {
  return std::array{std::pair{"subs", &room.SubsFetch}, std::pair{"users", &room.UsersFetch}};
}

}  // namespace

RoomMetrics::RoomMetrics(metrics::Registry& registry)
    : votes_(registry.family(
          "ballotbox_votes_total",
          "Votes answered, by room, way (name, nostr, matrix) and result: accepted (200) or "
          "refused, with the reason phrase of the answer's status.",
          Type::Counter)),
      fetches_(registry.family("ballotbox_feed_fetches_total",
                               "Fetches of each room's feed documents from roomfeed, by result.",
                               Type::Counter)),
      copyAge_(registry.family(
          "ballotbox_feed_copy_age_seconds",
          "Age of each room's last good copy of a feed document; absent before the first.",
          Type::Gauge)),
      queueDepth_(registry.family("ballotbox_vote_writer_queue_depth",
                                  "Jobs queued for each room's vote writer and not yet begun.",
                                  Type::Gauge)),
      commitSeconds_(registry.family(
          "ballotbox_vote_writer_commit_duration_seconds",
          "Time each job took on a room's vote writer connection, its statements and commit.",
          Type::Histogram)) {}

void RoomMetrics::add(const Room& room, const VoteCounts& votes) {
  votes_.add(
      [&room, &votes](Samples& out) {
        for (size_t way = 0; way < VoteCounts::kWays; ++way)
          addVotes(out, room.Slug, kWayNames[way], votes.Ways[way]);
      },
      &room);
  fetches_.add(
      [&room](Samples& out) {
        for (const auto& [document, record] : documents(room)) {
          out.add({{"room", room.Slug}, {"document", document}, {"result", "succeeded"}},
                  static_cast<double>(record->successes()));
          out.add({{"room", room.Slug}, {"document", document}, {"result", "failed"}},
                  static_cast<double>(record->failures()));
        }
      },
      &room);
  copyAge_.add(
      [&room](Samples& out) {
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [document, record] : documents(room)) {
          if (auto good = record->lastGood())
            out.add({{"room", room.Slug}, {"document", document}},
                    std::chrono::duration<double>(now - *good).count());
        }
      },
      &room);
  queueDepth_.add(
      [&room](Samples& out) {
        out.add({{"room", room.Slug}}, static_cast<double>(room.DB->queueDepth()));
      },
      &room);
  commitSeconds_.add(
      [&room](Samples& out) {
        out.histogram({{"room", room.Slug}}, room.DB->writeSeconds());
      },
      &room);
}

void HomeserverMetrics::exchangeEnded(std::chrono::nanoseconds took, bool answered) {
  seconds_.observe(took);
  (answered ? answered_ : failed_).add();
}

void HomeserverMetrics::addTo(metrics::Registry& registry, const web::Client& client) const {
  // One family a figure of the client's activity.
  auto activity = [&](std::string name, std::string help, Type type,
                      uint64_t (*figure)(const web::Client&)) {
    registry.add(std::move(name), std::move(help), type, [&client, figure](Samples& out) {
      out.add({}, static_cast<double>(figure(client)));
    });
  };
  activity("ballotbox_homeserver_exchanges_running",
           "Homeserver exchanges (Matrix sign-ins) running now.", Type::Gauge,
           [](const web::Client& c) -> uint64_t { return c.activity().running; });
  activity("ballotbox_homeserver_exchanges_waiting",
           "Homeserver exchanges waiting for a free slot now.", Type::Gauge,
           [](const web::Client& c) -> uint64_t { return c.activity().waiting; });
  activity("ballotbox_homeserver_exchanges_refused_total",
           "Homeserver exchanges refused at once: too many running and waiting.", Type::Counter,
           [](const web::Client& c) -> uint64_t { return c.activity().refused; });
  activity("ballotbox_homeserver_exchanges_backed_off_total",
           "Homeserver exchanges refused at once: their address kept reaching the time limit.",
           Type::Counter, [](const web::Client& c) -> uint64_t { return c.activity().backedOff; });
  registry.add("ballotbox_homeserver_exchanges_total",
               "Homeserver exchanges ended, by result: answered (any status) or failed.",
               Type::Counter, [this](Samples& out) {
                 out.add({{"result", "answered"}}, static_cast<double>(answered_.value()));
                 out.add({{"result", "failed"}}, static_cast<double>(failed_.value()));
               });
  registry.add("ballotbox_homeserver_exchange_duration_seconds",
               "Time from a homeserver exchange's start to its end, its wait included.",
               Type::Histogram, [this](Samples& out) { out.histogram({}, seconds_); });
}

}  // namespace ballotbox
