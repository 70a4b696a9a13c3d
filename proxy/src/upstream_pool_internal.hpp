#pragma once
// Kept-alive connections to backends, and the connecting of new ones.
// Library-private (see server_internal.hpp).
//
// A backend connection belongs to the client connection whose request opened
// it: it is reused only for that client connection's later requests and
// closed when the client connection ends. A backend that writes bytes nobody
// asked for (a second answer after the first, say) can therefore only ever
// confuse the client that talked to it, never hand one client's answer to
// another. Touched on the client connection's loop only.

#include <boost/beast/core/flat_buffer.hpp>

#include <memory>
#include <optional>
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

class UpstreamPoolList;

// The idle backend connections of one client connection. Its requests run one
// after another, so it holds at most one per backend, and at most
// `pool_max_idle_per_client` in all. Each entry remembers its backend's
// shared state: once that has expired the backend has left its set (and a
// new backend may reuse the address), so the entry is never taken again.
class UpstreamPool {
 public:
  // Registers with its loop's list, which must outlive it.
  explicit UpstreamPool(UpstreamPoolList& list);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // The idle connection to this backend, or null. A connection is handed
  // out only when it is younger than the idle limit and nothing waits on it:
  // the backend has neither closed it nor written anything since its last
  // answer. One that fails this is closed.
  UpstreamConnectionPtr take(const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg);
  // Keeps `conn` for this client connection's next request to the backend;
  // when the pool is full the connection is closed instead.
  void put(const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg, UpstreamConnectionPtr conn);
  // Closes the connections of backends that have left their sets and those
  // idle past the limit.
  void sweep(const ProxyConfig& cfg, Clock::time_point now);
  std::size_t size() const { return idle_.size(); }

 private:
  friend class UpstreamPoolList;
  struct Entry {
    const BackendState* key;
    std::weak_ptr<BackendState> owner;
    UpstreamConnectionPtr conn;
  };
  std::vector<Entry> idle_;
  UpstreamPoolList* list_;
  UpstreamPool* prev_ = nullptr;
  UpstreamPool* next_ = nullptr;
};

// The pools of the client connections of one loop, so that the loop can sweep
// them without waiting for their next request. Touched on that loop only.
class UpstreamPoolList {
 public:
  UpstreamPoolList() = default;
  UpstreamPoolList(const UpstreamPoolList&) = delete;
  UpstreamPoolList& operator=(const UpstreamPoolList&) = delete;

  void sweep(const ProxyConfig& cfg);

 private:
  friend class UpstreamPool;
  UpstreamPool* head_ = nullptr;
};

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
