#pragma once
// The HTTP/1.1 server that serves a Router on a TCP listener. The HTTP library
// lives entirely in server.cpp.
//
// Graceful shutdown: `shutdown()` closes the listener (new connections are
// refused), closes connections that are waiting for a request, and lets every
// request already being handled finish and be answered; `run()` returns once
// the last connection has ended.

#include <cstdint>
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
                                                         RouterPtr router);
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

 private:
  struct Impl;
  explicit ApiServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Serves `router` on `config.bind` until `shutdown_signal` completes, then
// shuts down gracefully. Logs INFO "Starting API server with graceful shutdown"
// (bind, swagger) before listening and "API server shut down" after. Fails with
// the listener's error (no context added).
core::Task<core::Status> serve_api_with_shutdown(ApiConfig config, RouterPtr router,
                                                 core::Task<void> shutdown_signal);

}  // namespace korvan::api
