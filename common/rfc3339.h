// Times written as RFC 3339 text: reading a room's closing time, and writing a
// time in UTC for the JSON answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rfc3339 {

// The whole seconds since the Unix epoch of an RFC 3339 date-time
// ("2027-01-15T20:00:00Z", "2027-01-15T21:00:00.250+01:00"): a full date,
// "T", hours, minutes and seconds, an optional fraction (dropped, never
// rounded), then "Z" or a numeric offset "+HH:MM" / "-HH:MM". "t" and "z" may
// be lower case. A second of 60 (a leap second) counts as the next minute's
// first. None for any other text: a missing part, seconds or offset, a date
// that does not exist (2027-02-29), a field out of range, a year outside
// 0001-9999 after the offset is applied, anything after the offset.
std::optional<int64_t> parse(std::string_view text);

// `seconds` since the Unix epoch in UTC as "YYYY-MM-DDTHH:MM:SSZ". Years
// outside 0000-9999 are written with the digits they take.
std::string formatUtc(int64_t seconds);

}  // namespace rfc3339
