// Counters, gauges and histograms that hot paths update without a lock, and
// their exposition in the Prometheus text format (version 0.0.4).
//
// Every update is one relaxed atomic operation (a histogram's: three), so a
// request handler pays a few nanoseconds for each. Reading is for a scrape:
// the values come from the atomics as they are at that moment; a histogram's
// count is the sum of its buckets, so the two always agree.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// A count that only goes up.
class Counter {
 public:
  void add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Bucket bounds in seconds for the durations of requests and database work:
// 0.5 ms to 10 s.
inline constexpr std::array<double, 14> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Observations counted into fixed buckets, with their sum. The bounds are the
// buckets' upper limits, ascending; a last bucket (+Inf) takes the rest.
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds = kDurationBuckets);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void observe(double value);
  void observe(std::chrono::nanoseconds d) { observe(std::chrono::duration<double>(d).count()); }

  // What a scrape reads: per bound the observations at or below it
  // (cumulative), then the count (the +Inf bucket) and the sum.
  struct Snapshot {
    std::vector<uint64_t> cumulative;
    uint64_t count = 0;
    double sum = 0;
    // Adds the observations of `other`, a snapshot of a histogram with the
    // same bounds, as if they had been made here: several histograms shown as
    // one. REQUIRES: both have the same bounds, or this one is empty ({}).
    void add(const Snapshot& other);
  };
  Snapshot snapshot() const;
  std::span<const double> bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

// Counts by HTTP status code: a counter for each code that the programs'
// handlers answer (kCodes) and one for any other code, so that every code's
// figure is there, at 0, before its first answer. add() is one look-up in a
// fixed table and one relaxed increment.
class CodeCounts {
 public:
  static constexpr std::array<unsigned, 16> kCodes = {200, 206, 304, 400, 401, 403, 404, 409,
                                                      412, 413, 416, 429, 500, 502, 503, 504};
  void add(unsigned code);
  // The count of `code`: one of kCodes, or 0 for all others together.
  uint64_t count(unsigned code) const;
  // Every code of kCodes with its count, in that order, then code 0 (every
  // other code).
  std::vector<std::pair<unsigned, uint64_t>> snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kCodes.size() + 1> counts_{};  // kCodes' order, then other
};

// One label of a sample: its name and value.
struct Label {
  std::string_view name;
  std::string_view value;
};
using Labels = std::initializer_list<Label>;

// Writes the samples of one family in the text format. Handed to a family's
// collect function at each scrape.
class Samples {
 public:
  // A sample of the family's name.
  void add(std::span<const Label> labels, double value);
  void add(Labels labels, double value) { add(std::span(labels.begin(), labels.size()), value); }
  // A histogram's _bucket, _sum and _count samples (a family of type
  // histogram).
  void histogram(std::span<const Label> labels, const Histogram& h);
  void histogram(Labels labels, const Histogram& h) {
    histogram(std::span(labels.begin(), labels.size()), h);
  }
  // The same for a snapshot of a histogram with these bounds (several
  // histograms added together, Histogram::Snapshot::add).
  void histogram(std::span<const Label> labels, std::span<const double> bounds,
                 const Histogram::Snapshot& s);
  void histogram(Labels labels, std::span<const double> bounds, const Histogram::Snapshot& s) {
    histogram(std::span(labels.begin(), labels.size()), bounds, s);
  }

 private:
  friend class Registry;
  Samples(std::string& out, std::string_view name) : out_(out), name_(name) {}
  void line(std::string_view suffix, std::span<const Label> labels, const Label* extra,
            double value);
  std::string& out_;
  std::string_view name_;
};

enum class Type { Counter, Gauge, Histogram };

// The families a program exposes, each with the functions that write its
// samples at scrape time. Families are added at start-up, before the first
// scrape; scrapes may then run at once on any threads, while a reload adds
// and removes a room's functions (Family::add, remove).
class Registry {
 public:
  using Collect = std::function<void(Samples&)>;

  // One family, whose samples several parts of a program may write: each part
  // adds its own function where it is made (a room its own samples), and a
  // scrape calls them in the order added.
  class Family {
   public:
    // Adds a function, at any time; one added with an `owner` (a room that
    // a reload may remove) goes again with Registry::remove(owner).
    void add(Collect collect, const void* owner = nullptr);

   private:
    friend class Registry;
    Family(std::shared_mutex& guard, std::string name, std::string help, Type type)
        : guard_(guard), name_(std::move(name)), help_(std::move(help)), type_(type) {}
    std::shared_mutex& guard_;  // the registry's
    std::string name_;
    std::string help_;
    Type type_;
    std::vector<std::pair<const void*, Collect>> collects_;  // guarded by guard_
  };

  // Adds a family without samples yet; the reference stays good for the
  // registry's life. `name` follows the Prometheus rules
  // ([a-zA-Z_:][a-zA-Z0-9_:]*; a counter's ends in "_total"); a name that
  // breaks them or is taken is a programming error: the process ends with a
  // message on standard error.
  Family& family(std::string name, std::string help, Type type);
  // The same with the one function that writes all its samples.
  void add(std::string name, std::string help, Type type, Collect collect) {
    family(std::move(name), std::move(help), type).add(std::move(collect));
  }

  // The text format of every family in the order added: "# HELP", "# TYPE",
  // then its samples; families without samples show their two comment lines.
  std::string expose() const;
  // Removes every family's functions added for `owner`; once it returns, no
  // scrape calls them.
  void remove(const void* owner);

  // The Content-Type of expose()'s text.
  static constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  // Over the families' lists of functions, which a reload changes while
  // scrapes run; families themselves are added at start-up.
  mutable std::shared_mutex mtx_;
  std::vector<std::unique_ptr<Family>> families_;
};

// A label value as the text format writes it: "\", """ and line feed escaped.
std::string escapeLabelValue(std::string_view value);

// A sample value as the text format writes it: integers without a fraction,
// others in the shortest form that reads back the same, "+Inf", "-Inf", "NaN".
std::string formatValue(double value);

}  // namespace metrics
