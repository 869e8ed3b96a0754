// Tests of reading and writing RFC 3339 times.
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace {

// The two tests pin parse and formatUtc to fixed pairs of text and epoch seconds, then feed the
// output of one into the other. Each row of the table pairs an input with the exact result parse
// must give, so a new case needs only a new row.
struct ParseCase {
  const char* text;
  // nullopt means parse must refuse the text. It differs from 0 and -1, which are valid times at
  // and just before the epoch.
  std::optional<int64_t> seconds;
};

TEST(Rfc3339Test, ReadsDateTimesWithAnOffsetAndRefusesEverythingElse) {
  // The first six rows name one instant: 21:00 less 1 h and 15:30 plus 4 h 30 min are both 20:00
  // UTC.
  const ParseCase cases[] = {
      {"2027-01-15T20:00:00Z", 1800043200},
      {"2027-01-15t20:00:00z", 1800043200},
      {"2027-01-15T21:00:00+01:00", 1800043200},
      {"2027-01-15T15:30:00-04:30", 1800043200},
      {"2027-01-15T20:00:00.999Z", 1800043200},  // the fraction is dropped, not rounded
      {"2027-01-15T20:00:00.5+00:00", 1800043200},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59Z", -1},
      {"2028-02-29T00:00:00Z", 1835395200},  // a leap day
      {"2016-12-31T23:59:60Z", 1483228800},  // a leap second: the next minute's first
      {"9999-12-31T23:59:59Z", 253402300799},
      {"0001-01-01T00:00:00Z", -62135596800},
      // Not RFC 3339 date-times with seconds and an offset.
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2027-01-15", std::nullopt},
      {"2027-01-15T20:00Z", std::nullopt},
      {"2027-01-15T20:00:00", std::nullopt},
      {"2027-01-15 20:00:00Z", std::nullopt},
      {"2027-01-15T20:00:00.Z", std::nullopt},
      {"2027-01-15T20:00:00+0100", std::nullopt},
      {"2027-01-15T20:00:00+01", std::nullopt},
      {"2027-01-15T20:00:00+24:00", std::nullopt},
      {"2027-01-15T20:00:00+01:60", std::nullopt},
      {"2027-01-15T20:00:00Z ", std::nullopt},
      {" 2027-01-15T20:00:00Z", std::nullopt},
      {"2027-1-15T20:00:00Z", std::nullopt},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-00-01T00:00:00Z", std::nullopt},
      {"2027-04-31T00:00:00Z", std::nullopt},
      {"2027-01-15T24:00:00Z", std::nullopt},
      {"2027-01-15T20:60:00Z", std::nullopt},
      {"2027-01-15T20:00:61Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"0001-01-01T00:00:00+00:01", std::nullopt},  // before year 1 in UTC
      {"9999-12-31T23:59:59-00:01", std::nullopt},  // past year 9999 in UTC
      {"+2027-01-15T20:00:00Z", std::nullopt},
      {"2027-01-15T20:00:00\xef\xbc\xba", std::nullopt},  // a full-width Z
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(rfc3339::parse(c.text), c.seconds) << c.text;
}

TEST(Rfc3339Test, WritesUtcWithSecondsAndZ) {
  EXPECT_EQ(rfc3339::formatUtc(1800043200), "2027-01-15T20:00:00Z");
  EXPECT_EQ(rfc3339::formatUtc(0), "1970-01-01T00:00:00Z");
  // Times before the epoch need the day rounded down: -1 is second 86399 of day -1, not a negative
  // time on day 0.
  EXPECT_EQ(rfc3339::formatUtc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339::formatUtc(253402300799), "9999-12-31T23:59:59Z");
  // In order: the earliest time parse accepts (0001-01-01), then the leap days 2000-02-29, in a
  // century year divisible by 400, and 2028-02-29.
  for (int64_t t : {int64_t{-62135596800}, int64_t{951782400}, int64_t{1835395200}})
    EXPECT_EQ(rfc3339::parse(rfc3339::formatUtc(t)), t);
}

}  // namespace
