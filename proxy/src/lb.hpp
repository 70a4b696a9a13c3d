#pragma once
// The backend set of one proxied endpoint (a service and the endpoint's port):
// its replica addresses, each with a health mark and an in-flight request
// counter.
//
// Publication: the set is an immutable snapshot. A change (add, remove,
// health) builds a new one under a mutex and raises the version; a reader
// keeps its own View (one per event loop) and takes the mutex only to refresh
// it after a change, so a request reads no lock. An address occurs at most
// once in the set. The asynchronous members keep the coroutine shape callers
// were built against; none of them suspends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

enum class BackendHealth { Healthy, Unhealthy, Unknown };
enum class LoadBalanceStrategy { RoundRobin, LeastConnections, Random };

// What every copy of one backend shares: the in-flight count. Its identity
// also tells the entries of the proxy's connection pools apart: an idle
// connection kept for a state that is gone belongs to a backend that has left
// its set.
struct BackendState {
  std::atomic<std::uint64_t> active_connections{0};
};

struct Backend {
  core::SocketAddr addr;
  std::shared_ptr<BackendState> state;
  BackendHealth health = BackendHealth::Unknown;

  // A backend with health Unknown, a count of 0 and no idle connections.
  static Backend make(core::SocketAddr addr);
  bool is_eligible() const { return health != BackendHealth::Unhealthy; }
  std::uint64_t active_connections() const { return state->active_connections.load(std::memory_order_relaxed); }
};

// A chosen backend whose in-flight count stays raised until the lease is
// dropped. Move-only.
class BackendLease {
 public:
  BackendLease() = default;
  explicit BackendLease(Backend b) : backend_(std::move(b)) {
    backend_.state->active_connections.fetch_add(1, std::memory_order_relaxed);
  }
  BackendLease(BackendLease&& o) noexcept : backend_(std::move(o.backend_)) {}
  BackendLease& operator=(BackendLease&& o) noexcept {
    if (this != &o) {
      release();
      backend_ = std::move(o.backend_);
    }
    return *this;
  }
  BackendLease(const BackendLease&) = delete;
  BackendLease& operator=(const BackendLease&) = delete;
  ~BackendLease() { release(); }

  const Backend& backend() const { return backend_; }
  const Backend* operator->() const { return &backend_; }

 private:
  void release() {
    if (backend_.state) backend_.state->active_connections.fetch_sub(1, std::memory_order_relaxed);
    backend_.state.reset();
  }
  Backend backend_;
};

class LoadBalancer {
 public:
  explicit LoadBalancer(std::string service, std::uint16_t port = 0, std::uint64_t (*clock_nanos)() = nullptr)
      : service_(std::move(service)), port_(port), clock_nanos_(clock_nanos) {}

  const std::string& service() const { return service_; }
  // The endpoint port whose replicas this set holds (0: not tied to a port).
  std::uint16_t port() const { return port_; }
  LoadBalanceStrategy strategy() const { return strategy_.load(std::memory_order_relaxed); }
  void set_strategy(LoadBalanceStrategy s) { strategy_.store(s, std::memory_order_relaxed); }

  // Appends the backend unless its address is already present (then the
  // present one keeps its health and count).
  core::Task<void> add_backend(Backend backend);
  // Marks the backend with exactly this address healthy or unhealthy; no
  // backend with that address: nothing changes.
  core::Task<void> set_health(core::SocketAddr addr, bool healthy);
  // Takes the backend with this address out of the set; true when one was
  // there. Requests already forwarded to it finish.
  core::Task<bool> remove_backend(core::SocketAddr addr);
  // A copy of the set, in insertion order.
  core::Task<std::vector<Backend>> backends();

  using BackendSet = std::vector<Backend>;
  // One reader's copy of the published set. Not shareable between threads:
  // each event loop keeps its own.
  struct View {
    std::uint64_t version = 0;  // 0: never read
    std::shared_ptr<const BackendSet> set;
  };

  // Chooses one eligible backend by the strategy, or none when every backend
  // is unhealthy or the set is empty. Round robin keeps one counter for the
  // set, taken modulo the number of eligible backends at the time; least
  // connections takes the earliest backend with the smallest count; random
  // uses the sub-second nanoseconds of the wall clock. Never suspends. With a
  // View, the set is read from it, refreshed first when the set changed
  // since; without one, from a fresh copy.
  std::optional<BackendLease> select(View& view);
  std::optional<BackendLease> select();
  // Brings `view` up to the published set (a view left stale keeps the
  // backends of its set, removed ones included, alive).
  void refresh(View& view) const;

  static std::size_t select_least_connections(const std::vector<const Backend*>& eligible);
  std::size_t select_by_time(std::size_t n) const;

 private:
  std::string service_;
  std::uint16_t port_;
  std::uint64_t (*clock_nanos_)();
  // Publishes `next` as the set (with mu_ held).
  void publish_locked(BackendSet next);

  mutable std::mutex mu_;  // writers, and readers refreshing a view
  std::shared_ptr<const BackendSet> set_ = std::make_shared<const BackendSet>();
  std::atomic<std::uint64_t> version_{1};  // raised after each publication, under mu_
  std::atomic<std::size_t> next_index_{0};
  std::atomic<LoadBalanceStrategy> strategy_{LoadBalanceStrategy::RoundRobin};
};

using LoadBalancerSharedPtr = std::shared_ptr<LoadBalancer>;

}  // namespace korvan::proxy
