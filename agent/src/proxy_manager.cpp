#include "agent/src/proxy_manager.hpp"

#include "observability/src/log.hpp"

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent::proxy_manager";
}

ProxyManager::ProxyManager(ProxyManagerConfig config)
    : config_(std::move(config)), router_(std::make_shared<proxy::ProxyRouter>()) {}

core::Task<void> ProxyManager::add_backend(std::string service, core::SocketAddr addr) {
  auto lb = co_await router_->get_service(service);
  co_await lb->add_backend(proxy::Backend::make(addr));
  KORVAN_DEBUG(kTarget, "Added backend to service", {{"service", service}, {"backend", addr.to_string()}});
}

core::Task<void> ProxyManager::update_backend_health(std::string service, core::SocketAddr addr,
                                                     bool healthy) {
  auto lb = co_await router_->find_service(service);
  if (!lb) co_return;
  co_await lb->set_health(addr, healthy);
  KORVAN_DEBUG(kTarget, "Updated backend health",
               {{"service", service}, {"backend", addr.to_string()}, {"healthy", healthy}});
}

core::Task<void> ProxyManager::remove_backend(std::string service, core::SocketAddr addr) {
  auto lb = co_await router_->find_service(service);
  if (!lb) co_return;
  if (co_await lb->remove_backend(addr))
    KORVAN_DEBUG(kTarget, "Removed backend from service",
                 {{"service", service}, {"backend", addr.to_string()}});
}

}  // namespace korvan::agent
