/*
 * Checks RFC 3339 formatting and parsing, and the whole-second duration text, against fixed case
 * tables. Each loop wraps its checks in SCOPED_TRACE, so a failure names the case. The formatting
 * test also parses every nano-form string back and expects the exact original time, so it checks
 * that formatting and parsing are inverses. The reject table covers layout, letter case, offset,
 * fraction, calendar and range faults, and each must yield nullopt.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zarn {
namespace {

using std::chrono::nanoseconds;

// Combines Unix seconds and a nanosecond part. For example, at(-1, 250'000'000) is -750'000'000
// ns, which is 0.75 s before the epoch and formats as 23:59:59.25 on the last day of 1969.
WallTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return WallTime{nanoseconds{unixSeconds * 1'000'000'000 + nanos}};
}

TEST(TimeTest, FormatRfc3339) {
  struct Case {
    WallTime t;
    const char* seconds;
    const char* nano;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1797312387), "2026-12-15T05:26:27Z", "2026-12-15T05:26:27Z"},
      {at(1797312387, 500'000'000), "2026-12-15T05:26:27Z", "2026-12-15T05:26:27.5Z"},
      {at(1797312387, 120'000), "2026-12-15T05:26:27Z", "2026-12-15T05:26:27.00012Z"},
      {at(1797312387, 999'999'999), "2026-12-15T05:26:27Z", "2026-12-15T05:26:27.999999999Z"},
      {at(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      // Before the epoch the second is floored, not truncated toward zero.
      {at(-1, 250'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(formatRfc3339(c.t), c.seconds);
    EXPECT_EQ(formatRfc3339Nano(c.t), c.nano);
    // ASSERT_TRUE ends the test on failure, so the dereference on the next line never meets an
    // empty optional.
    ASSERT_TRUE(parseRfc3339(c.nano).has_value());
    EXPECT_EQ(*parseRfc3339(c.nano), c.t);
  }
}

TEST(TimeTest, ParseAcceptsOffsetsAndFractions) {
  struct Case {
    const char* text;
    WallTime want;
  };
  // The offset is subtracted: 23:56:27 at -05:30 becomes 05:26:27 UTC on the next day. +23:59 is
  // the largest offset accepted. A +01:00 time at the epoch gives -3600, a time before the epoch.
  const Case cases[] = {
      {"2026-12-15T05:26:27Z", at(1797312387)},
      {"2026-12-15T06:26:27+01:00", at(1797312387)},
      {"2026-12-14T23:56:27-05:30", at(1797312387)},
      {"2026-12-15T05:26:27-00:00", at(1797312387)},
      {"2026-12-15T05:26:27.1Z", at(1797312387, 100'000'000)},
      {"2026-12-15T05:26:27.000000001Z", at(1797312387, 1)},
      {"2026-12-15T05:26:27.123456789+00:00", at(1797312387, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"2026-12-15T23:59:59+23:59", at(1797379199 - (23 * 3600 + 59 * 60))},
      {"1970-01-01T00:00:00+01:00", at(-3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseRfc3339(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

// The last two entries pass every field check, but only the overflow guard stops them, since the
// 64-bit nanosecond count spans roughly the years 1677 to 2262.
TEST(TimeTest, ParseRejects) {
  const char* rejects[] = {
      "",
      "2026-12-15",
      "2026-12-15T05:26:27",              // no zone
      "2026-12-15t05:26:27Z",             // lower-case t
      "2026-12-15T05:26:27z",             // lower-case z
      "2026-12-15 05:26:27Z",             // space for T
      "2026-12-15T05:26:27+0100",         // offset without colon
      "2026-12-15T05:26:27+01",           // offset without minutes
      "2026-12-15T05:26:27+24:00",        // offset hour
      "2026-12-15T05:26:27+01:60",        // offset minute
      "2026-12-15T05:26:27.Z",            // empty fraction
      "2026-12-15T05:26:27,5Z",           // comma fraction
      "2026-12-15T05:26:27.1234567891Z",  // finer than nanoseconds
      "2026-00-15T05:26:27Z",
      "2026-13-15T05:26:27Z",
      "2026-12-00T05:26:27Z",
      "2026-12-32T05:26:27Z",
      "2026-04-31T05:26:27Z",
      "2026-02-29T05:26:27Z",  // not a leap year
      "1900-02-29T05:26:27Z",  // century rule
      "2026-12-15T24:00:00Z",
      "2026-12-15T05:60:27Z",
      "2026-12-15T05:26:60Z",  // leap second refused
      "2026-1-15T05:26:27Z",
      "+2026-12-15T05:26:27Z",
      "2026-12-15T05:26:27Z ",
      " 2026-12-15T05:26:27Z",
      "2026-12-15T05:26:2aZ",
      "2026-12-15T-5:26:27Z",
      "3000-01-01T00:00:00Z",  // beyond what a 64-bit nanosecond count holds
      "1600-01-01T00:00:00Z",
  };
  for (const char* r : rejects) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(parseRfc3339(r).has_value());
  }
}

TEST(TimeTest, FormatSecondsTruncatesTowardZero) {
  using namespace std::chrono_literals;
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // -1ns prints "0s" rather than "-0s", because truncation toward zero gives the integer 0. 2min
  // prints "120s", because larger units are not used.
  const Case cases[] = {
      {0ns, "0s"},    {1s, "1s"},       {30s, "30s"},   {1999ms, "1s"}, {999ms, "0s"},
      {2min, "120s"}, {-1500ms, "-1s"}, {-30s, "-30s"}, {-1ns, "0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatSeconds(c.d), c.want);
  }
}

}  // namespace
}  // namespace zarn
