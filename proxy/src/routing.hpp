#pragma once
// The proxy's per-service backend sets, shared by the proxy manager, every
// listener and every connection.
//
// Guard: the map from service name to LoadBalancer sits behind an
// asynchronous read-write lock; a balancer, once created, stays for the
// router's life.

#include <memory>
#include <string>
#include <unordered_map>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "proxy/src/lb.hpp"

namespace korvan::proxy {

class ProxyRouter {
 public:
  // The service's balancer, created empty when the service has none. Two
  // tasks asking for the same new name get the same balancer.
  core::Task<LoadBalancerSharedPtr> get_service(std::string name);
  // The service's balancer, or null when the service is unknown; never creates.
  core::Task<LoadBalancerSharedPtr> find_service(std::string name);

 private:
  core::AsyncRwLock<std::unordered_map<std::string, LoadBalancerSharedPtr>> services_;
};

using ProxyRouterSharedPtr = std::shared_ptr<ProxyRouter>;

}  // namespace korvan::proxy
