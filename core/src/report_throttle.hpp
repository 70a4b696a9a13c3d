#pragma once
// Turns a storm of one repeated event (refused requests, failed token checks,
// failed backends) into one report per interval instead of one per event:
// each occurrence is counted, and the caller is told when to report and how
// many occurrences the report stands for. Lock-free: any thread may record.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvan::core {

class ReportThrottle {
 public:
  explicit ReportThrottle(std::chrono::nanoseconds interval = std::chrono::seconds(1));

  // Records one occurrence; returns the count to report now (this one
  // included), or 0 when a report was made less than an interval ago. The
  // first occurrence is reported at once.
  std::uint64_t record();
  // The same at `now_ns` on the throttle's clock (nanoseconds from its
  // construction); tests drive it.
  std::uint64_t record_at(std::uint64_t now_ns);

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t interval_ns_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<std::uint64_t> next_report_{0};
};

}  // namespace korvan::core
