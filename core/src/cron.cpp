#include "core/src/cron.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <span>
#include <vector>

namespace korvan::core {
namespace {

struct FieldSpec {
  std::string_view name;
  unsigned min;
  unsigned max;
  std::span<const std::string_view> names;  // names[i] is value min + i
};

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

const FieldSpec kFields[] = {
    {"seconds", 0, 59, {}},
    {"minutes", 0, 59, {}},
    {"hours", 0, 23, {}},
    {"days of month", 1, 31, {}},
    {"months", 1, 12, kMonthNames},
    {"days of week", 1, 7, kDayNames},
    {"years", CronSchedule::kFirstYear, CronSchedule::kLastYear, {}},
};

Error fail(std::string reason) { return Error::make(std::move(reason)); }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

Result<unsigned> parse_value(std::string_view text, const FieldSpec& f) {
  for (std::size_t i = 0; i < f.names.size(); ++i)
    if (iequals(text, f.names[i])) return static_cast<unsigned>(f.min + i);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return fail("invalid value '" + std::string(text) + "' in field '" + std::string(f.name) + "'");
  if (v < f.min || v > f.max)
    return fail("value " + std::string(text) + " out of range " + std::to_string(f.min) + "-" +
                std::to_string(f.max) + " in field '" + std::string(f.name) + "'");
  return v;
}

// Sets every value the field admits in `bits` (indexed by value - offset).
template <std::size_t N>
Status parse_field(std::string_view text, const FieldSpec& f, unsigned offset, std::bitset<N>& bits,
                   bool allow_question) {
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty()) return fail("empty list item in field '" + std::string(f.name) + "'");
    unsigned lo = f.min, hi = f.max, step = 1;
    std::string_view range = part;
    if (auto slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      std::string_view st = part.substr(slash + 1);
      auto [p, ec] = std::from_chars(st.data(), st.data() + st.size(), step);
      if (st.empty() || ec != std::errc() || p != st.data() + st.size())
        return fail("invalid step '" + std::string(st) + "' in field '" + std::string(f.name) + "'");
      if (step == 0) return fail("invalid step 0 in field '" + std::string(f.name) + "'");
    }
    if (range == "*" || (allow_question && range == "?")) {
      // whole range
    } else if (auto dash = range.find('-'); dash != std::string_view::npos) {
      lo = KORVAN_TRY(parse_value(range.substr(0, dash), f));
      hi = KORVAN_TRY(parse_value(range.substr(dash + 1), f));
      if (lo > hi)
        return fail("range " + std::string(range) + " is reversed in field '" + std::string(f.name) + "'");
    } else {
      lo = KORVAN_TRY(parse_value(range, f));
      // "a/n" runs from a to the end of the field's range.
      if (part.find('/') == std::string_view::npos) hi = lo;
    }
    for (unsigned v = lo; v <= hi; v += step) {
      bits.set(v - offset);
      if (hi - v < step) break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

}  // namespace

Result<CronSchedule> CronSchedule::parse(std::string_view expression) {
  CronSchedule s;
  s.expression_ = std::string(expression);
  std::string_view text = expression;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return fail("empty expression");

  if (text.front() == '@') {
    static constexpr std::pair<std::string_view, std::string_view> kShorthands[] = {
        {"@yearly", "0 0 0 1 1 * *"},   {"@annually", "0 0 0 1 1 * *"}, {"@monthly", "0 0 0 1 * * *"},
        {"@weekly", "0 0 0 * * 1 *"},   {"@daily", "0 0 0 * * * *"},    {"@midnight", "0 0 0 * * * *"},
        {"@hourly", "0 0 * * * * *"},
    };
    for (const auto& [name, expansion] : kShorthands) {
      if (text == name) {
        auto r = parse(expansion);
        if (!r) return r;
        r->expression_ = s.expression_;
        return r;
      }
    }
    return fail("unknown shorthand '" + std::string(text) + "'");
  }

  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6 && fields.size() != 7)
    return fail("expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found " +
                std::to_string(fields.size()));

  KORVAN_TRY(parse_field(fields[0], kFields[0], 0, s.seconds_, false));
  KORVAN_TRY(parse_field(fields[1], kFields[1], 0, s.minutes_, false));
  KORVAN_TRY(parse_field(fields[2], kFields[2], 0, s.hours_, false));
  KORVAN_TRY(parse_field(fields[3], kFields[3], 0, s.days_of_month_, true));
  KORVAN_TRY(parse_field(fields[4], kFields[4], 0, s.months_, false));
  KORVAN_TRY(parse_field(fields[5], kFields[5], 0, s.days_of_week_, true));
  if (fields.size() == 7) {
    KORVAN_TRY(parse_field(fields[6], kFields[6], kFirstYear, s.years_, false));
  } else {
    s.years_.set();
  }
  return s;
}

bool CronSchedule::matches_day(int year, unsigned month, unsigned day) const {
  if (!days_of_month_.test(day)) return false;
  // 1970-01-01 was a Thursday, weekday 5 when Sunday is 1.
  const long days = days_from_civil(year, month, day);
  const long dow = ((days % 7) + 7 + 4) % 7 + 1;
  return days_of_week_.test(static_cast<std::size_t>(dow));
}

std::optional<CronSchedule::TimePoint> CronSchedule::next_after(TimePoint after) const {
  using namespace std::chrono;
  const TimePoint start = after + seconds(1);
  const auto start_day = floor<days>(start);
  const year_month_day ymd{start_day};
  const hh_mm_ss<seconds> tod{start - start_day};
  const int y0 = static_cast<int>(ymd.year());
  if (y0 > kLastYear) return std::nullopt;
  const unsigned m0 = static_cast<unsigned>(ymd.month()), d0 = static_cast<unsigned>(ymd.day());
  const unsigned h0 = static_cast<unsigned>(tod.hours().count());
  const unsigned mi0 = static_cast<unsigned>(tod.minutes().count());
  const unsigned s0 = static_cast<unsigned>(tod.seconds().count());

  // Each loop starts at the start time's component while every larger
  // component still equals the start's, and at the field's minimum otherwise.
  for (int y = std::max(y0, kFirstYear); y <= kLastYear; ++y) {
    if (!years_.test(static_cast<std::size_t>(y - kFirstYear))) continue;
    const bool same_y = y == y0;
    for (unsigned m = same_y ? m0 : 1; m <= 12; ++m) {
      if (!months_.test(m)) continue;
      const bool same_m = same_y && m == m0;
      for (unsigned d = same_m ? d0 : 1; d <= days_in_month(y, m); ++d) {
        if (!matches_day(y, m, d)) continue;
        const bool same_d = same_m && d == d0;
        for (unsigned h = same_d ? h0 : 0; h < 24; ++h) {
          if (!hours_.test(h)) continue;
          const bool same_h = same_d && h == h0;
          for (unsigned mi = same_h ? mi0 : 0; mi < 60; ++mi) {
            if (!minutes_.test(mi)) continue;
            const bool same_mi = same_h && mi == mi0;
            for (unsigned s = same_mi ? s0 : 0; s < 60; ++s) {
              if (!seconds_.test(s)) continue;
              const sys_days date{year{y} / month{m} / day{d}};
              return TimePoint{date + hours(h) + minutes(mi) + seconds(s)};
            }
          }
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace korvan::core
