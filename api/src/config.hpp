#pragma once
// Settings from which the API router and its server are built. Read once when
// the router is built; later changes to a value have no effect on a running
// server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::api {

// The token-signing secret used when none is configured. Operators are expected
// to replace it; every command that falls back to it warns.
inline constexpr std::string_view kDefaultJwtSecret = "SET_A_REAL_KEY_HERE_NOW";

// An IPv4 or IPv6 address with a port, as the server binds it.
struct SocketAddress {
  std::string ip;  // canonical text of the address, without brackets
  std::uint16_t port = 0;
  bool is_v6 = false;

  // Accepts "a.b.c.d:port" and "[v6]:port" only: a host name is not an address.
  // Fails with "invalid socket address syntax".
  static core::Result<SocketAddress> parse(std::string_view text);
  // "0.0.0.0:3669", "[::1]:80".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;
};

// How much of the machine one API server may hold on behalf of clients that
// send nothing, or send slowly. Every connection costs a descriptor and
// buffers, so the cap on connections is also the server's memory ceiling.
struct ServerLimits {
  // A client must complete a request head within this time of connecting,
  // or of the first byte of a request that follows another on the same
  // connection.
  std::chrono::milliseconds head_timeout{10'000};
  // A keep-alive connection may sit between requests this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading a request body and writing an answer each get this long.
  std::chrono::milliseconds io_timeout{60'000};
  // Open connections at most; while at the cap the server accepts no more
  // (they wait in the listen queue). Lowered to fit the descriptor limit.
  std::uint32_t max_connections = 1024;
  // Request line plus headers. Generous so that long bearer tokens fit.
  std::uint32_t header_limit = 64 * 1024;
  // Event loops (threads) that serve connections; 0 is one per core.
  std::uint32_t event_loops = 0;
};

struct ApiConfig {
  core::Secret jwt_secret{std::string(kDefaultJwtSecret)};
  // The credential pair the token route accepts. Unset (or empty) means the
  // route issues no token at all.
  std::optional<std::string> token_api_key;
  std::optional<core::Secret> token_api_secret;
  std::vector<std::string> cors_origins;  // empty: any origin
  std::uint64_t cors_max_age_secs = 3600;
  bool cors_allow_credentials = false;
  SocketAddress bind = default_bind();
  std::uint32_t rate_limit_rps = 100;   // 0 is taken as 100
  std::uint32_t rate_limit_burst = 50;  // 0 is taken as 50
  bool rate_limit_enabled = true;
  bool swagger_enabled = true;
  ServerLimits limits;

  static SocketAddress default_bind();
};

}  // namespace korvan::api
