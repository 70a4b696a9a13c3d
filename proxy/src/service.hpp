#pragma once
// The HTTP service registry: route entries keyed by host, or by host and path,
// each naming its service and holding that service's backend addresses.
// It only stores what it is told; the service manager writes it.
//
// Guard: one shared mutex over both maps; every operation is synchronous and
// short, so any thread may call it.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

struct ServiceEntry {
  std::string service;
  std::vector<core::SocketAddr> backends;
  std::string internal_host;  // "{endpoint}.{service}.service"
  bool tls = false;
  bool operator==(const ServiceEntry&) const = default;
};

class ServiceRegistry {
 public:
  // Stores the entry under (host, path) when a path is given, else under the
  // host alone, replacing an entry already stored under that key.
  void add_route(const std::string& host, const std::optional<std::string>& path, ServiceEntry entry);
  // Every entry of `service`, under any key, gets a copy of `backends`.
  void update_backends(const std::string& service, const std::vector<core::SocketAddr>& backends);

  std::optional<ServiceEntry> find(const std::string& host,
                                   const std::optional<std::string>& path = std::nullopt) const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ServiceEntry> by_host_;
  std::map<std::pair<std::string, std::string>, ServiceEntry> by_host_path_;
};

}  // namespace korvan::proxy
