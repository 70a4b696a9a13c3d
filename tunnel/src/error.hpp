#pragma once
// The one error classification of the tunnel client. Every failure of the
// codec, the configuration and the client is a core::Error whose outermost
// frame carries one of these codes and the display text below; the run loop
// decides from the code whether a failed connection is retried.
//
//   Protocol    "Protocol error: {message}"        malformed or unexpected frames
//   Auth        "Authentication error: {reason}"   the server refused the token
//   Connection  "Connection error: {source}"       socket, TLS or WebSocket failure;
//                                                  the source text is kept as its cause
//   Registry    "Registry error: {message}"
//   Config      "Configuration error: {message}"   an invalid TunnelAgentConfig
//   Timeout     "Operation timed out", or with what timed out:
//               "Operation timed out: {what}"
//   Shutdown    "Service is shutting down"

#include <string>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::tunnel {

enum class TunnelErrc { Protocol = 1, Auth, Connection, Registry, Config, Timeout, Shutdown };

const std::error_category& tunnel_category();
inline std::error_code make_error_code(TunnelErrc e) { return {static_cast<int>(e), tunnel_category()}; }

}  // namespace korvan::tunnel

template <>
struct std::is_error_code_enum<korvan::tunnel::TunnelErrc> : std::true_type {};

namespace korvan::tunnel {

core::Error protocol_error(std::string message);
core::Error auth_error(std::string reason);
core::Error connection_error(std::string source);
core::Error registry_error(std::string message);
core::Error config_error(std::string message);
core::Error timeout_error();
// The same, saying what timed out ("no answer to authentication within 10s").
core::Error timeout_error(std::string what);
core::Error shutdown_error();

// The tunnel code of the outermost frame, or an empty code for other errors.
TunnelErrc tunnel_errc(const core::Error& err);

}  // namespace korvan::tunnel
