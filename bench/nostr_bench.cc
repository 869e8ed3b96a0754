// Benchmarks of the Nostr checks: the whole signed-event check (read,
// serialize, hash, verify) against bare secp256k1_schnorrsig_verify calls on
// the same events, and accepted challenge votes per second through the ballot
// server with 32 concurrent clients, each with its own linked key.
//
// Run: nostr_bench (Google Benchmark flags apply, e.g.
// --benchmark_filter=Event --benchmark_repetitions=5).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <secp256k1_schnorrsig.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ballotbox/ballot_server.h"
#include "ballotbox/nostr/challenge.h"
#include "ballotbox/nostr/event.h"
#include "ballotbox/nostr/pubkey.h"
#include "ballotbox/nostr/signature.h"
#include "ballotbox/nostr/testing/test_signer.h"
#include "ballotbox/testing/wait_for.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/sqlite.h"
// Boost.Asio's executor comparison trips GCC's optimizer-time null check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "http/testing.h"
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using nostr::testing::TestKey;

// One signed event as it arrives, and what a bare verification needs of it.
struct Sample {
  std::string Json;
  std::string Hex;
  secp256k1_xonly_pubkey Key;
  std::array<uint8_t, 32> ID;
  std::array<uint8_t, 64> Sig;
};

Sample sample(const std::string& json, const std::string& hex) {
  Sample s{json, hex, {}, {}, {}};
  auto event = nostr::readEvent(json);
  auto x = nostr::decodeHex(hex);
  bool ok = event && x && x->size() == 32 &&
            secp256k1_xonly_pubkey_parse(nostr::testing::signContext(), &s.Key, x->data()) == 1;
  auto id = nostr::decodeHex(ok ? event->ID : "");
  auto sig = nostr::decodeHex(ok ? event->Sig : "");
  if (!ok || !id || !sig || id->size() != 32 || sig->size() != 64) {
    std::fprintf(stderr, "bad benchmark event: %s\n", json.c_str());
    std::exit(1);
  }
  std::copy(id->begin(), id->end(), s.ID.begin());
  std::copy(sig->begin(), sig->end(), s.Sig.begin());
  return s;
}

// Set 0: challenge votes as a signer sends them, 32 keys. Set 1: the public
// sample events (longer contents, tags, escapes).
const std::vector<Sample>& samples(int set) {
  static const std::vector<Sample> votes = [] {
    std::vector<Sample> out;
    for (uint32_t k = 1; k <= 32; ++k) {
      TestKey key = nostr::testing::makeKey(k);
      nostr::Event event =
          nostr::testing::signedEvent(key, "Vote at 1700000000 in room movies", 1700000000 + k);
      out.push_back(sample(nostr::testing::eventJson(event), key.Hex));
    }
    return out;
  }();
  static const std::vector<Sample> published = [] {
    std::vector<Sample> out;
    std::ifstream in(fs::path(__FILE__).parent_path().parent_path() / "ballotbox" / "nostr" /
                     "testdata" / "nostr-events.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto event = nostr::readEvent(line);
      if (event) out.push_back(sample(line, event->Pubkey));
    }
    return out;
  }();
  return set == 0 ? votes : published;
}

void BM_SignedEventCheck(benchmark::State& state) {
  const auto& events = samples(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    const Sample& s = events[i++ % events.size()];
    auto checked = nostr::verifySignedEvent(s.Json, s.Hex);
    if (!checked) state.SkipWithError(checked.error().message().c_str());
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignedEventCheck)->Arg(0)->Arg(1);

void BM_BareSchnorrVerify(benchmark::State& state) {
  const auto& events = samples(static_cast<int>(state.range(0)));
  const secp256k1_context* ctx = nostr::testing::signContext();
  size_t i = 0;
  for (auto _ : state) {
    const Sample& s = events[i++ % events.size()];
    int ok = secp256k1_schnorrsig_verify(ctx, s.Sig.data(), s.ID.data(), s.ID.size(), &s.Key);
    if (ok != 1) state.SkipWithError("bare verification failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSchnorrVerify)->Arg(0)->Arg(1);

// Where the difference goes: the parts of the check one by one.
void BM_ReadEvent(benchmark::State& state) {
  const auto& events = samples(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    auto event = nostr::readEvent(events[i++ % events.size()].Json);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadEvent)->Arg(0)->Arg(1);

void BM_EventHash(benchmark::State& state) {
  std::vector<nostr::Event> events;
  for (const auto& s : samples(static_cast<int>(state.range(0))))
    events.push_back(*nostr::readEvent(s.Json));
  size_t i = 0;
  for (auto _ : state) {
    auto id = nostr::eventHash(events[i++ % events.size()]);
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventHash)->Arg(0)->Arg(1);

void BM_LiftPubkey(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> keys;
  for (const auto& s : samples(static_cast<int>(state.range(0))))
    keys.push_back(*nostr::decodeHex(s.Hex));
  size_t i = 0;
  for (auto _ : state) {
    auto key = nostr::liftPubkey(keys[i++ % keys.size()]);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiftPubkey)->Arg(0)->Arg(1);

// --- accepted votes through the ballot server ---

constexpr int kClients = 32;
constexpr int kVotesPerClient = 50;  // challenges issued per key before the timed part

// The event log goes to /dev/null, one write per line as the server writes
// standard error, so the benchmark output stays readable.
class QuietLog {
 public:
  QuietLog() : fd_(::open("/dev/null", O_WRONLY)) {
    logging::setSinkForTesting([fd = fd_](std::string_view line) {
      std::string out(line);
      out += '\n';
      ssize_t written = ::write(fd, out.data(), out.size());
      (void)written;
    });
  }
  ~QuietLog() {
    logging::setSinkForTesting(nullptr);
    ::close(fd_);
  }

 private:
  int fd_;
};

std::string jsonText(std::string_view text) {
  std::string out;
  json::appendString(out, text);
  return out;
}

// Arg 0: the vote database on the temporary directory's disk, where each
// commit waits for the disk; arg 1: in memory (/dev/shm), which leaves the
// server's own work.
void BM_AcceptedVotes(benchmark::State& state) {
  sql::configureProcess();  // as ballotbox's start does; once, before its threads
  QuietLog quiet;
  const fs::path base = state.range(0) == 1 ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("nostr_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "configs");
  std::ofstream(dir / "configs" / "room.yaml") << "room_id: \"!bench:x\"\nvote_path: movies\n";

  std::atomic<int64_t> now{1'700'000'000};
  ballotbox::Options options;
  options.DataDir = dir;
  options.Address = "127.0.0.1";
  options.Port = 0;
  options.FeedBase = "http://127.0.0.1:1";  // no feed: links are written directly
  options.MirrorPeriod = std::chrono::hours(1);
  options.Now = [&now] { return now.load(); };
  auto server = ballotbox::BallotServer::create(options);
  if (!server || !(*server)->shell().listen()) {
    state.SkipWithError("the ballot server did not start");
    return;
  }
  std::thread serving([&] { (*server)->shell().run(); });
  const ballotbox::Room& room = *(*server)->rooms().at(0);
  const uint16_t port = (*server)->shell().port();

  std::vector<TestKey> keys;
  for (int c = 0; c < kClients; ++c) {
    keys.push_back(nostr::testing::makeKey(static_cast<uint32_t>(1000 + c)));
    (void)ballotbox::waitFor(*room.DB, [&](sql::Connection& db) {
      return db.run(
          "INSERT OR REPLACE INTO nostr_links (npub_hex, display_name, linked_at) VALUES (?, ?, 1)",
          keys.back().Hex, "Member " + std::to_string(c));
    });
  }

  int64_t accepted = 0;
  for (auto _ : state) {
    // Untimed: each client's challenges, one per second of the set clock, and
    // their signed vote bodies.
    (void)ballotbox::waitFor(
        *room.DB, [](sql::Connection& db) { return db.exec("DELETE FROM nostr_challenges"); });
    const int64_t start = now.load();
    std::vector<std::vector<std::string>> bodies(kClients);
    for (int v = 0; v < kVotesPerClient; ++v) {
      now.store(start + v);
      for (int c = 0; c < kClients; ++c) {
        std::string text = nostr::challengeText(start + v, "movies");
        (void)ballotbox::waitFor(*room.DB, [&](sql::Connection& db) {
          return db.run(
              "INSERT INTO nostr_challenges (npub_hex, challenge, created_at, expires_at) VALUES "
              "(?, ?, ?, ?)",
              keys[c].Hex, text, start + v, start + v + nostr::kChallengeSeconds);
        });
        bodies[c].push_back(
            "{\"npub\":" + jsonText(keys[c].Npub) + ",\"challenge\":" + jsonText(text) +
            ",\"selected_submission\":\"Moon\",\"submitter\":\"Bo\",\"submission_time\":200,"
            "\"signed_event\":" +
            nostr::testing::sign(keys[c], text) + "}");
      }
    }
    now.store(start + kVotesPerClient);  // every challenge still valid

    std::atomic<int64_t> ok{0};
    auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        web::testing::Connection conn(port);
        for (const auto& body : bodies[c]) {
          auto reply = conn.request(boost::beast::http::verb::post, "/movies/verifyVote", body);
          if (reply.status == 200) ++ok;
        }
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    accepted += ok.load();
    if (ok.load() != kClients * kVotesPerClient) state.SkipWithError("a vote was refused");
    now.fetch_add(1000);
  }
  state.SetItemsProcessed(accepted);
  state.counters["accepted"] = static_cast<double>(accepted);

  (*server)->shell().stop();
  serving.join();
  server->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_AcceptedVotes)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
