#include "proxy/src/lb.hpp"

#include <algorithm>
#include <chrono>

namespace korvan::proxy {

namespace {

std::uint64_t wall_clock_subsecond_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                    1'000'000'000);
}

}  // namespace

Backend Backend::make(core::SocketAddr addr) {
  Backend b;
  b.addr = std::move(addr);
  b.state = std::make_shared<BackendState>();
  return b;
}

void LoadBalancer::publish_locked(BackendSet next) {
  set_ = std::make_shared<const BackendSet>(std::move(next));
  version_.fetch_add(1, std::memory_order_release);
}

void LoadBalancer::refresh(View& view) const {
  if (view.version == version_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  view.set = set_;
  view.version = version_.load(std::memory_order_relaxed);
}

core::Task<void> LoadBalancer::add_backend(Backend backend) {
  std::lock_guard lock(mu_);
  for (const auto& b : *set_)
    if (b.addr == backend.addr) co_return;
  BackendSet next = *set_;
  next.push_back(std::move(backend));
  publish_locked(std::move(next));
}

core::Task<void> LoadBalancer::set_health(core::SocketAddr addr, bool healthy) {
  std::lock_guard lock(mu_);
  const auto health = healthy ? BackendHealth::Healthy : BackendHealth::Unhealthy;
  for (std::size_t i = 0; i < set_->size(); ++i) {
    if ((*set_)[i].addr == addr) {
      if ((*set_)[i].health == health) co_return;
      BackendSet next = *set_;
      next[i].health = health;
      publish_locked(std::move(next));
      co_return;
    }
  }
}

core::Task<bool> LoadBalancer::remove_backend(core::SocketAddr addr) {
  std::shared_ptr<const BackendSet> old;  // released after the lock
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(set_->begin(), set_->end(), [&](const Backend& b) { return b.addr == addr; });
    if (it == set_->end()) co_return false;
    BackendSet next = *set_;
    next.erase(next.begin() + (it - set_->begin()));
    old = set_;
    publish_locked(std::move(next));
  }
  co_return true;
}

core::Task<std::vector<Backend>> LoadBalancer::backends() {
  std::lock_guard lock(mu_);
  co_return *set_;
}

std::size_t LoadBalancer::select_least_connections(const std::vector<const Backend*>& eligible) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < eligible.size(); ++i)
    if (eligible[i]->active_connections() < eligible[best]->active_connections()) best = i;
  return best;
}

std::size_t LoadBalancer::select_by_time(std::size_t n) const {
  const std::uint64_t nanos = clock_nanos_ ? clock_nanos_() : wall_clock_subsecond_nanos();
  return static_cast<std::size_t>(nanos % n);
}

std::optional<BackendLease> LoadBalancer::select() {
  View view;
  return select(view);
}

std::optional<BackendLease> LoadBalancer::select(View& view) {
  refresh(view);
  const BackendSet& set = *view.set;
  // The common case (every backend eligible) needs no eligible list.
  std::size_t n = 0;
  for (const auto& b : set) n += b.is_eligible() ? 1 : 0;
  if (n == 0) return std::nullopt;
  std::size_t pick = 0;
  switch (strategy()) {
    case LoadBalanceStrategy::RoundRobin:
      pick = next_index_.fetch_add(1, std::memory_order_relaxed) % n;
      break;
    case LoadBalanceStrategy::LeastConnections: {
      std::vector<const Backend*> eligible;
      eligible.reserve(n);
      for (const auto& b : set)
        if (b.is_eligible()) eligible.push_back(&b);
      pick = select_least_connections(eligible);
      break;
    }
    case LoadBalanceStrategy::Random:
      pick = select_by_time(n);
      break;
  }
  for (const auto& b : set) {
    if (!b.is_eligible()) continue;
    if (pick-- == 0) return BackendLease(b);
  }
  return std::nullopt;  // unreachable: pick < n
}

}  // namespace korvan::proxy
