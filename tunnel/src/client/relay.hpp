#pragma once
// One tunnelled connection: the local TCP connection to the service and the
// data channel to the tunnel server, with bytes copied both ways.
//
// Data channel: a WebSocket of its own to the server's URL whose first
// message is the ConnectAck frame of the connection's id. The id, random and
// known only to the server and the authenticated client that received it in
// Connect, is the channel's credential. After it, each binary message carries
// stream bytes; an empty binary message ends that direction (half-close), and
// a close message or a lost connection ends both.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "tunnel/src/client/websocket.hpp"
#include "tunnel/src/uuid.hpp"

namespace korvan::tunnel {

struct RelayTarget {
  std::string server_url;
  WsOptions ws;
  Uuid connection_id{};
  std::uint16_t local_port = 0;  // on 127.0.0.1
};

class Relay {
 public:
  virtual ~Relay() = default;
  // Copies bytes both ways until both directions have ended or either side
  // fails; closes both connections before returning. Cancellable.
  virtual core::Task<void> run() = 0;
};

// Connects to the local service, then opens and attaches the data channel.
// The error's message is the reason to send the server in ConnectFail.
core::Task<core::Result<std::unique_ptr<Relay>>> open_relay(RelayTarget target);

}  // namespace korvan::tunnel
