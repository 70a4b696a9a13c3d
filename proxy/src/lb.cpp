#include "proxy/src/lb.hpp"

#include <algorithm>

namespace korvan::proxy {

Backend Backend::make(core::SocketAddr addr) {
  Backend b;
  b.addr = std::move(addr);
  b.active_connections = std::make_shared<std::atomic<std::uint64_t>>(0);
  return b;
}

core::Task<void> LoadBalancer::add_backend(Backend backend) {
  auto list = co_await backends_.write();
  for (const auto& b : *list)
    if (b.addr == backend.addr) co_return;
  list->push_back(std::move(backend));
}

core::Task<void> LoadBalancer::set_health(core::SocketAddr addr, bool healthy) {
  auto list = co_await backends_.write();
  for (auto& b : *list) {
    if (b.addr == addr) {
      b.health = healthy ? BackendHealth::Healthy : BackendHealth::Unhealthy;
      co_return;
    }
  }
}

core::Task<bool> LoadBalancer::remove_backend(core::SocketAddr addr) {
  auto list = co_await backends_.write();
  auto it = std::find_if(list->begin(), list->end(), [&](const Backend& b) { return b.addr == addr; });
  if (it == list->end()) co_return false;
  list->erase(it);
  co_return true;
}

core::Task<std::vector<Backend>> LoadBalancer::backends() {
  auto list = co_await backends_.read();
  co_return *list;
}

}  // namespace korvan::proxy
