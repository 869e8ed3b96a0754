// Tests of the metric types and their text format.
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process.h"

namespace metrics {
namespace {

TEST(MetricsTest, ExpositionOfEachTypeWithLabelsAndEscapes) {
  Registry registry;
  Counter votes;
  votes.add(3);
  Gauge depth;
  depth.set(-2);
  const double bounds[] = {0.1, 1};
  Histogram seconds(bounds);
  for (double v : {0.05, 0.1, 0.5, 7.0}) seconds.observe(v);
  registry.add(
      "demo_votes_total", "Votes.\nWith a \\ and a line feed.", Type::Counter, [&](Samples& out) {
        out.add({{"room", "a\"b\\c\nd"}, {"way", "name"}}, static_cast<double>(votes.value()));
      });
  registry.add("demo_queue_depth", "Queued.", Type::Gauge,
               [&](Samples& out) { out.add({}, static_cast<double>(depth.value())); });
  registry.add("demo_seconds", "Durations.", Type::Histogram, [&](Samples& out) {
    out.histogram({{"route", "/x"}}, seconds);
  });
  registry.add("demo_nothing_total", "No samples yet.", Type::Counter, [](Samples&) {});
  EXPECT_EQ(registry.expose(),
            "# HELP demo_votes_total Votes.\\nWith a \\\\ and a line feed.\n"
            "# TYPE demo_votes_total counter\n"
            "demo_votes_total{room=\"a\\\"b\\\\c\\nd\",way=\"name\"} 3\n"
            "# HELP demo_queue_depth Queued.\n"
            "# TYPE demo_queue_depth gauge\n"
            "demo_queue_depth -2\n"
            "# HELP demo_seconds Durations.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "demo_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "demo_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "demo_seconds_sum{route=\"/x\"} 7.65\n"
            "demo_seconds_count{route=\"/x\"} 4\n"
            "# HELP demo_nothing_total No samples yet.\n"
            "# TYPE demo_nothing_total counter\n");
}

// A family declared before the parts that fill it: each room adds its own
// samples where it is made, and a family declared later (here one added while
// the first had no samples yet) still comes after it.
TEST(MetricsTest, FamilyFilledByEachPartInTheOrderAdded) {
  Registry registry;
  Registry::Family& votes = registry.family("demo_votes_total", "Votes.", Type::Counter);
  registry.add("demo_up", "Up.", Type::Gauge, [](Samples& out) { out.add({}, 1); });
  for (const char* room : {"movies", "books"}) {
    votes.add([room](Samples& out) { out.add({{"room", room}}, room[0] == 'm' ? 2 : 5); });
  }
  EXPECT_EQ(registry.expose(),
            "# HELP demo_votes_total Votes.\n"
            "# TYPE demo_votes_total counter\n"
            "demo_votes_total{room=\"movies\"} 2\n"
            "demo_votes_total{room=\"books\"} 5\n"
            "# HELP demo_up Up.\n"
            "# TYPE demo_up gauge\n"
            "demo_up 1\n");
}

TEST(MetricsTest, ValuesInTheTextFormsPrometheusReads) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {0.25, "0.25"},
      {1e-9, "1e-09"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatValue(value), text) << value;
}

// Codes take slots as they come; once all are taken the rest count as 0.
TEST(MetricsTest, StatusCountsKeepEachCodeUntilTheSlotsRunOut) {
  StatusCounts counts;
  counts.add(200);
  counts.add(403);
  counts.add(200);
  using Seen = std::vector<std::pair<unsigned, uint64_t>>;
  EXPECT_EQ(counts.snapshot(), (Seen{{200, 2}, {403, 1}}));
  for (unsigned code = 500; code < 500 + StatusCounts::kSlots; ++code) counts.add(code);
  Seen seen = counts.snapshot();
  ASSERT_EQ(seen.size(), StatusCounts::kSlots + 1);
  EXPECT_EQ(seen.back(), (std::pair<unsigned, uint64_t>{0, 2}));  // 510 and 511
}

// Many threads updating at once lose no update.
TEST(MetricsTest, ConcurrentUpdatesAllCount) {
  Counter counter;
  StatusCounts codes;
  Histogram histogram;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        codes.add(200 + static_cast<unsigned>((t + i) % 3));
        histogram.observe(0.001 * (i % 10));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), uint64_t{kThreads} * kEach);
  uint64_t total = 0;
  for (const auto& [code, n] : codes.snapshot()) {
    EXPECT_NE(code, 0u);
    total += n;
  }
  EXPECT_EQ(total, uint64_t{kThreads} * kEach);
  EXPECT_EQ(codes.snapshot().size(), 3u);
  EXPECT_EQ(histogram.snapshot().count, uint64_t{kThreads} * kEach);
}

TEST(MetricsTest, ProcessMetricsReadThisProcess) {
  Registry registry;
  addProcessMetrics(registry);
  const std::string text = registry.expose();
  auto value = [&](const std::string& name) {
    auto at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << " missing in\n" << text;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  std::thread extra([] {});
  EXPECT_GE(value("process_threads"), 1);
  extra.join();
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  EXPECT_GT(value("process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace metrics
