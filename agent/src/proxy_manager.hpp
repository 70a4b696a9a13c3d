#pragma once
// The agent's front to the reverse proxy of one deployment: it owns the
// deployment's ProxyRouter, turns the HTTP-like endpoints of a service into
// routes, runs at most one ProxyServer per endpoint port, and keeps the
// backend sets in step with the replicas (a started replica is added with its
// endpoints' ports, a removed one taken out, a health verdict marks it).
//
// Shared by reference count between the deploy command and the service
// manager. Guard: `servers_` sits behind its own asynchronous mutex, held for
// the whole of ensure_listener and stop_listeners so that two calls for one
// port start one server; the router guards its own state.

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "core/src/socket_addr.hpp"
#include "proxy/src/config.hpp"
#include "proxy/src/routing.hpp"
#include "spec/src/enums.hpp"

namespace korvan::proxy {
class ProxyServer;
}
namespace korvan::spec {
struct ServiceSpec;
}

namespace korvan::agent {

struct ProxyManagerConfig {
  std::string http_addr = "0.0.0.0:80";  // stored only: each listener binds its own port
  std::optional<std::string> https_addr;
  bool enabled = true;
  // The settings every listener starts from; its addresses are replaced per
  // port. Tests shorten the durations here.
  proxy::ProxyConfig listener;
};

// Where a port's listener accepts: a public endpoint on every address, an
// internal one on loopback and on the deployment's host-side overlay address
// (absent under host networking: loopback only).
struct ListenScope {
  spec::ExposeType expose = spec::ExposeType::Public;
  std::optional<core::IpAddr> overlay_addr;
};

class ProxyManager {
 public:
  explicit ProxyManager(ProxyManagerConfig config = {});
  ~ProxyManager();

  const proxy::ProxyRouterSharedPtr& router() const { return router_; }
  const ProxyManagerConfig& config() const { return config_; }

  // Adds one route per http, https or websocket endpoint of the service (tcp
  // and udp endpoints get none) and creates the empty backend set of each
  // such endpoint's port, so requests before the first replica get 503
  // rather than 404. Records which endpoints got a route.
  core::Task<void> add_routes(std::string service, const spec::ServiceSpec& spec);
  // Makes sure a listener serves `port` for `scope`; it is bound before this
  // returns. A port already served at least as widely is left alone; an
  // internal listener asked to serve a public endpoint is replaced by one on
  // every address, bound before the internal one closes; connections to the
  // overlay address stay private there. Fails with "Failed to bind to
  // {addr}: {reason}"; a listener already serving the port is then kept, else
  // the port stays unserved (a later call tries again).
  core::Task<core::Status> ensure_listener(std::uint16_t port, ListenScope scope = {});
  // Stops accepting on every port and forgets the listeners; open
  // connections are served until they close. Idempotent.
  core::Task<void> stop_listeners();

  // Adds `addr` to the backend set of the service's endpoint on `addr.port`,
  // creating the set when it has none; an address already present is not
  // added twice.
  core::Task<void> add_backend(std::string service, core::SocketAddr addr);
  // Marks the backend healthy or unhealthy. An unknown service, port or
  // address changes nothing.
  core::Task<void> update_backend_health(std::string service, core::SocketAddr addr, bool healthy);
  // Takes the backend out of its set: no new request reaches it, requests
  // already forwarded finish. Unknown service or address: nothing happens.
  core::Task<void> remove_backend(std::string service, core::SocketAddr addr);

  // The endpoint names of the service that received a route (empty when none).
  std::vector<std::string> routed_endpoints(const std::string& service) const;
  // The addresses bound for `port` (empty when the port has no listener).
  core::Task<std::vector<core::SocketAddr>> listener_addrs(std::uint16_t port);

 private:
  struct Listener {
    std::shared_ptr<proxy::ProxyServer> server;
    ListenScope scope;
  };

  ProxyManagerConfig config_;
  proxy::ProxyRouterSharedPtr router_;
  core::AsyncMutex servers_mu_;
  std::map<std::uint16_t, Listener> servers_;
  mutable std::mutex endpoints_mu_;
  std::map<std::string, std::vector<std::string>> endpoints_;
};

using ProxyManagerSharedPtr = std::shared_ptr<ProxyManager>;

}  // namespace korvan::agent
