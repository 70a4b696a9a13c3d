#pragma once
// Cron expressions with seconds, as cron services of a deployment spec write
// them: six or seven fields separated by white space
//
//   seconds minutes hours day-of-month month day-of-week [year]
//
// or one of the shorthands @yearly, @annually, @monthly, @weekly, @daily,
// @midnight, @hourly. Each field is "*", "?" (day fields), a value, a range
// "a-b", a step "*/n", "a/n" or "a-b/n", or a comma-separated list of those.
// Months take JAN..DEC and days of week SUN..SAT (any case); days of week are
// numbered 1 (Sunday) to 7 (Saturday); years run from 1970 to 2099. A day must
// match both the day-of-month and the day-of-week field. All times are UTC.

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::core {

class CronSchedule {
 public:
  using TimePoint = std::chrono::sys_seconds;

  // The schedule, or an error whose message is the reason alone, such as
  // "invalid step 0 in field 'seconds'".
  static Result<CronSchedule> parse(std::string_view expression);

  const std::string& expression() const { return expression_; }

  // The first whole second strictly after `after` at which the schedule
  // matches, or nothing when it never matches again (an impossible date such
  // as the 30th of February, or a year list that has passed). Bounded: never
  // searches past the last supported year.
  std::optional<TimePoint> next_after(TimePoint after) const;

  static constexpr int kFirstYear = 1970;
  static constexpr int kLastYear = 2099;

 private:
  CronSchedule() = default;
  bool matches_day(int year, unsigned month, unsigned day) const;

  std::string expression_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // 1..31
  std::bitset<13> months_;         // 1..12
  std::bitset<8> days_of_week_;    // 1 (Sunday) .. 7
  std::bitset<kLastYear - kFirstYear + 1> years_;
};

}  // namespace korvan::core
