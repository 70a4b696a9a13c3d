#include "api/src/ratelimit.hpp"

#include <algorithm>
#include <mutex>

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

namespace {

std::uint64_t ns_since(std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                .count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

ClientRateLimiter::ClientRateLimiter(std::uint32_t rps, std::uint32_t burst, std::size_t max_clients)
    : rps_(rps), burst_(burst), max_clients_(std::max<std::size_t>(max_clients, 1)),
      start_(std::chrono::steady_clock::now()), overflow_(rps, burst) {}

bool ClientRateLimiter::try_acquire(std::string_view client) {
  return try_acquire_at(client, ns_since(start_));
}

bool ClientRateLimiter::try_acquire_at(std::string_view client, std::uint64_t now) {
  {
    // The shared lock only keeps the entry from being forgotten meanwhile.
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(client); it != clients_.end()) return it->second->try_acquire_at(now);
  }
  std::unique_lock lock(mu_);
  // Another request of the same newcomer may have inserted it meanwhile.
  auto it = clients_.find(client);
  if (it == clients_.end()) {
    if (clients_.size() >= max_clients_) {
      std::erase_if(clients_, [now](const auto& entry) { return entry.second->is_idle_at(now); });
    }
    if (clients_.size() >= max_clients_) return overflow_.try_acquire_at(now);
    it = clients_.emplace(std::string(client), std::make_unique<GcraLimiter>(rps_, burst_)).first;
  }
  return it->second->try_acquire_at(now);
}

std::size_t ClientRateLimiter::tracked_clients() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

RateLimitState RateLimitState::from_config(const ApiConfig& config) {
  return RateLimitState{
      std::make_shared<ClientRateLimiter>(config.rate_limit_rps, config.rate_limit_burst),
      std::make_shared<core::ReportThrottle>(), config.rate_limit_enabled};
}

}  // namespace korvan::api
