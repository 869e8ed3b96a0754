// The metric types and the text format.
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace metrics {
namespace {

// A digit passes only after the first character: "x2" is valid, "2x" fails at i = 0. `colons`
// decides whether ':' is let through; the empty name is refused.
bool validName(std::string_view name, bool colons) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (colons && c == ':') || (i > 0 && digit))) return false;
  }
  return true;
}

// Ends the process, so callers need no error path after it: once a check has passed control, the
// argument is known to be good.
[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

// A raw line feed would end the "# HELP" line early and leave the rest to be read as a line of its
// own. Unlike escapeLabelValue, quotes stay as they are, since help text isn't quoted.
std::string escapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view typeWord(Type type) {
  switch (type) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      buckets_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {
  // is_sorted accepts equal neighbours, so {1, 1, 2} passes it; adjacent_find is what rejects the
  // repeated bound.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
    misuse("histogram bounds must ascend");
}

void Histogram::observe(double value) {
  // Few bounds: a straight scan beats a binary search here.
  size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  // Bounds are inclusive: with the default ones 0.001 stops at i = 1, while 12 runs past them all
  // to i = 14, the extra last bucket. Only this one bucket is raised; snapshot() does the
  // accumulating.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: buckets 2, 3, 1 over two bounds give cumulative {2,
// 5} and count 6.
Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.cumulative.reserve(bounds_.size());
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    if (i < bounds_.size()) s.cumulative.push_back(running);
  }
  s.count = running;
  // Loaded apart from the buckets, so an observation made during the scrape may show in the count
  // and not yet in the sum, or the reverse.
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

void Histogram::Snapshot::add(const Snapshot& other) {
  // A fresh snapshot takes its bucket number from the first one added; without this the loop below
  // would run zero times and only count and sum would grow.
  if (cumulative.empty() && count == 0) cumulative.assign(other.cumulative.size(), 0);
  for (size_t i = 0; i < cumulative.size() && i < other.cumulative.size(); ++i)
    cumulative[i] += other.cumulative[i];
  count += other.count;
  sum += other.sum;
}

namespace {

// The slot of each code below 600 in CodeCounts: its index in kCodes, or
// kCodes.size() for any other.
constexpr size_t kOther = CodeCounts::kCodes.size();
// Built at compile time: 200 maps to slot 0, 504 to 15, and an unlisted code such as 201 to 16. A
// code of 600 or more put into kCodes would index past the table and fail to compile.
constexpr std::array<uint8_t, 600> kCodeSlots = [] {
  std::array<uint8_t, 600> slots{};
  slots.fill(static_cast<uint8_t>(kOther));
  for (size_t i = 0; i < CodeCounts::kCodes.size(); ++i)
    slots[CodeCounts::kCodes[i]] = static_cast<uint8_t>(i);
  return slots;
}();

size_t codeSlot(unsigned code) { return code < kCodeSlots.size() ? kCodeSlots[code] : kOther; }

}  // namespace

void CodeCounts::add(unsigned code) {
  counts_[codeSlot(code)].fetch_add(1, std::memory_order_relaxed);
}

// Unlisted codes share one counter, so count(201) and count(0) return the same figure.
uint64_t CodeCounts::count(unsigned code) const {
  return counts_[codeSlot(code)].load(std::memory_order_relaxed);
}

std::vector<std::pair<unsigned, uint64_t>> CodeCounts::snapshot() const {
  std::vector<std::pair<unsigned, uint64_t>> out;
  out.reserve(counts_.size());
  for (size_t i = 0; i < kCodes.size(); ++i)
    out.emplace_back(kCodes[i], counts_[i].load(std::memory_order_relaxed));
  out.emplace_back(0, counts_[kOther].load(std::memory_order_relaxed));
  return out;
}

// An unescaped quote or line feed would end the value or the sample line early; the backslash is
// escaped too, so that it can't be taken for the start of an escape.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The limit keeps the cast within int64_t, and below it doubles hold whole numbers exactly. So
  // 3.0 gives "3", while 0.5 and 1e15 go on to to_chars.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return std::to_string(static_cast<int64_t>(value));
  }
  char buffer[64];
  // Without a precision, to_chars picks the shortest text that reads back the same, in scientific
  // form where that is shorter: 0.0005 becomes "5e-04".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// `extra` is written after the family's own labels, and `first` spans both, so the comma is right
// even when `labels` is empty. Without any label the braces are left out.
void Samples::line(std::string_view suffix, std::span<const Label> labels, const Label* extra,
                   double value) {
  out_ += name_;
  out_ += suffix;
  if (!labels.empty() || extra != nullptr) {
    out_ += '{';
    bool first = true;
    auto write = [&](const Label& l) {
      if (!first) out_ += ',';
      first = false;
      out_ += l.name;
      out_ += "=\"";
      out_ += escapeLabelValue(l.value);
      out_ += '"';
    };
    for (const Label& l : labels) write(l);
    if (extra != nullptr) write(*extra);
    out_ += '}';
  }
  out_ += ' ';
  out_ += formatValue(value);
  out_ += '\n';
}

void Samples::add(std::span<const Label> labels, double value) { line("", labels, nullptr, value); }

void Samples::histogram(std::span<const Label> labels, const Histogram& h) {
  histogram(labels, h.bounds(), h.snapshot());
}

void Samples::histogram(std::span<const Label> labels, std::span<const double> bounds,
                        const Histogram::Snapshot& s) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Label holds only views, so this string must outlive the line() call that uses `bound`.
    const std::string le = formatValue(bounds[i]);
    const Label bound{"le", le};
    // An empty snapshot (no histogram added into it) has no buckets: all 0.
    const uint64_t n = i < s.cumulative.size() ? s.cumulative[i] : 0;
    line("_bucket", labels, &bound, static_cast<double>(n));
  }
  const Label inf{"le", "+Inf"};
  // Both this sample and _count come from s.count, so they agree within a scrape.
  line("_bucket", labels, &inf, static_cast<double>(s.count));
  line("_sum", labels, nullptr, s.sum);
  line("_count", labels, nullptr, static_cast<double>(s.count));
}

Registry::Family& Registry::family(std::string name, std::string help, Type type) {
  if (!validName(name, true)) misuse("invalid metric name \"" + name + "\"");
  if (type == Type::Counter && !name.ends_with("_total"))
    misuse("counter \"" + name + "\" must end in _total");
  for (const auto& f : families_) {
    if (f->name_ == name) misuse("metric \"" + name + "\" added twice");
  }
  std::unique_lock lock(mtx_);
  // Held by pointer, so the reference returned stays valid when the vector grows. Plain `new` is
  // used because the constructor is private and make_unique couldn't call it.
  families_.push_back(
      std::unique_ptr<Family>(new Family(mtx_, std::move(name), std::move(help), type)));
  return *families_.back();
}

void Registry::Family::add(Collect collect, const void* owner) {
  std::unique_lock lock(guard_);
  collects_.emplace_back(owner, std::move(collect));
}

// The exclusive lock waits for running scrapes to finish, so the owner's functions are no longer
// in use on return. A null owner matches every function added without one.
void Registry::remove(const void* owner) {
  std::unique_lock lock(mtx_);
  for (const auto& f : families_)
    std::erase_if(f->collects_, [owner](const auto& c) { return c.first == owner; });
}

std::string Registry::expose() const {
  std::string out;
  // Held while the collect functions run, so they must not call family(), add() or remove() on
  // this registry, which need the same lock exclusively. Scrapes share it, so one function may run
  // on several threads at once.
  std::shared_lock lock(mtx_);
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name_;
    out += ' ';
    out += escapeHelp(f->help_);
    out += "\n# TYPE ";
    out += f->name_;
    out += ' ';
    out += typeWord(f->type_);
    out += '\n';
    Samples samples(out, f->name_);
    for (const auto& [owner, collect] : f->collects_) collect(samples);
  }
  return out;
}

}  // namespace metrics
