#pragma once
// Idle keep-alive connections parked between requests, per origin.
//
// A connection belongs to the execution context it was made on (its socket is
// registered with that context's reactor), so the pool keeps one idle set per
// context and hands a connection back only to a caller on the same context:
// requests from different runtimes never share a socket. When a context shuts
// down, its idle connections are closed before its services go away, so a
// pool may outlive every runtime it was used on; destroying the pool closes
// the idle connections it still holds on every live context.
//
// What goes in is the caller's decision: `park` only accepts connections whose
// last exchange ended cleanly. The pool adds two guards of its own: an idle
// connection is closed once it has been idle for the time-out (one timer per
// context, armed only while that context holds idle connections; `take` also
// drops expired ones), and `take` never hands out a connection whose peer has
// already closed its side or sent bytes nobody asked for.
//
// Thread safety: `take` and `park` may be called concurrently from any thread
// of any context. Each context's idle set has one guard, a mutex held only
// for short map updates and closing sockets, never across I/O waits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/src/async.hpp"

namespace korvan::core {

// An idle connection as the pool holds it; the owner's type lives behind it.
class PooledConnection {
 public:
  virtual ~PooledConnection() = default;
  // The connected socket's descriptor, for the liveness check in `take`.
  virtual int native_handle() = 0;
};

using PooledConnectionPtr = std::unique_ptr<PooledConnection>;

struct ConnectionPoolSettings {
  // Idle connections kept per origin and context; 0 keeps none.
  std::size_t max_idle_per_origin = 32;
  // A connection idle this long is closed.
  std::chrono::milliseconds idle_timeout{90'000};
};

class ConnectionPool {
 public:
  explicit ConnectionPool(ConnectionPoolSettings settings);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The connection to `origin` parked most recently on `ex`'s execution
  // context that is still usable, or null. Expired and dead connections met on
  // the way are closed. `origin` is the caller's key: everything that makes a
  // connection unfit for another request (scheme, host, port, socket path,
  // TLS server name) must be part of it.
  PooledConnectionPtr take(const Executor& ex, const std::string& origin);

  // Keeps `conn` for a later `take` on the same context. Closes it instead
  // when the origin already has the maximum of idle connections, when pooling
  // is off, or when the context is shutting down.
  void park(const Executor& ex, const std::string& origin, PooledConnectionPtr conn);

  const ConnectionPoolSettings& settings() const { return settings_; }

 private:
  struct Shared;
  ConnectionPoolSettings settings_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvan::core
