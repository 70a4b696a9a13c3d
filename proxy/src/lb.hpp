#pragma once
// The backend set of one proxied service: its replica addresses, each with a
// health mark and an in-flight request counter. Request routing leaves out
// only backends marked unhealthy; a backend that has had no verdict yet is
// eligible like a healthy one.
//
// Guard: `backends` sits behind the balancer's asynchronous read-write lock;
// an address occurs at most once in it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

enum class BackendHealth { Healthy, Unhealthy, Unknown };

struct Backend {
  core::SocketAddr addr;
  // Shared by every copy of this backend: the count lives with the address.
  std::shared_ptr<std::atomic<std::uint64_t>> active_connections;
  BackendHealth health = BackendHealth::Unknown;

  // A backend with health Unknown and a fresh counter at 0.
  static Backend make(core::SocketAddr addr);
  bool is_eligible() const { return health != BackendHealth::Unhealthy; }
};

enum class LoadBalanceStrategy { RoundRobin, LeastConnections, Random };

class LoadBalancer {
 public:
  explicit LoadBalancer(std::string service) : service_(std::move(service)) {}

  const std::string& service() const { return service_; }
  LoadBalanceStrategy strategy() const { return strategy_; }

  // Appends the backend unless its address is already present.
  core::Task<void> add_backend(Backend backend);
  // Marks the backend with exactly this address healthy or unhealthy; no
  // backend with that address: nothing changes.
  core::Task<void> set_health(core::SocketAddr addr, bool healthy);
  // Takes the backend with this address out of the set; true when one was there.
  core::Task<bool> remove_backend(core::SocketAddr addr);
  // A copy of the set, in insertion order.
  core::Task<std::vector<Backend>> backends();

 private:
  std::string service_;
  core::AsyncRwLock<std::vector<Backend>> backends_;
  std::atomic<std::size_t> next_index_{0};
  LoadBalanceStrategy strategy_ = LoadBalanceStrategy::RoundRobin;
};

using LoadBalancerSharedPtr = std::shared_ptr<LoadBalancer>;

}  // namespace korvan::proxy
