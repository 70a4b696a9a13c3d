#pragma once
// The agent's front to the reverse proxy of one deployment: it owns the
// deployment's ProxyRouter and keeps the backend sets of services in step with
// their replicas (a started replica is added, a removed one taken out, a
// health verdict marks its backend).
//
// Shared by reference count between the deploy command and the service
// manager. The router guards its own state; the manager holds no lock.

#include <memory>
#include <optional>
#include <string>

#include "core/src/async.hpp"
#include "core/src/socket_addr.hpp"
#include "proxy/src/routing.hpp"

namespace korvan::agent {

struct ProxyManagerConfig {
  std::string http_addr = "0.0.0.0:80";
  std::optional<std::string> https_addr;
  bool enabled = true;
};

class ProxyManager {
 public:
  explicit ProxyManager(ProxyManagerConfig config = {});

  const proxy::ProxyRouterSharedPtr& router() const { return router_; }
  const ProxyManagerConfig& config() const { return config_; }

  // Adds `addr` to the service's backend set, creating the set when the
  // service has none; an address already present is not added twice.
  core::Task<void> add_backend(std::string service, core::SocketAddr addr);
  // Marks the backend healthy or unhealthy. A service the router does not
  // know is ignored without an event.
  core::Task<void> update_backend_health(std::string service, core::SocketAddr addr, bool healthy);
  // Takes the backend out of the service's set (a removed replica must not
  // keep receiving requests). Unknown service or address: nothing happens.
  core::Task<void> remove_backend(std::string service, core::SocketAddr addr);

 private:
  ProxyManagerConfig config_;
  proxy::ProxyRouterSharedPtr router_;
};

using ProxyManagerSharedPtr = std::shared_ptr<ProxyManager>;

}  // namespace korvan::agent
