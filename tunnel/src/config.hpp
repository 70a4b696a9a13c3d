#pragma once
// What a tunnel client is told: the server, the token and the services to
// expose, plus the timing of reconnection and of the connection's checks.
//
// Configurations are plain values and validate themselves: validate() returns
// success or an error whose message is the text of the first failing rule (no
// code of its own); the caller wraps it ("Invalid configuration: {}" in the
// command, the Config error in the run loop).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/secret.hpp"
#include "tunnel/src/protocol.hpp"

namespace korvan::tunnel {

struct TunnelServiceConfig {
  // 1 to 255 bytes of Unicode letters or digits, '-' or '_'; unique within
  // one configuration.
  std::string name;
  // Where the service listens on this machine (loopback); never 0.
  std::uint16_t local_port = 0;
  // The port asked for on the server; 0 lets the server choose.
  std::uint16_t remote_port = 0;
  TunnelServiceProtocol protocol = TunnelServiceProtocol::Tcp;

  core::Status validate() const;
  bool operator==(const TunnelServiceConfig&) const = default;
};

struct TunnelAgentConfig {
  // ws:// only for loopback servers; anything else needs wss:// so the token
  // never crosses a network in clear.
  std::string server_url;
  core::Secret token;
  std::vector<TunnelServiceConfig> services;
  // First pause after a failed connection; doubled after every pause up to
  // max_reconnect_interval.
  std::chrono::nanoseconds reconnect_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds max_reconnect_interval = std::chrono::seconds(60);
  // How long the server may take to answer Auth.
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(10);
  // Opening the connection (TCP, TLS and the WebSocket handshake) may take at
  // most this long: a server that swallows the handshake must not hold the
  // client forever.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Longest silence from the server on an open connection. After half of it
  // the client sends a WebSocket ping; a peer that stays silent for all of it
  // is taken as gone (a half-open connection) and the client reconnects.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);

  // The URL and token with no services and the default timings.
  static TunnelAgentConfig make(std::string server_url, core::Secret token);
  // Appends `service` (builder style).
  TunnelAgentConfig with_service(TunnelServiceConfig service) &&;

  core::Status validate() const;
};

// The pause after `delay`: doubled, capped at `max`; the doubling saturates
// instead of overflowing.
std::chrono::nanoseconds next_reconnect_delay(std::chrono::nanoseconds delay, std::chrono::nanoseconds max);

// "5s", "1.5s", "250ms": the compact duration text of messages.
std::string duration_debug(std::chrono::nanoseconds d);

}  // namespace korvan::tunnel
