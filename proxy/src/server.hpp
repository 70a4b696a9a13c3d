#pragma once
// The running HTTP reverse proxy of one port: it accepts client connections on
// the configured addresses, serves HTTP/1.x on each, and forwards every
// request to a backend of the route that matches it, or answers with a JSON
// error ({"error": "..."}: 404 no route, 503 no eligible backend, 400 a target
// that is not a URI, 502 a failed backend, 504 a backend that did not answer
// in time).
//
// Forwarding: bodies stream in both directions; hop-by-hop headers (and every
// name listed in Connection) are removed before the proxy writes its own
// X-Forwarded-For / Via (appended to) and X-Real-IP / X-Forwarded-Proto /
// X-Forwarded-Host (always the proxy's); Content-Length / Transfer-Encoding
// are rebuilt from what is actually sent. On a websocket route an upgrade
// request is tunnelled both ways after the backend's 101. What a backend sends
// is passed on as it arrives; the backend time limit is for silence (no head,
// or no byte of the body, for that long), and interim answers are bounded.
//
// Backend connections are kept alive per client connection: one is reused
// only for later requests of the client connection that opened it, and
// closed with it; one that has unread bytes waiting or has been closed by the
// backend is never reused. A backend's bytes thus reach only the client that
// asked, whatever the backend writes.
//
// Threads: the server runs its own event loops (ProxyConfig::event_loops,
// single-threaded each, started by bind()). Every accepted connection is
// pinned to one loop, with its backend connections, timers and pool, so a
// request takes no lock and crosses no thread; routes and backend sets are
// read from per-loop views of the router's published snapshots.
//
// Hostile input: the request target is normalised (target.hpp) before it is
// routed, and that same form is forwarded. A request whose framing or host
// cannot be trusted (a Transfer-Encoding other than a final chunked, several
// or invalid Host headers, CONNECT, a malformed or oversized head) is answered
// 400, 414, 431 or 501 and its connection closed. Chunk extensions, trailers
// and the head share the head limit; a connection's read buffer never holds
// more than that limit.
//
// Descriptors: every listener of the process shares one connection budget
// derived from RLIMIT_NOFILE (two descriptors per connection, a reserve kept
// for everything else the process does). At the budget, or when accept fails
// for want of descriptors, the connection that has waited longest for a
// request head is closed to make room; with none to close, accepting pauses
// (one rate-limited warning) instead of spinning.
//
// Lifetime: bind() opens every listening socket (so the caller learns a bind
// failure at once); run() accepts until shutdown(), which may be called from
// any thread and only stops accepting: open connections are served until they
// close. The object may be destroyed once run() has returned; connections
// keep what they need alive (the loops stop once the last one has ended).

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/socket_addr.hpp"

#include "proxy/src/config.hpp"
#include "proxy/src/error.hpp"
#include "proxy/src/routing.hpp"

namespace korvan::proxy {

class ProxyServer {
 public:
  ProxyServer(ProxyConfig config, ProxyRouterSharedPtr router);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Starts the event loops, then binds `http_addr` and every extra address;
  // on a failure nothing stays bound and the error is "Failed to bind to
  // {addr}: {reason}". Calling it again after success does nothing.
  std::optional<ProxyError> bind();
  // Binds when bind() has not run, then accepts until shutdown(). Returns the
  // bind failure, or nothing after a shutdown. May be awaited from any
  // executor; it completes there.
  core::Task<std::optional<ProxyError>> run();
  void shutdown();
  // shutdown(), then waits until every listening socket is closed.
  core::Task<void> stop();
  // Lets a listener bound later with `share_port` take the same port while
  // this one still listens (SO_REUSEPORT on the bound sockets).
  void allow_port_sharing();
  // Makes connections arriving on `ip` private from now on (see
  // ProxyConfig::private_addrs).
  void add_private_addr(core::IpAddr ip);

  // The bound addresses (the real port when the config asked for port 0).
  std::vector<core::SocketAddr> local_addrs() const;
  // The port routes are matched on: the configured one, or the bound one
  // when the config asked for port 0.
  std::uint16_t route_port() const;
  const ProxyConfig& config() const;

  struct Impl;  // shared with the accept loops and connections

 private:
  std::shared_ptr<Impl> impl_;
};

// Tests: called on every server with the path of each routed request before
// it is forwarded; it may throw, as a failing allocation would. Set it while
// no server runs.
void set_request_hook_for_test(std::function<void(std::string_view path)> hook);

}  // namespace korvan::proxy
