#include "core/src/report_throttle.hpp"

#include <algorithm>

namespace korvan::core {

ReportThrottle::ReportThrottle(std::chrono::nanoseconds interval)
    : start_(std::chrono::steady_clock::now()),
      interval_ns_(static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1))) {}

std::uint64_t ReportThrottle::record() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  return record_at(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

std::uint64_t ReportThrottle::record_at(std::uint64_t now) {
  pending_.fetch_add(1, std::memory_order_acq_rel);
  std::uint64_t next = next_report_.load(std::memory_order_acquire);
  if (now < next) return 0;
  // One of the occurrences racing past the due time wins the report; the
  // others are counted in it or in the next one.
  if (!next_report_.compare_exchange_strong(next, now + interval_ns_, std::memory_order_acq_rel)) return 0;
  return pending_.exchange(0, std::memory_order_acq_rel);
}

}  // namespace korvan::core
