#include "core/src/duration.hpp"

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

TEST(ParseDuration, AcceptsTheWrittenForms) {
  struct Case {
    std::string text;
    std::uint64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"30s", 30, 0},
      {"5m", 300, 0},
      {"1h 30m", 5400, 0},
      {"1h30m", 5400, 0},
      {"1.5h", 5400, 0},
      {"2 days", 172800, 0},
      {"0", 0, 0},
      {"  10ms  ", 0, 10'000'000},
      {"1M", 2'630'016, 0},
      {"1m", 60, 0},
      {"1y", 31'557'600, 0},
      {"2w", 1'209'600, 0},
      {"1.5s", 1, 500'000'000},
      {"250ms", 0, 250'000'000},
      {"3\xC2\xB5s", 0, 3000},
      {"7nanos 1usec", 0, 1007},
      {"1s 1500ms", 2, 500'000'000},
      {"0.000000001s", 0, 1},
      // Trailing zeros of a fraction change nothing, however many.
      {"1.000000000000000000000000s", 1, 0},
      {"0.5us", 0, 500},
      {"1.5us 0.25ms", 0, 251'500},
      {"0.000001ms", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->secs, c.secs);
    EXPECT_EQ(d->nanos, c.nanos);
  }
}

TEST(ParseDuration, RefusesWithAReason) {
  const std::string kNotRepresentable =
      "number is too large or cannot be represented without a lack of precision (values below 1ns are not "
      "supported)";
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"30", "time unit needed, for example 30sec or 30ms"},
      {"5x", "unknown time unit \"x\", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, weeks, "
             "months, years (and few variations)"},
      {"five minutes", "expected number at 0"},
      {"1.5.5h", "invalid character at 3"},
      {"1h-5m", "invalid character at 2"},
      {"1.h", "invalid character at 1"},
      {"-5s", "expected number at 0"},
      {"30 S", "unknown time unit \"S\", supported units: ns, us/\u00b5s, ms, sec, min, hours, days, "
               "weeks, months, years (and few variations)"},
      // 600e9 years is past 2^64 seconds: refused, never wrapped.
      {"600000000000y", kNotRepresentable},
      {"99999999999999999999s", kNotRepresentable},
      {"18446744073709551615s 1s", kNotRepresentable},
      // Finer than a nanosecond: refused, never cut off.
      {"1.5ns", kNotRepresentable},
      {"0.0000000001s", kNotRepresentable},
      {"1.0000000000000000000001s", kNotRepresentable},
      {"1s 0.00000000001ms", kNotRepresentable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parse_duration(c.text);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.reason);
  }
}

TEST(FormatDuration, HumanAndDebugForms) {
  struct Case {
    Duration d;
    std::string human;
    std::string debug;
  };
  const Case cases[] = {
      {Duration::from_secs(30), "30s", "30s"},
      {Duration::from_secs(300), "5m", "300s"},
      {Duration::from_secs(90), "1m 30s", "90s"},
      {Duration::from_secs(3600), "1h", "3600s"},
      {Duration::from_millis(1500), "1s 500ms", "1.5s"},
      {Duration::from_secs(86400), "1day", "86400s"},
      {Duration::from_secs(172800), "2days", "172800s"},
      {Duration{}, "0s", "0ns"},
      {Duration::from_millis(250), "250ms", "250ms"},
      {Duration::from_nanos(1500), "1us 500ns", "1.5\xC2\xB5s"},
      {Duration::from_secs(31'557'600 + 2'630'016 * 2), "1year 2months", "36817632s"},
      {Duration{1, 1}, "1s 1ns", "1.000000001s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.human);
    EXPECT_EQ(format_duration(c.d), c.human);
    EXPECT_EQ(debug_duration(c.d), c.debug);
    // The human form reads back to the same value.
    auto back = parse_duration(format_duration(c.d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.d);
  }
}

TEST(Duration, ChronoConversionSaturates) {
  EXPECT_EQ(Duration::from_secs(2).to_chrono(), std::chrono::seconds(2));
  Duration huge{~std::uint64_t{0}, 999'999'999};
  EXPECT_EQ(huge.to_chrono().count(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Duration::from_chrono(std::chrono::nanoseconds(-5)), Duration{});
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(1500)), Duration::from_millis(1500));
}

}  // namespace
}  // namespace korvan::core
