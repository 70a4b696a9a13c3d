#include "proxy/src/upstream_pool_internal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "proxy/src/read_hint_internal.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace korvan::proxy {

namespace {

// True when nothing waits on the connection: the backend has not closed it
// (a read would give 0), it is not broken, and the backend has written
// nothing since its last answer. Bytes nobody asked for would be read as the
// answer to the next request, so such a connection is never reused.
//
// One system call per reuse, on purpose. A read left outstanding on the idle
// socket (to learn of its bytes from the loop's readiness events) costs the
// same call here: the reactor tries every read at once and drops its
// readiness hint only at an end of stream. It adds a cancel and a handler
// run per reuse. A wait in place of the read costs a call too (the reactor
// re-arms the descriptor for each wait). Nor can the loop's read hint (see
// read_hint_internal.hpp) stand in for the peek: it knows only of arrivals
// whose events the loop has handled, and bytes whose event is still queued
// would be missed.
//
// The peek pays for itself: what it proves (an empty queue, now) is passed
// to the loop, so the read of the answer, started right after the request
// is written, waits for the answer instead of first trying a read that finds
// nothing (the backend has had no time to answer yet).
bool is_quiet(LoopSocket& sock) {
  char probe;
  const auto r = ::recv(sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
  note_nothing_to_read(sock);
  return true;
}

}  // namespace

UpstreamPool::UpstreamPool(UpstreamPoolList& list) : list_(&list) {
  next_ = list.head_;
  if (next_) next_->prev_ = this;
  list.head_ = this;
}

UpstreamPool::~UpstreamPool() {
  (prev_ ? prev_->next_ : list_->head_) = next_;
  if (next_) next_->prev_ = prev_;
}

UpstreamConnectionPtr UpstreamPool::take(const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->key != st.get()) continue;
    Entry e = std::move(*it);
    idle_.erase(it);
    // A state whose address was reused by a new backend: the old pool entry
    // expired with the backend that left.
    if (e.owner.expired()) return nullptr;
    if (coarse_now() - e.conn->idle_since > cfg.pool_idle_timeout) return nullptr;
    if (!is_quiet(e.conn->sock)) return nullptr;
    return std::move(e.conn);
  }
  return nullptr;
}

void UpstreamPool::put(const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg, UpstreamConnectionPtr conn) {
  conn->idle_since = coarse_now();
  std::erase_if(idle_, [&](const Entry& e) { return e.key == st.get() || e.owner.expired(); });
  if (idle_.size() >= cfg.pool_max_idle_per_client) return;  // `conn` closes here
  idle_.push_back(Entry{st.get(), st, std::move(conn)});
}

void UpstreamPool::sweep(const ProxyConfig& cfg, Clock::time_point now) {
  std::erase_if(idle_, [&](const Entry& e) {
    return e.owner.expired() || now - e.conn->idle_since > cfg.pool_idle_timeout;
  });
}

void UpstreamPoolList::sweep(const ProxyConfig& cfg) {
  const auto now = coarse_now();
  for (UpstreamPool* p = head_; p; p = p->next_)
    if (!p->idle_.empty()) p->sweep(cfg, now);
}

Aw<ConnectResult> connect_backend(asio::io_context& ctx, const ProxyConfig& cfg, Watchdog& wd,
                                  ProxyErrorLog& errors, const core::SocketAddr& addr) {
  auto conn = std::make_unique<UpstreamConnection>(LoopSocket(ctx));
  // Room for a head with every line end widened to CRLF, and the start of a
  // body read with it.
  conn->buf.max_size(2 * cfg.header_limit + kReadSlack);
  wd.arm(cfg.connect_timeout, &conn->sock, false);
  auto [ec] = co_await conn->sock.async_connect(to_endpoint(addr), kNothrow);
  wd.disarm();
  if (ec) {
    if (wd.fired()) co_return ConnectResult{nullptr, ProxyError::timeout(cfg.connect_timeout)};
    errors.backend_failed(ec.message(), addr);
    co_return ConnectResult{nullptr, ProxyError::backend_request("error trying to connect: " + ec.message())};
  }
  boost::system::error_code ignored;
  conn->sock.set_option(tcp::no_delay(true), ignored);
  conn->sock.set_option(asio::socket_base::keep_alive(true), ignored);
  const int idle = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(cfg.pool_idle_timeout).count());
  if (idle > 0) ::setsockopt(conn->sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  co_return ConnectResult{std::move(conn), std::nullopt};
}

}  // namespace korvan::proxy
