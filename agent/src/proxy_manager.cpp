#include "agent/src/proxy_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "observability/src/log.hpp"
#include "proxy/src/server.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

namespace {

constexpr const char* kTarget = "korvan_agent::proxy_manager";

bool is_http_like(spec::Protocol p) {
  return p == spec::Protocol::Http || p == spec::Protocol::Https || p == spec::Protocol::Websocket;
}

std::string_view protocol_text(spec::Protocol p) {
  switch (p) {
    case spec::Protocol::Http:
      return "Http";
    case spec::Protocol::Https:
      return "Https";
    case spec::Protocol::Tcp:
      return "Tcp";
    case spec::Protocol::Udp:
      return "Udp";
    case spec::Protocol::Websocket:
      return "Websocket";
  }
  return "";
}

std::string_view expose_text(spec::ExposeType e) { return e == spec::ExposeType::Public ? "Public" : "Internal"; }

// True when a listener bound for `have` already serves everything `want` asks.
bool covers(const ListenScope& have, const ListenScope& want) {
  if (have.expose == spec::ExposeType::Public) return true;
  if (want.expose == spec::ExposeType::Public) return false;
  return !want.overlay_addr || have.overlay_addr == want.overlay_addr;
}

// The scope serving both; a public one keeps the overlay address, whose
// connections stay private (internal routes) on the wider listener.
ListenScope widen(const ListenScope& a, const ListenScope& b) {
  const auto expose = a.expose == spec::ExposeType::Public || b.expose == spec::ExposeType::Public
                          ? spec::ExposeType::Public
                          : spec::ExposeType::Internal;
  return {expose, b.overlay_addr ? b.overlay_addr : a.overlay_addr};
}

}  // namespace

ProxyManager::ProxyManager(ProxyManagerConfig config)
    : config_(std::move(config)), router_(std::make_shared<proxy::ProxyRouter>()) {}

ProxyManager::~ProxyManager() {
  for (auto& [port, l] : servers_) l.server->shutdown();
}

core::Task<void> ProxyManager::add_routes(std::string service, const spec::ServiceSpec& spec) {
  std::vector<std::string> routed;
  for (const auto& ep : spec.endpoints) {
    if (!is_http_like(ep.protocol)) {
      KORVAN_DEBUG(kTarget, "Skipping non-HTTP endpoint",
                   {{"service", service}, {"endpoint", ep.name}, {"protocol", protocol_text(ep.protocol)}});
      continue;
    }
    co_await router_->add_route(proxy::Route::make(service, ep));
    routed.push_back(ep.name);
    // An endpoint without a path of its own has no `path` field.
    if (ep.path)
      KORVAN_INFO(kTarget, "Added proxy route for service",
                  {{"service", service}, {"endpoint", ep.name}, {"path", *ep.path}, {"expose", expose_text(ep.expose)}});
    else
      KORVAN_INFO(kTarget, "Added proxy route for service",
                  {{"service", service}, {"endpoint", ep.name}, {"expose", expose_text(ep.expose)}});
  }
  std::lock_guard lock(endpoints_mu_);
  endpoints_[service] = std::move(routed);
}

core::Task<core::Status> ProxyManager::ensure_listener(std::uint16_t port, ListenScope scope) {
  auto guard = co_await servers_mu_.lock();
  auto it = servers_.find(port);
  if (it != servers_.end() && covers(it->second.scope, scope)) {
    KORVAN_DEBUG(kTarget, "Already listening on port", {{"port", port}});
    // A listener on every address learns the overlay address it must treat
    // as private.
    if (it->second.scope.expose == spec::ExposeType::Public && scope.overlay_addr) {
      it->second.server->add_private_addr(*scope.overlay_addr);
      if (!it->second.scope.overlay_addr) it->second.scope.overlay_addr = scope.overlay_addr;
    }
    co_return core::ok();
  }
  ListenScope wanted = it != servers_.end() ? widen(it->second.scope, scope) : scope;

  proxy::ProxyConfig cfg = config_.listener;
  cfg.enabled = config_.enabled;
  cfg.extra_http_addrs.clear();
  cfg.private_addrs.clear();
  if (wanted.expose == spec::ExposeType::Public) {
    cfg.http_addr = core::SocketAddr(boost::asio::ip::address_v4::any(), port);
    if (wanted.overlay_addr) cfg.private_addrs.push_back(*wanted.overlay_addr);
  } else {
    cfg.http_addr = core::SocketAddr(boost::asio::ip::address_v4::loopback(), port);
    if (wanted.overlay_addr) cfg.extra_http_addrs.emplace_back(*wanted.overlay_addr, port);
  }
  // The wider listener is bound while the narrower one still listens (both
  // share the port for that moment), so the port is never unserved and a
  // failed bind leaves the old listener in place.
  const bool replacing = it != servers_.end();
  if (replacing) {
    it->second.server->allow_port_sharing();
    cfg.share_port = true;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto server = std::make_shared<proxy::ProxyServer>(std::move(cfg), router_);
  if (auto err = server->bind()) {
    KORVAN_ERROR(kTarget, "Proxy server error on port", {{"port", port}, {"error", err->text()}});
    co_return core::Error::make(err->text());
  }
  if (replacing) {
    // Its open connections finish on their own.
    co_await it->second.server->stop();
    servers_.erase(it);
  }
  KORVAN_INFO(kTarget, "Proxy listening on port", {{"port", port}});
  core::spawn(
      ex,
      [](std::shared_ptr<proxy::ProxyServer> s, std::uint16_t p) -> core::Task<void> {
        if (auto err = co_await s->run())
          KORVAN_ERROR(kTarget, "Proxy server error on port", {{"port", p}, {"error", err->text()}});
      }(server, port),
      "proxy listener");
  servers_[port] = Listener{std::move(server), wanted};
  co_return core::ok();
}

core::Task<void> ProxyManager::stop_listeners() {
  auto guard = co_await servers_mu_.lock();
  for (auto& [port, l] : servers_) {
    KORVAN_INFO(kTarget, "Stopping proxy on port", {{"port", port}});
    co_await l.server->stop();
  }
  servers_.clear();
}

core::Task<void> ProxyManager::add_backend(std::string service, core::SocketAddr addr) {
  auto lb = co_await router_->get_service(service, addr.port);
  co_await lb->add_backend(proxy::Backend::make(addr));
  KORVAN_DEBUG(kTarget, "Added backend to service", {{"service", service}, {"backend", addr.to_string()}});
}

core::Task<void> ProxyManager::update_backend_health(std::string service, core::SocketAddr addr, bool healthy) {
  auto lb = co_await router_->find_service(service, addr.port);
  if (!lb) co_return;
  co_await lb->set_health(addr, healthy);
  KORVAN_DEBUG(kTarget, "Updated backend health",
               {{"service", service}, {"backend", addr.to_string()}, {"healthy", healthy}});
}

core::Task<void> ProxyManager::remove_backend(std::string service, core::SocketAddr addr) {
  auto lb = co_await router_->find_service(service, addr.port);
  if (!lb) co_return;
  if (co_await lb->remove_backend(addr))
    KORVAN_DEBUG(kTarget, "Removed backend from service", {{"service", service}, {"backend", addr.to_string()}});
}

std::vector<std::string> ProxyManager::routed_endpoints(const std::string& service) const {
  std::lock_guard lock(endpoints_mu_);
  auto it = endpoints_.find(service);
  return it == endpoints_.end() ? std::vector<std::string>{} : it->second;
}

core::Task<std::vector<core::SocketAddr>> ProxyManager::listener_addrs(std::uint16_t port) {
  auto guard = co_await servers_mu_.lock();
  auto it = servers_.find(port);
  if (it == servers_.end()) co_return std::vector<core::SocketAddr>{};
  co_return it->second.server->local_addrs();
}

}  // namespace korvan::agent
