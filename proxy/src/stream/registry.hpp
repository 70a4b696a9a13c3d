#pragma once
// The stream registry: TCP and UDP (layer-4) services keyed by listen port.
// It only stores what it is told; the service manager writes it.
//
// Guard: one shared mutex per table; every operation is synchronous and short.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

struct StreamService {
  std::string service;
  std::vector<core::SocketAddr> backends;
  // Selection counter shared by every copy; starts at 0.
  std::shared_ptr<std::atomic<std::uint64_t>> counter =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class StreamRegistry {
 public:
  void register_tcp(std::uint16_t port, StreamService service);
  void register_udp(std::uint16_t port, StreamService service);
  // Replaces the backends of the service under `port`; an unknown port
  // changes nothing.
  void update_tcp_backends(std::uint16_t port, std::vector<core::SocketAddr> backends);
  void update_udp_backends(std::uint16_t port, std::vector<core::SocketAddr> backends);

  std::optional<StreamService> find_tcp(std::uint16_t port) const;
  std::optional<StreamService> find_udp(std::uint16_t port) const;

 private:
  struct Table {
    mutable std::shared_mutex mu;
    std::map<std::uint16_t, StreamService> services;
  };
  void register_in(Table& table, const char* message, std::uint16_t port, StreamService service);
  void update_in(Table& table, const char* message, std::uint16_t port,
                 std::vector<core::SocketAddr> backends);
  static std::optional<StreamService> find_in(const Table& table, std::uint16_t port);

  Table tcp_;
  Table udp_;
};

}  // namespace korvan::proxy
