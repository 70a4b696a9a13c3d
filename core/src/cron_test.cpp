#include "core/src/cron.hpp"

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

using namespace std::chrono;

CronSchedule::TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

TEST(CronSchedule, NextRuns) {
  struct Case {
    std::string expr;
    CronSchedule::TimePoint after;
    std::optional<CronSchedule::TimePoint> next;
  };
  const Case cases[] = {
      {"0 0 * * * *", at(2024, 5, 1, 10, 30), at(2024, 5, 1, 11)},
      {"0 0 * * * *", at(2024, 5, 1, 11), at(2024, 5, 1, 12)},  // strictly after
      {"*/15 * * * * *", at(2024, 5, 1, 0, 0, 7), at(2024, 5, 1, 0, 0, 15)},
      {"0 30 9 * * MON-FRI", at(2024, 5, 4, 12), at(2024, 5, 6, 9, 30)},  // Saturday -> Monday
      {"0 0 0 29 2 *", at(2023, 3, 1), at(2024, 2, 29)},
      {"0 0 12 1 JAN * 2030", at(2024, 1, 1), at(2030, 1, 1, 12)},
      {"0 0 0 1 1 * 2020", at(2024, 1, 1), std::nullopt},
      {"0 0 0 30 2 *", at(2024, 1, 1), std::nullopt},  // never matches, and the search ends
      {"0 0 0 31 * 2", at(2024, 1, 1), at(2025, 3, 31)},  // both day fields must match: a Monday the 31st
      {"@hourly", at(2024, 5, 1, 10, 0, 1), at(2024, 5, 1, 11)},
      {"@daily", at(2024, 12, 31, 23, 59, 59), at(2025, 1, 1)},
      {"@weekly", at(2024, 5, 1), at(2024, 5, 5)},  // Sundays
      {"@monthly", at(2024, 5, 1), at(2024, 6, 1)},
      {"@yearly", at(2024, 5, 1), at(2025, 1, 1)},
      {"5-10/5 0 0 * * *", at(2024, 5, 1, 0, 0, 5), at(2024, 5, 1, 0, 0, 10)},
      {"7/20 0 0 * * *", at(2024, 5, 1, 0, 0, 30), at(2024, 5, 1, 0, 0, 47)},
      {"0 0 0 ? * sun", at(2024, 5, 1), at(2024, 5, 5)},
      {"1,3 0 0 1 1 * 2099", at(2099, 1, 1, 0, 0, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = CronSchedule::parse(c.expr);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->next_after(c.after), c.next);
    EXPECT_EQ(s->expression(), c.expr);
  }
}

TEST(CronSchedule, Refusals) {
  struct Case {
    std::string expr;
    std::string reason;
  };
  const Case cases[] = {
      {"", "empty expression"},
      {"* * * * *", "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found 5"},
      {"* * * * * * * *", "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found 8"},
      {"*/0 * * * * *", "invalid step 0 in field 'seconds'"},
      {"60 * * * * *", "value 60 out of range 0-59 in field 'seconds'"},
      {"0 0 24 * * *", "value 24 out of range 0-23 in field 'hours'"},
      {"0 0 0 0 * *", "value 0 out of range 1-31 in field 'days of month'"},
      {"0 0 0 * 13 *", "value 13 out of range 1-12 in field 'months'"},
      {"0 0 0 * * 8", "value 8 out of range 1-7 in field 'days of week'"},
      {"0 0 0 * * * 2100", "value 2100 out of range 1970-2099 in field 'years'"},
      {"0 0 0 * FOO *", "invalid value 'FOO' in field 'months'"},
      {"0 0 5-1 * * *", "range 5-1 is reversed in field 'hours'"},
      {"0 0 1,,2 * * *", "empty list item in field 'hours'"},
      {"0 ? * * * *", "invalid value '?' in field 'minutes'"},
      {"0 */x * * * *", "invalid step 'x' in field 'minutes'"},
      {"@sometimes", "unknown shorthand '@sometimes'"},
      {"-1 * * * * *", "invalid value '' in field 'seconds'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto s = CronSchedule::parse(c.expr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), c.reason);
  }
}

}  // namespace
}  // namespace korvan::core
