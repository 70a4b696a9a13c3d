#pragma once
// Spans of time as the deployment spec and the command line write them.
//
// A Duration holds whole seconds (unsigned 64-bit) and nanoseconds below one
// second, so every value the text form can express fits; conversion to
// std::chrono saturates instead of wrapping.
//
// Three text forms:
//   parse_duration   "30s", "1h 30m", "1.5h", "2 days", "0" -> Duration
//   format_duration  the human form written back into specs: "1m 30s", "2days", "0s"
//   debug_duration   the compact form of messages: "30s", "1.5s", "250ms", "0ns"

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr Duration from_secs(std::uint64_t s) { return Duration{s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return Duration{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return Duration{ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  // Negative values become zero.
  static Duration from_chrono(std::chrono::nanoseconds d);

  // Saturates at the largest std::chrono::nanoseconds (about 292 years).
  std::chrono::nanoseconds to_chrono() const;
  std::chrono::milliseconds to_millis() const;  // saturating, truncating
  bool is_zero() const { return secs == 0 && nanos == 0; }

  auto operator<=>(const Duration&) const = default;
  bool operator==(const Duration&) const = default;
};

// Parses the human-readable form. On failure the error's message is the reason
// alone (callers prefix it, e.g. "invalid duration: "), such as
// "time unit needed, for example 30sec or 30ms".
Result<Duration> parse_duration(std::string_view text);

// Human form: non-zero components years, months, days, h, m, s, ms, us, ns
// separated by one space ("1m 30s", "1day", "2days"); zero is "0s".
std::string format_duration(Duration d);

// Compact debug form: the largest of s, ms, µs, ns in which the value is at
// least 1, with a fraction only as far as it is non-zero ("1.5s", "250ms").
std::string debug_duration(Duration d);

}  // namespace korvan::core
