#include "proxy/src/routing.hpp"

namespace korvan::proxy {

core::Task<LoadBalancerSharedPtr> ProxyRouter::get_service(std::string name) {
  {
    auto map = co_await services_.read();
    if (auto it = map->find(name); it != map->end()) co_return it->second;
  }
  auto map = co_await services_.write();
  // Another task may have created it between the two guards.
  auto& slot = (*map)[name];
  if (!slot) slot = std::make_shared<LoadBalancer>(name);
  co_return slot;
}

core::Task<LoadBalancerSharedPtr> ProxyRouter::find_service(std::string name) {
  auto map = co_await services_.read();
  if (auto it = map->find(name); it != map->end()) co_return it->second;
  co_return nullptr;
}

}  // namespace korvan::proxy
