#include "proxy/src/upstream_pool_internal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace korvan::proxy {

// Bytes nobody asked for would be read as the answer to the next request,
// and a connection the backend closed fails the next request, so either
// marks the connection as never to be reused. The read is queued with the
// loop's reactor: it costs no system call while the socket stays quiet
// (the last read of the answer emptied it) and is carried out by the
// readiness event that data or a close brings, however soon after the
// answer that comes.
void UpstreamConnection::watch(const std::shared_ptr<UpstreamConnection>& self) {
  self->pooled = true;
  self->watching = true;
  self->sock.async_read_some(asio::buffer(&self->probe, 1),
                             [self](const boost::system::error_code& ec, std::size_t) {
                               self->watching = false;
                               if (ec == asio::error::operation_aborted) return;
                               // Data, an end or an error: all the same, never reused.
                               self->stirred = true;
                               if (self->pooled) {
                                 boost::system::error_code ignored;
                                 self->sock.close(ignored);
                               }
                             });
}

void UpstreamConnection::unwatch() {
  pooled = false;
  if (!watching) return;
  boost::system::error_code ignored;
  sock.cancel(ignored);
}

void UpstreamPool::Entry::close() {
  if (!conn) return;
  conn->pooled = false;
  boost::system::error_code ignored;
  conn->sock.close(ignored);
  conn.reset();
}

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
    if (e.conn->stirred || !e.conn->sock.is_open()) return nullptr;
    e.conn->unwatch();
    return std::move(e.conn);
  }
  return nullptr;
}

void UpstreamPool::put(const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg, UpstreamConnectionPtr conn) {
  conn->idle_since = coarse_now();
  std::erase_if(idle_, [&](const Entry& e) { return e.key == st.get() || e.owner.expired(); });
  if (idle_.size() >= cfg.pool_max_idle_per_client) return;  // `conn` closes here
  UpstreamConnection::watch(conn);
  idle_.emplace_back(st.get(), st, std::move(conn));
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
  auto conn = std::make_shared<UpstreamConnection>(LoopSocket(ctx));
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
