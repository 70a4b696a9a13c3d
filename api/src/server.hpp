#pragma once
// The HTTP server that serves a Router on a TCP listener: each connection
// speaks HTTP/2 when it opens with the HTTP/2 preface (h2c with prior
// knowledge), HTTP/1.1 otherwise, through the same router, rate limiter,
// connection budget and limits on heads and bodies. The HTTP libraries live
// entirely in server.cpp (Beast) and h2_connection.cpp (libnghttp2).
//
// Threads: the server runs event loops of its own (core::EventLoops), one per
// thread, each a single-threaded I/O context. One listening socket accepts every connection
// and hands it to the least loaded loop, where the connection stays for its
// whole life: its reads, its writes and its router calls run on that loop's
// thread, so a connection needs no strand and the loops share nothing on a
// request's path but the router. Handlers therefore run on the server's
// loops; work they start on their current executor ends with the server.
// The listener is a single socket without SO_REUSEPORT, so a second server on
// a port in use fails instead of taking a share of its connections.
//
// Clients that hold connections without finishing requests are bounded by
// the ServerLimits: a request head must arrive within its time-out, a
// keep-alive connection may idle only so long, and at the connection cap the
// connection that has waited longest for a request is closed to make room
// for a new one (when every connection has a request in hand, new ones wait
// until one ends). A sweep on each loop, a few times per time-out period,
// closes that loop's connections that overran; a request itself arms no
// timer.
//
// Framing: a request whose end cannot be told for sure (a Transfer-Encoding
// that does not end in chunked, or beside Content-Length, two Host headers,
// a broken chunk) gets one error answer and the connection closes; nothing
// after it is read as another request. A client that waits for
// "100 Continue" is answered at once, without its body, when the answer
// does not depend on the body (no valid token, no such route).
//
// Graceful shutdown: `shutdown()` closes the listener (new connections are
// refused), closes connections that are waiting for a request, and lets every
// request already being handled finish and be answered; `run()` returns once
// the last connection has ended.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/src/config.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::api {

class Router;
using RouterPtr = std::shared_ptr<const Router>;

class ApiServer {
 public:
  // Opens the listener on `bind` (port 0 picks a free port) and starts the
  // event loops (`limits.event_loops`). Fails with the operating system's
  // error, e.g. "Address already in use (os error 98)".
  static core::Result<std::unique_ptr<ApiServer>> listen(const SocketAddress& bind,
                                                         RouterPtr router,
                                                         ServerLimits limits = {});
  // Shuts down if still serving, then stops and joins the event loops.
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  // The bound address (with the port the system chose for port 0).
  SocketAddress local_address() const;

  // Accepts and serves connections until `shutdown()`, then waits for the
  // connections in flight. Call once; the server must outlive it.
  core::Task<core::Status> run();
  // Thread-safe and idempotent.
  void shutdown();

  // Connections open right now (thread-safe).
  std::size_t open_connections() const;
  // The connection cap in force: the configured one, lowered to fit the
  // process's descriptor limit.
  std::size_t connection_cap() const;
  // The number of event loops serving connections.
  std::size_t event_loops() const;

  // Requests for `path` throw from inside their handling (as a handler's
  // bad_alloc would). Call before run().
  void throw_on_path_for_test(std::string path);

 private:
  struct Impl;
  explicit ApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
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
