#pragma once
// The router-wide request limiter: one generic cell rate algorithm (GCRA)
// budget shared by every request of every connection, whoever sends it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "api/src/config.hpp"

namespace korvan::api {

// Lock-free GCRA: the only mutable datum is the theoretical arrival time (TAT),
// replaced by compare-and-swap, so admission takes no lock and allocates
// nothing.
class GcraLimiter {
 public:
  GcraLimiter(std::uint32_t rps, std::uint32_t burst);

  // Admits one request at the current monotonic time.
  bool try_acquire();
  // Admits one request at `now_ns` nanoseconds after the limiter's start; the
  // clock is a parameter so that tests can drive time.
  bool try_acquire_at(std::uint64_t now_ns);

  std::uint64_t emission_interval_ns() const { return t_; }
  std::uint64_t tolerance_ns() const { return tau_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t t_;
  std::uint64_t tau_;
  std::atomic<std::uint64_t> tat_{0};  // 0: nothing admitted yet
};

struct RateLimitState {
  std::shared_ptr<GcraLimiter> limiter;
  bool enabled = true;

  // Rate `rate_limit_rps` (0 taken as 100), burst `rate_limit_burst` (0 taken
  // as 50), switch `rate_limit_enabled`.
  static RateLimitState from_config(const ApiConfig& config);
};

}  // namespace korvan::api
