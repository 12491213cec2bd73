/*
 * Checks the reading and writing of duration texts with tables that pair a text with a Duration or
 * with an exact error message. The last test joins the two directions: it writes a value, reads
 * the text back and expects the same value.
 */
#include "wrenbox_core/duration_text.h"

#include <gtest/gtest.h>

namespace wrenbox_core {
namespace {

// The nanoseconds are added to the whole seconds, so seconds(1, 500'000'000) is 1.5 seconds.
constexpr Duration seconds(uint64_t s, uint32_t nanos = 0) { return Duration{s, nanos}; }

TEST(DurationTextTest, ReadsAcceptedTexts) {
  struct Case {
    std::string text;
    Duration expected;
  };
  // Parts are added up and a unit may come more than once: 7us, 7µs and 7usec make 21000 ns. Case
  // matters, as "1M" is a month and "10m" is minutes. A month counts as 2630016 seconds (30.44
  // days) and a year as 31557600 (365.25 days).
  const Case cases[] = {
      {"0", seconds(0)},
      {"10m", seconds(600)},
      {"1h 30m", seconds(5400)},
      {"1h30m", seconds(5400)},
      {"90 min", seconds(5400)},
      {"1.5h", seconds(5400)},
      {"  5m", seconds(300)},
      {"1day", seconds(86400)},
      {"2days", seconds(172800)},
      {"1s 500ms", seconds(1, 500'000'000)},
      {"1.5s", seconds(1, 500'000'000)},
      {"3ns", seconds(0, 3)},
      {"7us 7\u00b5s 7usec", seconds(0, 21'000)},
      {"2nanos 2nsec", seconds(0, 4)},
      {"1millis 1msec", seconds(0, 2'000'000)},
      {"1seconds 1second 1secs 1sec", seconds(4)},
      {"1minutes 1minute 1mins", seconds(180)},
      {"1hours 1hour 1hrs 1hr", seconds(4 * 3600)},
      {"1days 1d", seconds(2 * 86400)},
      {"1weeks 1week 1wks 1wk 1w", seconds(5 * 604800)},
      {"1months 1month 1M", seconds(3 * 2630016)},
      {"1years 1year 1yrs 1yr 1y", seconds(5 * 31557600)},
      {"0.5m", seconds(30)},
      {"0.25d", seconds(21600)},
      {"1.000h", seconds(3600)},
      {"0s", seconds(0)},
      {"18446744073709551615s", seconds(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duration_text(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(parsed->seconds, c.expected.seconds) << c.text;
    EXPECT_EQ(parsed->nanos, c.expected.nanos) << c.text;
  }
}

TEST(DurationTextTest, RejectsBadTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A blank ends a number, so in "1 2s" the 1 has no unit. The overflow cases cover a number that
  // is too large, a sum of two parts that each fit, and a product with the unit's length.
  const Case cases[] = {
      {"", "duration text is empty"},
      {"   ", "duration text is empty"},
      {"90", "number `90` in duration text has no unit"},
      {"1 2s", "number `1` in duration text has no unit"},
      {"m5", "duration text must begin with a digit, found `m`"},
      {"-5m", "duration text must begin with a digit, found `-`"},
      {"5 fortnights", "unknown time unit `fortnights`"},
      {"5MS", "unknown time unit `MS`"},
      {"5m!", "unexpected character `!` in duration text"},
      {"5m, 3s", "unexpected character `,` in duration text"},
      {"1.5ns", "fraction .5 of `ns` is too fine"},
      {"1.0ns", "fraction .0 of `ns` is too fine"},
      {"0.0000000001s", "fraction .0000000001 of `s` is too fine"},
      {"1.00001h", "fraction .00001 of `h` is too fine"},
      {"1.s", "a decimal point in duration text must be followed by digits"},
      {"18446744073709551616s", "duration text overflows"},
      {"18446744073709551615s 1s", "duration text overflows"},
      {"600000000000y", "duration text overflows"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_duration_text(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(DurationTextTest, WritesLargestUnitFirst) {
  struct Case {
    Duration duration;
    std::string text;
  };
  // Units that come to zero are left out, except that a zero duration is "0s". Years, months and
  // days take a plural s above one; the short units do not change. 3661 seconds is 3600 + 60 + 1,
  // hence "1h 1m 1s".
  const Case cases[] = {
      {seconds(0), "0s"},
      {seconds(300), "5m"},
      {seconds(90), "1m 30s"},
      {seconds(3600), "1h"},
      {seconds(3661), "1h 1m 1s"},
      {seconds(86400), "1day"},
      {seconds(172800), "2days"},
      {seconds(1, 500'000'000), "1s 500ms"},
      {seconds(0, 1'002'003), "1ms 2us 3ns"},
      {seconds(31557600 + 2630016 + 86400), "1year 1month 1day"},
      {seconds(2 * 31557600 + 2 * 2630016), "2years 2months"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration_text(c.duration), c.text);
}

TEST(DurationTextTest, WrittenTextReadsBack) {
  // 86399 s and 999999999 ns is one nanosecond short of a day, which fills each unit from hours
  // down. UINT64_MAX with the same nanoseconds is the largest value, and its parts must add up
  // again without an overflow.
  for (Duration d : {seconds(1), seconds(86400), seconds(86399, 999'999'999), seconds(UINT64_MAX, 999'999'999),
                     seconds(123456789, 1)}) {
    auto parsed = parse_duration_text(format_duration_text(d));
    ASSERT_TRUE(parsed) << format_duration_text(d);
    EXPECT_EQ(*parsed, d) << format_duration_text(d);
  }
}

}  // namespace
}  // namespace wrenbox_core
