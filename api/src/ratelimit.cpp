#include "api/src/ratelimit.hpp"

#include <algorithm>

namespace korvan::api {

GcraLimiter::GcraLimiter(std::uint32_t rps, std::uint32_t burst)
    : start_(std::chrono::steady_clock::now()) {
  if (rps == 0) rps = 100;
  if (burst == 0) burst = 50;
  std::uint64_t interval = rps == 1 ? 1'000'000'000ull : 1'000'000'000ull / rps;
  t_ = std::max<std::uint64_t>(interval, 1);
  tau_ = t_ * (burst - 1);
}

bool GcraLimiter::try_acquire() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  return try_acquire_at(ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
}

bool GcraLimiter::try_acquire_at(std::uint64_t now) {
  std::uint64_t tat = tat_.load(std::memory_order_acquire);
  for (;;) {
    std::uint64_t next;
    if (tat == 0) {
      next = now + t_;
    } else {
      std::uint64_t earliest = tat > tau_ ? tat - tau_ : 0;
      // A refused request leaves the schedule alone, so refusals do not push
      // the budget further out.
      if (now < earliest) return false;
      next = std::max(tat, now) + t_;
    }
    // On failure `tat` holds the value another request stored meanwhile; the
    // test is repeated against it with the same `now`.
    if (tat_.compare_exchange_weak(tat, next, std::memory_order_acq_rel,
                                   std::memory_order_acquire))
      return true;
  }
}

RateLimitState RateLimitState::from_config(const ApiConfig& config) {
  return RateLimitState{
      std::make_shared<GcraLimiter>(config.rate_limit_rps, config.rate_limit_burst),
      config.rate_limit_enabled};
}

}  // namespace korvan::api
