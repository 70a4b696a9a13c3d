#include "proxy/src/stream/registry.hpp"

#include <mutex>

#include "observability/src/log.hpp"

namespace korvan::proxy {

namespace {
constexpr const char* kTarget = "korvan_proxy::stream::registry";
}

void StreamRegistry::register_in(Table& table, const char* message, std::uint16_t port,
                                 StreamService service) {
  KORVAN_DEBUG(kTarget, message,
               {{"port", port}, {"service", service.service}, {"backends", service.backends.size()}});
  std::unique_lock lock(table.mu);
  table.services[port] = std::move(service);
}

void StreamRegistry::update_in(Table& table, const char* message, std::uint16_t port,
                               std::vector<core::SocketAddr> backends) {
  std::unique_lock lock(table.mu);
  auto it = table.services.find(port);
  if (it == table.services.end()) return;
  KORVAN_DEBUG(kTarget, message,
               {{"port", port},
                {"service", it->second.service},
                {"old_count", it->second.backends.size()},
                {"new_count", backends.size()}});
  it->second.backends = std::move(backends);
}

std::optional<StreamService> StreamRegistry::find_in(const Table& table, std::uint16_t port) {
  std::shared_lock lock(table.mu);
  auto it = table.services.find(port);
  if (it == table.services.end()) return std::nullopt;
  return it->second;
}

void StreamRegistry::register_tcp(std::uint16_t port, StreamService service) {
  register_in(tcp_, "Registered TCP stream service", port, std::move(service));
}
void StreamRegistry::register_udp(std::uint16_t port, StreamService service) {
  register_in(udp_, "Registered UDP stream service", port, std::move(service));
}
void StreamRegistry::update_tcp_backends(std::uint16_t port, std::vector<core::SocketAddr> backends) {
  update_in(tcp_, "Updating TCP backends", port, std::move(backends));
}
void StreamRegistry::update_udp_backends(std::uint16_t port, std::vector<core::SocketAddr> backends) {
  update_in(udp_, "Updating UDP backends", port, std::move(backends));
}
std::optional<StreamService> StreamRegistry::find_tcp(std::uint16_t port) const {
  return find_in(tcp_, port);
}
std::optional<StreamService> StreamRegistry::find_udp(std::uint16_t port) const {
  return find_in(udp_, port);
}

}  // namespace korvan::proxy
