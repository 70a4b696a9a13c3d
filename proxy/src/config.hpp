#pragma once
// The settings of one proxy listener, built once and shared read-only by the
// listener and every connection it accepts.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

struct ProxyConfig {
  // Where the listener accepts connections: `http_addr` and, for a listener
  // that must not face every interface, further addresses of the same port.
  core::SocketAddr http_addr{boost::asio::ip::address_v4::any(), 80};
  std::vector<core::SocketAddr> extra_http_addrs;
  // Local addresses, besides loopback and the extra ones, whose connections
  // are private (offered internal routes) on a listener bound to every
  // address: the overlay address of a port widened for a public endpoint.
  std::vector<core::IpAddr> private_addrs;
  // Bind with SO_REUSEPORT, so that this listener can take over the port
  // from a narrower one of the same process before that one closes.
  bool share_port = false;
  // Stored for a TLS listener that this proxy does not run.
  core::SocketAddr https_addr{boost::asio::ip::address_v4::any(), 443};
  std::optional<std::string> tls_cert_path;

  std::string via_name = "korvan-proxy";
  bool add_x_forwarded_for = true;
  bool add_x_forwarded_proto = true;
  bool add_x_forwarded_host = true;
  bool add_x_real_ip = true;
  bool add_via = true;
  bool enabled = true;

  // Event loops (threads) of the listener; 0: one per core. Each
  // connection, with its backend connections, stays on one loop.
  unsigned event_loops = 0;
  // Client connections served at once by one listener; further ones wait in
  // the kernel's accept queue. The process as a whole serves at most as many
  // as its descriptor limit allows (see server.hpp).
  std::size_t max_connections = 10000;
  // Idle kept-alive backend connections one client connection keeps for its
  // next requests (one per backend at most). They are reused by no other
  // client connection and close with it.
  std::size_t pool_max_idle_per_client = 4;
  // An idle backend connection older than this is closed instead of reused;
  // also the TCP keep-alive idle time of backend connections.
  std::chrono::milliseconds pool_idle_timeout = std::chrono::seconds(90);
  // Connecting to a backend.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  // Receiving a whole request head, counted from the end of the previous
  // response (or from the accept).
  std::chrono::milliseconds header_read_timeout = std::chrono::seconds(30);
  // How long the backend may stay silent: from the request sent to the
  // final response head (interim answers do not extend it), and between
  // two reads of the response body. A body that keeps arriving, however
  // slowly, is never cut.
  std::chrono::milliseconds backend_timeout = std::chrono::seconds(30);
  // Any single read or write of a request or response body on the client side.
  std::chrono::milliseconds client_idle_timeout = std::chrono::seconds(30);
  // Largest request or response head accepted.
  std::uint32_t header_limit = 64 * 1024;
};

}  // namespace korvan::proxy
