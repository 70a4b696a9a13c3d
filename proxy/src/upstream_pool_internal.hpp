#pragma once
// Kept-alive connections to backends: one pool of idle connections per
// backend and event loop, shared by the client connections of that loop, and
// the connecting of new ones. Touched on the loop's thread only.
// Library-private (see server_internal.hpp).

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "proxy/src/config.hpp"
#include "proxy/src/error.hpp"
#include "proxy/src/lb.hpp"
#include "proxy/src/server_internal.hpp"

namespace korvan::proxy {

// A kept-alive connection to a backend.
struct UpstreamConnection {
  explicit UpstreamConnection(LoopSocket s) : sock(std::move(s)) {}
  LoopSocket sock;
  boost::beast::flat_buffer buf;  // bytes read past the last response (normally none)
  Clock::time_point idle_since;
};
using UpstreamConnectionPtr = std::unique_ptr<UpstreamConnection>;

// The idle connections of one loop to one backend, most recently used last.
// `owner` is the backend's shared state: once it has expired the backend has
// left its set, and a new backend whose state reuses the address starts
// with an empty pool.
struct IdlePool {
  std::weak_ptr<BackendState> owner;
  std::vector<UpstreamConnectionPtr> idle;
};

// The pools of one loop, by backend.
using UpstreamPools = std::unordered_map<const BackendState*, IdlePool>;

// An idle pooled connection to the backend that the backend has not closed,
// or null.
UpstreamConnectionPtr take_idle(UpstreamPools& pools, const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg);
// Keeps `conn` for the backend's next request, unless its pool is full.
void put_idle(UpstreamPools& pools, const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg,
              UpstreamConnectionPtr conn);
// Closes the pools of backends that have left their sets and the
// connections idle past the limit.
void sweep_pools(UpstreamPools& pools, const ProxyConfig& cfg);

struct ConnectResult {
  UpstreamConnectionPtr conn;
  std::optional<ProxyError> error;
};

// A new connection to `addr` on loop `ctx`, within the connect time limit
// (timed by `wd`), with TCP keep-alive on; a failure is logged in `errors`
// (a time-out is not: the caller answers it).
Aw<ConnectResult> connect_backend(boost::asio::io_context& ctx, const ProxyConfig& cfg, Watchdog& wd,
                                  ProxyErrorLog& errors, const core::SocketAddr& addr);

}  // namespace korvan::proxy
