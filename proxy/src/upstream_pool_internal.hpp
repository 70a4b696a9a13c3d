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
//
// While it waits in a pool, a one-byte read is outstanding on it, so that
// the loop learns from its own readiness events that the backend wrote or
// closed, without a system call when the connection is taken again. The
// read holds a share of the connection until its handler has run.
struct UpstreamConnection {
  explicit UpstreamConnection(LoopSocket s) : sock(std::move(s)) {}
  LoopSocket sock;
  boost::beast::flat_buffer buf;  // bytes read past the last response (normally none)
  Clock::time_point idle_since;
  bool pooled = false;    // idle in a pool, its watching read outstanding
  bool watching = false;  // the watching read's handler has not run yet
  bool stirred = false;   // the backend wrote or closed after its last answer
  char probe = 0;         // where the watching read puts a byte nobody asked for

  // Starts watching the idle connection (see above).
  static void watch(const std::shared_ptr<UpstreamConnection>& self);
  // Stops watching, for a request about to be sent on the connection. The
  // watching read's handler runs before the completion of any operation
  // started afterwards on this loop, so once the request has been written
  // `stirred` tells whether the backend wrote or closed before it.
  void unwatch();
};
using UpstreamConnectionPtr = std::shared_ptr<UpstreamConnection>;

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
    Entry(const BackendState* k, std::weak_ptr<BackendState> o, UpstreamConnectionPtr c)
        : key(k), owner(std::move(o)), conn(std::move(c)) {}
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&& o) noexcept {
      close();
      key = o.key;
      owner = std::move(o.owner);
      conn = std::move(o.conn);
      return *this;
    }
    // An entry dropped from the pool closes its connection: the watching
    // read, which holds a share, ends with it.
    ~Entry() { close(); }
    void close();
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
