#pragma once
// A socket address: an IPv4 or IPv6 address and a port. Equality covers the
// family, the address (for IPv6 with its scope id), the port and the IPv6 flow
// label, so two backends that differ only in scope are different addresses.
// Cheap to include: only Asio's address types, no sockets.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace korvan::core {

using IpAddr = boost::asio::ip::address;

struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  std::uint32_t flow_label = 0;  // IPv6 only; always 0 for addresses we build

  SocketAddr() = default;
  SocketAddr(IpAddr ip_, std::uint16_t port_) : ip(std::move(ip_)), port(port_) {}

  bool operator==(const SocketAddr& other) const {
    return ip == other.ip && port == other.port && flow_label == other.flow_label;
  }

  // "10.0.0.1:80"; IPv6 in brackets: "[::1]:80", "[fe80::1%2]:80".
  std::string to_string() const {
    if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
    return ip.to_string() + ":" + std::to_string(port);
  }
  friend std::ostream& operator<<(std::ostream& os, const SocketAddr& a) { return os << a.to_string(); }
};

}  // namespace korvan::core
