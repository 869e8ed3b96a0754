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

// Drives the metric types with known values and checks the results, mostly through the text that a
// Registry produces. A callback given to the registry captures local metrics or snapshots by
// reference, and expose() runs the callbacks in turn to collect samples, so the metrics are
// updated before expose() and have to live until it returns. Other tests skip the text and read
// value(), count() or snapshot() directly. The concurrent test reads its totals after joining its
// threads, and the process test parses a single exposition so that all its figures come from the
// same scrape.
TEST(MetricsTest, ExpositionOfEachTypeWithLabelsAndEscapes) {
  Registry registry;
  Counter votes;
  votes.add(3);
  Gauge depth;
  depth.set(-2);
  const double bounds[] = {0.1, 1};
  Histogram seconds(bounds);
  // Bounds are inclusive and buckets cumulative: 0.05 and 0.1 give 2 under le="0.1", 0.5 makes it
  // 3 under le="1", and 7.0 fits no bound, so it shows up in +Inf alone, making 4. The sum is
  // 7.65.
  for (double v : {0.05, 0.1, 0.5, 7.0}) seconds.observe(v);
  registry.add(
      "demo_votes_total", "Votes.\nWith a \\ and a line feed.", Type::Counter, [&](Samples& out) {
        // The room value holds a quote, a backslash and a line feed because label values escape
        // all three, while HELP text escapes the last two.
        out.add({{"room", "a\"b\\c\nd"}, {"way", "name"}}, static_cast<double>(votes.value()));
      });
  registry.add("demo_queue_depth", "Queued.", Type::Gauge,
               [&](Samples& out) { out.add({}, static_cast<double>(depth.value())); });
  registry.add("demo_seconds", "Durations.", Type::Histogram, [&](Samples& out) {
    out.histogram({{"route", "/x"}}, seconds);
  });
  // A callback that adds nothing still leaves the family's HELP and TYPE lines in the output,
  // without a sample line.
  registry.add("demo_nothing_total", "No samples yet.", Type::Counter, [](Samples&) {});
  // Comparing the whole text also fixes the order: families as they were added, labels as they
  // were given, and le after the caller's own labels.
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
  // This reference is used again after another family has been added, so adding a family must not
  // move the earlier ones.
  Registry::Family& votes = registry.family("demo_votes_total", "Votes.", Type::Counter);
  registry.add("demo_up", "Up.", Type::Gauge, [](Samples& out) { out.add({}, 1); });
  for (const char* room : {"movies", "books"}) {
    // The pointer is captured by value, as the loop variable is gone when expose() runs the
    // callback; the string literal it points to lives on. The first letter picks the value: 2 for
    // movies, 5 for books.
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
  // The texts are compared, not the numbers, because NaN is unequal even to itself.
  for (const auto& [value, text] : cases) EXPECT_EQ(formatValue(value), text) << value;
}

// Every listed code has its count from the start; any other code counts as
// code 0, whatever its value.
TEST(MetricsTest, CodeCountsShowEveryListedCodeAndOneOther) {
  CodeCounts counts;
  std::vector<std::pair<unsigned, uint64_t>> start = counts.snapshot();
  // Has to stop the test on a mismatch, since the loop below indexes the snapshot by position in
  // kCodes.
  ASSERT_EQ(start.size(), CodeCounts::kCodes.size() + 1);
  for (size_t i = 0; i < CodeCounts::kCodes.size(); ++i)
    EXPECT_EQ(start[i], (std::pair<unsigned, uint64_t>{CodeCounts::kCodes[i], 0}));
  EXPECT_EQ(start.back(), (std::pair<unsigned, uint64_t>{0, 0}));

  // Of these nine, 200 comes twice and 403 and 503 once each. The other five (201, 599, 600, 0 and
  // 4000000000) all land in code 0, the last showing that a huge code does no harm as a lookup
  // value.
  for (unsigned code : {200u, 403u, 200u, 201u, 599u, 600u, 0u, 4000000000u, 503u})
    counts.add(code);
  // 404 is listed but was never added, so it reads 0. Asking for the unlisted 201 returns the
  // shared count of 5, the same as asking for 0.
  const struct {
    unsigned code;
    uint64_t count;
  } cases[] = {{200, 2}, {403, 1}, {503, 1}, {404, 0}, {201, 5}, {0, 5}};
  for (const auto& c : cases) EXPECT_EQ(counts.count(c.code), c.count) << c.code;
  EXPECT_EQ(counts.snapshot().back(), (std::pair<unsigned, uint64_t>{0, 5}));
}

// Snapshots of histograms with the same bounds add up to the histogram that
// saw all their observations; an empty snapshot shows every bucket at 0.
TEST(MetricsTest, HistogramSnapshotsAddUp) {
  const double bounds[] = {1, 2};
  Histogram a(bounds);
  Histogram b(bounds);
  a.observe(0.5);
  a.observe(3.0);
  b.observe(1.5);
  // Starts without buckets, so the first add() has to take over the bucket count of what it is
  // given. Here a gives {1, 1} with count 2, b gives {0, 1} with count 1, and together they make
  // {1, 2} with count 3.
  Histogram::Snapshot both;
  both.add(a.snapshot());
  both.add(b.snapshot());
  EXPECT_EQ(both.cumulative, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(both.count, 3u);
  EXPECT_DOUBLE_EQ(both.sum, 5.0);

  Registry registry;
  registry.add("t_seconds", "T.", Type::Histogram, [&](Samples& out) {
    out.histogram({{"way", "both"}}, bounds, both);
    // The default snapshot holds no buckets of its own; the bounds passed beside it decide which
    // lines appear.
    out.histogram({{"way", "none"}}, bounds, Histogram::Snapshot{});
  });
  const std::string text = registry.expose();
  for (const char* line :
       {"t_seconds_bucket{way=\"both\",le=\"2\"} 2\n",
        "t_seconds_bucket{way=\"both\",le=\"+Inf\"} 3\n", "t_seconds_count{way=\"both\"} 3\n",
        "t_seconds_bucket{way=\"none\",le=\"1\"} 0\n", "t_seconds_count{way=\"none\"} 0\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

// Many threads updating at once lose no update.
TEST(MetricsTest, ConcurrentUpdatesAllCount) {
  Counter counter;
  CodeCounts codes;
  Histogram histogram;
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        // Gives 200, 201 or 202 in turn. Adding t starts the threads at different codes, so that
        // listed and unlisted codes are updated at the same time.
        codes.add(200 + static_cast<unsigned>((t + i) % 3));
        histogram.observe(0.001 * (i % 10));
      }
    });
  }
  // Every thread must be finished before the totals are read: 8 threads of 20000 rounds make
  // 160000 updates for each metric.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), uint64_t{kThreads} * kEach);
  uint64_t total = 0;
  for (const auto& [code, n] : codes.snapshot()) total += n;
  EXPECT_EQ(total, uint64_t{kThreads} * kEach);
  // 201 and 202 are not listed: all went to "other".
  EXPECT_EQ(codes.count(200) + codes.count(0), uint64_t{kThreads} * kEach);
  EXPECT_EQ(histogram.snapshot().count, uint64_t{kThreads} * kEach);
}

TEST(MetricsTest, ProcessMetricsReadThisProcess) {
  Registry registry;
  addProcessMetrics(registry);
  const std::string text = registry.expose();
  // The leading line feed and trailing space make the name match a sample line alone, not its HELP
  // or TYPE line or a longer name. The 2 skips those two characters. A missing name gives -1,
  // which also fails the lower bounds below.
  auto value = [&](const std::string& name) {
    auto at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name << " missing in\n" << text;
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  std::thread extra([] {});
  EXPECT_GE(value("process_threads"), 1);
  extra.join();
  // One MiB is a low bar for bytes, but a resident size left in pages would fall far short of it.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
  // Standard input, output and error make up the three.
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GE(value("process_cpu_seconds_total"), 0);
  // 1.6e9 seconds falls in 2020, so a start time still counted from boot instead of from the epoch
  // would fail here.
  EXPECT_GT(value("process_start_time_seconds"), 1.6e9);
}

}  // namespace
}  // namespace metrics
