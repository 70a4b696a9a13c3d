#pragma once
// The WebSocket client of the tunnel: ws:// over TCP and wss:// over TLS
// (verified against the system roots, so SSL_CERT_FILE and SSL_CERT_DIR
// apply; SNI and the certificate check use the URL's host), the standard
// opening handshake with no extra headers.
//
// A connection may be used by one receiver and one sender at the same time
// (the two "halves"), from any executor: every operation runs on the
// connection's own strand. WebSocket pings are answered by the connection
// itself while a receive is pending. Beast and OpenSSL stay in the .cpp.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::tunnel {

struct WsCloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct WsIncoming {
  enum class Kind {
    Binary,  // `data` holds the message
    Text,    // `data` holds the message
    Close,   // the peer's close message; `close` holds its frame when it had one
    Error,   // `data` holds the error's display; `timed_out` when it was silence
    End,     // the stream ended without a close message
  };
  Kind kind = Kind::Error;
  std::string data;
  std::optional<WsCloseFrame> close;
  bool timed_out = false;
};

struct WsOptions {
  // Bound on resolving, TCP connect, TLS and the opening handshake together.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // Longest silence on an open connection: a ping goes out after half of it,
  // and a receive fails with `timed_out` after all of it. Zero disables it.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Sends one binary message and waits until it is flushed. The error's
  // message is the WebSocket client's display of the failure.
  virtual core::Task<core::Status> send_binary(std::string bytes) = 0;
  // The next incoming message. At most one receive at a time; after an
  // Error, End or Close every further receive reports the same.
  virtual core::Task<WsIncoming> receive() = 0;
  // Sends a normal close message and waits for the peer's answer (or the
  // read time-out); the connection is unusable afterwards.
  virtual core::Task<void> close() = 0;
  // Closes the socket at once, without a close message: pending operations
  // complete with errors. Idempotent; callable from any thread.
  virtual void close_now() = 0;
};

using WsConnectionPtr = std::shared_ptr<WsConnection>;

// Opens a connection to `url` ("ws://host[:port]/path" or "wss://...").
// Failures carry the client's display text as their message.
core::Task<core::Result<WsConnectionPtr>> ws_connect(std::string url, WsOptions options);

}  // namespace korvan::tunnel
