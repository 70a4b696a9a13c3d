#pragma once
// The HTTP/1.1 server that serves a Router on a TCP listener. The HTTP library
// lives entirely in server.cpp.
//
// Clients that hold connections without finishing requests are bounded by
// the ServerLimits: a request head must arrive within its time-out, a
// keep-alive connection may idle only so long, and past the connection cap
// no more connections are accepted until one ends. A sweep that runs a few
// times per time-out period closes the connections that overran; a request
// itself arms no timer.
//
// Graceful shutdown: `shutdown()` closes the listener (new connections are
// refused), closes connections that are waiting for a request, and lets every
// request already being handled finish and be answered; `run()` returns once
// the last connection has ended.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/src/config.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::api {

class Router;
using RouterPtr = std::shared_ptr<const Router>;

class ApiServer {
 public:
  // Opens the listener on `bind` (port 0 picks a free port). Fails with the
  // operating system's error, e.g. "Address already in use (os error 98)".
  static core::Result<std::unique_ptr<ApiServer>> listen(core::Executor ex,
                                                         const SocketAddress& bind,
                                                         RouterPtr router,
                                                         ServerLimits limits = {});
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The bound address (with the port the system chose for port 0).
  SocketAddress local_address() const;

  // Accepts and serves connections until `shutdown()`, then waits for the
  // connections in flight. Call once.
  core::Task<core::Status> run();
  // Thread-safe and idempotent.
  void shutdown();

  // Connections open right now (thread-safe).
  std::size_t open_connections() const;
  // The connection cap in force: the configured one, lowered to fit the
  // process's descriptor limit.
  std::size_t connection_cap() const;

 private:
  struct Impl;
  explicit ApiServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Serves `router` on `config.bind` until `shutdown_signal` completes, then
// shuts down gracefully. Logs INFO "Starting API server with graceful shutdown"
// (bind, swagger) before listening and "API server shut down" after. Fails with
// the listener's error (no context added). `on_listening`, when set, is
// called once with the bound address before the first connection is served.
core::Task<core::Status> serve_api_with_shutdown(
    ApiConfig config, RouterPtr router, core::Task<void> shutdown_signal,
    std::function<void(const SocketAddress&)> on_listening = {});

}  // namespace korvan::api
