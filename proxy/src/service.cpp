#include "proxy/src/service.hpp"

#include <mutex>

namespace korvan::proxy {

void ServiceRegistry::add_route(const std::string& host, const std::optional<std::string>& path,
                                ServiceEntry entry) {
  std::unique_lock lock(mu_);
  if (path)
    by_host_path_[{host, *path}] = std::move(entry);
  else
    by_host_[host] = std::move(entry);
}

void ServiceRegistry::update_backends(const std::string& service,
                                      const std::vector<core::SocketAddr>& backends) {
  std::unique_lock lock(mu_);
  for (auto& [key, entry] : by_host_)
    if (entry.service == service) entry.backends = backends;
  for (auto& [key, entry] : by_host_path_)
    if (entry.service == service) entry.backends = backends;
}

std::optional<ServiceEntry> ServiceRegistry::find(const std::string& host,
                                                  const std::optional<std::string>& path) const {
  std::shared_lock lock(mu_);
  if (path) {
    auto it = by_host_path_.find({host, *path});
    if (it == by_host_path_.end()) return std::nullopt;
    return it->second;
  }
  auto it = by_host_.find(host);
  if (it == by_host_.end()) return std::nullopt;
  return it->second;
}

std::size_t ServiceRegistry::size() const {
  std::shared_lock lock(mu_);
  return by_host_.size() + by_host_path_.size();
}

}  // namespace korvan::proxy
