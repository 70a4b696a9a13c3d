#include "core/src/duration.hpp"

#include <limits>

namespace korvan::core {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

struct Unit {
  std::string_view names[5];
  std::uint64_t secs;   // length of one unit: whole seconds
  std::uint64_t nanos;  // ... and nanoseconds (only for units below a second)
};

// Months and years are the averages 30.44 and 365.25 days.
constexpr Unit kUnits[] = {
    {{"ns", "nsec", "nanos"}, 0, 1},
    {{"us", "\xC2\xB5s", "usec"}, 0, 1'000},
    {{"ms", "msec", "millis"}, 0, 1'000'000},
    {{"s", "sec", "secs", "second", "seconds"}, 1, 0},
    {{"m", "min", "mins", "minute", "minutes"}, 60, 0},
    {{"h", "hr", "hrs", "hour", "hours"}, 3600, 0},
    {{"d", "day", "days"}, 86400, 0},
    {{"w", "wk", "wks", "week", "weeks"}, 604800, 0},
    {{"M", "month", "months"}, 2'630'016, 0},
    {{"y", "yr", "yrs", "year", "years"}, 31'557'600, 0},
};

const Unit* find_unit(std::string_view name) {
  for (const auto& u : kUnits)
    for (auto n : u.names)
      if (!n.empty() && n == name) return &u;
  return nullptr;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_micro_at(std::string_view s, std::size_t i) {
  return i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC2 &&
         static_cast<unsigned char>(s[i + 1]) == 0xB5;
}

Error fail(std::string reason) { return Error::make(std::move(reason)); }

// A total past the largest duration, and a term that does not come to a
// whole number of nanoseconds (which would otherwise be cut off unseen).
constexpr std::string_view kNotRepresentable =
    "number is too large or cannot be represented without a lack of precision (values below 1ns are not supported)";

using u128 = unsigned __int128;

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  return from_nanos(static_cast<std::uint64_t>(d.count()));
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  u128 total = static_cast<u128>(secs) * kNanosPerSec + nanos;
  if (total > static_cast<u128>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::chrono::milliseconds Duration::to_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to_chrono());
}

Result<Duration> parse_duration(std::string_view s) {
  // "0" alone is the one unit-less form.
  if (s == "0") return Duration{};
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_space = [&] {
    while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
  };
  skip_space();
  if (i == n) return fail("value was empty");
  u128 total = 0;  // nanoseconds
  const u128 kLimit = static_cast<u128>(std::numeric_limits<std::uint64_t>::max()) * kNanosPerSec +
                      (kNanosPerSec - 1);
  while (i < n) {
    // A number: digits, then an optional fraction.
    if (!is_digit(static_cast<unsigned char>(s[i]))) return fail("expected number at " + std::to_string(i));
    std::uint64_t whole = 0;
    while (i < n && is_digit(static_cast<unsigned char>(s[i]))) {
      unsigned d = static_cast<unsigned>(s[i] - '0');
      if (whole > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail(std::string(kNotRepresentable));
      whole = whole * 10 + d;
      ++i;
    }
    // The fraction's digits without its trailing zeros, which change nothing.
    std::string_view frac_digits;
    if (i < n && s[i] == '.') {
      ++i;
      if (i == n || !is_digit(static_cast<unsigned char>(s[i]))) return fail("invalid character at " + std::to_string(i - 1));
      const std::size_t begin = i;
      while (i < n && is_digit(static_cast<unsigned char>(s[i]))) ++i;
      frac_digits = s.substr(begin, i - begin);
      while (!frac_digits.empty() && frac_digits.back() == '0') frac_digits.remove_suffix(1);
    }
    const std::size_t unit_begin_ws = i;
    skip_space();
    // The unit: ASCII letters and the micro sign.
    std::size_t start = i;
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (is_alpha(c)) { ++i; continue; }
      if (is_micro_at(s, i)) { i += 2; continue; }
      break;
    }
    std::string_view unit_name = s.substr(start, i - start);
    if (unit_name.empty()) {
      if (i < n && !is_digit(static_cast<unsigned char>(s[i])) && !is_space(static_cast<unsigned char>(s[i])))
        return fail("invalid character at " + std::to_string(i));
      (void)unit_begin_ws;
      return fail("time unit needed, for example " + std::to_string(whole) + "sec or " +
                  std::to_string(whole) + "ms");
    }
    const Unit* unit = find_unit(unit_name);
    if (!unit)
      return fail("unknown time unit \"" + std::string(unit_name) +
                  "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
                  "(and few variations)");
    const u128 unit_ns = static_cast<u128>(unit->secs) * kNanosPerSec + unit->nanos;
    // A fraction of d significant digits comes to whole nanoseconds only
    // when the unit's length in ns is a multiple of 2^d or 5^d, and none is
    // of 2^17 or 5^17: longer fractions are refused at once, shorter ones
    // checked exactly (unit_ns * frac_num stays below 2^128).
    if (frac_digits.size() > 18) return fail(std::string(kNotRepresentable));
    u128 frac_num = 0, frac_den = 1;
    for (char c : frac_digits) {
      frac_num = frac_num * 10 + static_cast<unsigned>(c - '0');
      frac_den *= 10;
    }
    if (unit_ns * frac_num % frac_den != 0) return fail(std::string(kNotRepresentable));
    const u128 term = static_cast<u128>(whole) * unit_ns + unit_ns * frac_num / frac_den;
    total += term;
    if (term > kLimit || total > kLimit) return fail(std::string(kNotRepresentable));
    // After a unit: white space, the next term, or the end.
    if (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (!is_digit(c) && !is_space(c)) return fail("invalid character at " + std::to_string(i));
    }
    skip_space();
  }
  return Duration{static_cast<std::uint64_t>(total / kNanosPerSec),
                  static_cast<std::uint32_t>(total % kNanosPerSec)};
}

std::string format_duration(Duration d) {
  if (d.is_zero()) return "0s";
  std::string out;
  auto item = [&](std::uint64_t v, std::string_view unit, bool plural) {
    if (v == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(v);
    out += unit;
    if (plural && v > 1) out += 's';
  };
  std::uint64_t rest = d.secs;
  const std::uint64_t years = rest / 31'557'600;
  rest %= 31'557'600;
  const std::uint64_t months = rest / 2'630'016;
  rest %= 2'630'016;
  const std::uint64_t days = rest / 86400;
  rest %= 86400;
  const std::uint64_t hours = rest / 3600;
  rest %= 3600;
  const std::uint64_t minutes = rest / 60;
  const std::uint64_t seconds = rest % 60;
  item(years, "year", true);
  item(months, "month", true);
  item(days, "day", true);
  item(hours, "h", false);
  item(minutes, "m", false);
  item(seconds, "s", false);
  item(d.nanos / 1'000'000, "ms", false);
  item((d.nanos / 1000) % 1000, "us", false);
  item(d.nanos % 1000, "ns", false);
  return out;
}

std::string debug_duration(Duration d) {
  // integer part, fractional part and the divisor of its first digit
  auto decimal = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t div, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      out += '.';
      while (frac != 0 && div != 0) {
        out += static_cast<char>('0' + frac / div);
        frac %= div;
        div /= 10;
      }
    }
    out += unit;
    return out;
  };
  if (d.secs > 0) return decimal(d.secs, d.nanos, 100'000'000, "s");
  if (d.nanos >= 1'000'000) return decimal(d.nanos / 1'000'000, d.nanos % 1'000'000, 100'000, "ms");
  if (d.nanos >= 1'000) return decimal(d.nanos / 1'000, d.nanos % 1'000, 100, "\xC2\xB5s");
  return std::to_string(d.nanos) + "ns";
}

}  // namespace korvan::core
