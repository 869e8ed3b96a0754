// RFC 3339 date-times (section 5.6), read and written with the civil calendar
// of <chrono>.
#include "common/rfc3339.h"

#include <chrono>

#include <fmt/format.h>

namespace rfc3339 {
namespace {

using namespace std::chrono;

// Reads exactly `width` ASCII digits at `at` into `out` and moves past them.
bool digits(std::string_view text, size_t& at, size_t width, int& out) {
  if (at + width > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // Only success moves `at`; on failure `out` may hold part of the number, so callers must not use
  // it.
  at += width;
  return true;
}

bool literal(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// "T" or "t" (and likewise "Z" or "z").
bool letter(std::string_view text, size_t& at, char upper) {
  if (at >= text.size() || (text[at] != upper && text[at] != upper + ('a' - 'A'))) return false;
  ++at;
  return true;
}

// Both bounds are inclusive and keep years to the four digits that the format has room for.
constexpr int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z

}  // namespace

std::optional<int64_t> parse(std::string_view text) {
  size_t at = 0;
  int y, mo, d, h, mi, s;
  // The chain stops at the first mismatch, so past it all six numbers are set.
  if (!digits(text, at, 4, y) || !literal(text, at, '-') || !digits(text, at, 2, mo) ||
      !literal(text, at, '-') || !digits(text, at, 2, d) || !letter(text, at, 'T') ||
      !digits(text, at, 2, h) || !literal(text, at, ':') || !digits(text, at, 2, mi) ||
      !literal(text, at, ':') || !digits(text, at, 2, s)) {
    return std::nullopt;
  }
  if (at < text.size() && text[at] == '.') {
    // The fraction needs at least one digit and is dropped, not rounded: 12:00:00.9Z reads as
    // 12:00:00.
    const size_t first = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  int offset = 0;  // seconds east of UTC
  if (!letter(text, at, 'Z')) {
    if (at >= text.size() || (text[at] != '+' && text[at] != '-')) return std::nullopt;
    const int sign = text[at++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, at, 2, oh) || !literal(text, at, ':') || !digits(text, at, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // +02:30 gives 9000. Local time is ahead east of UTC, so the offset is subtracted below, and
    // 12:00:00+02:30 becomes 09:30:00Z.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (at != text.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)),
                            day(static_cast<unsigned>(d))};
  // Years in <chrono> include 0, so it is refused apart; ok() refuses days such as 30 February.
  // Second 60, a leap second, is taken in any minute and counts as the first second of the next.
  if (y == 0 || !date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const int64_t local =
      sys_days(date).time_since_epoch().count() * int64_t{86400} + h * 3600 + mi * 60 + s;
  const int64_t utc = local - offset;
  // Checked after the offset, which can carry a date over the edge: 0001-01-01T00:00:00+01:00
  // falls in year 0.
  if (utc < kFirstSecond || utc > kLastSecond) return std::nullopt;
  return utc;
}

std::string formatUtc(int64_t seconds) {
  const sys_seconds t{std::chrono::seconds(seconds)};
  // floor rounds down also before 1970: -1 gives the day before and 23:59:59, where truncation
  // would give a negative time of day.
  const sys_days days = floor<std::chrono::days>(t);
  const year_month_day date{days};
  const hh_mm_ss time{t - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

}  // namespace rfc3339
