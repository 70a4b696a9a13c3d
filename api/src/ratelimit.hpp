#pragma once
// The router's request limiter: one generic cell rate algorithm (GCRA)
// budget per client address, so one busy client cannot spend everybody's
// budget; a storm of refusals is one warning per second (core::ReportThrottle).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/src/config.hpp"
#include "core/src/report_throttle.hpp"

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
  // True when the full burst is available again at `now_ns`: such a limiter
  // behaves exactly like a fresh one.
  bool is_idle_at(std::uint64_t now_ns) const { return tat_.load(std::memory_order_acquire) <= now_ns; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::uint64_t t_;
  std::uint64_t tau_;
  std::atomic<std::uint64_t> tat_{0};  // 0: nothing admitted yet
};

// One GcraLimiter per client address, created on a client's first request.
// The table is bounded: when it is full, clients whose budget is whole again
// are forgotten (they would start afresh anyway); if none is, the newcomers
// share one overflow budget until room is made. Guarded by a reader-writer
// lock: a known client's admission holds it shared (the limiter itself is
// lock-free), only a newcomer's insertion holds it exclusively.
class ClientRateLimiter {
 public:
  static constexpr std::size_t kDefaultMaxClients = 16384;

  ClientRateLimiter(std::uint32_t rps, std::uint32_t burst,
                    std::size_t max_clients = kDefaultMaxClients);

  bool try_acquire(std::string_view client);
  // `now_ns` counts from the limiter's start; tests drive it.
  bool try_acquire_at(std::string_view client, std::uint64_t now_ns);
  std::size_t tracked_clients() const;

 private:
  std::uint32_t rps_;
  std::uint32_t burst_;
  std::size_t max_clients_;
  std::chrono::steady_clock::time_point start_;
  // Hashes text of either kind, so that lookups by a string_view build no key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<GcraLimiter>, TextHash, std::equal_to<>> clients_;
  GcraLimiter overflow_;
};

struct RateLimitState {
  std::shared_ptr<ClientRateLimiter> limiter;
  std::shared_ptr<core::ReportThrottle> refusals;  // one warning per second
  bool enabled = true;

  // Rate `rate_limit_rps` (0 taken as 100), burst `rate_limit_burst` (0 taken
  // as 50), switch `rate_limit_enabled`.
  static RateLimitState from_config(const ApiConfig& config);
};

}  // namespace korvan::api
