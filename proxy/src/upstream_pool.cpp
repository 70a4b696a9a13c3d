#include "proxy/src/upstream_pool_internal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace korvan::proxy {

namespace {

// A pooled connection idle for less than this is reused without probing it.
constexpr auto kTrustIdle = std::chrono::milliseconds(250);

}  // namespace

UpstreamConnectionPtr take_idle(UpstreamPools& pools, const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg) {
  auto it = pools.find(st.get());
  if (it == pools.end()) return nullptr;
  IdlePool& pool = it->second;
  // A pool whose backend is gone, kept under an address now reused.
  if (pool.owner.expired()) {
    pools.erase(it);
    return nullptr;
  }
  const auto now = coarse_now();
  while (!pool.idle.empty()) {
    UpstreamConnectionPtr conn = std::move(pool.idle.back());
    pool.idle.pop_back();
    const auto idle = now - conn->idle_since;
    if (idle > cfg.pool_idle_timeout) continue;
    // A connection used a moment ago is taken as it is: the probe costs a
    // system call per request, and a backend closing it just now is covered
    // by the retry of a request without body. After a longer rest a closed
    // (0) or broken (error other than "nothing yet") connection, or one with
    // unexpected bytes waiting, is dropped.
    if (idle < kTrustIdle) return conn;
    char probe;
    const auto r = ::recv(conn->sock.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return conn;
  }
  return nullptr;
}

void sweep_pools(UpstreamPools& pools, const ProxyConfig& cfg) {
  const auto now = Clock::now();
  for (auto it = pools.begin(); it != pools.end();) {
    auto& idle = it->second.idle;
    std::erase_if(idle, [&](const UpstreamConnectionPtr& c) { return now - c->idle_since > cfg.pool_idle_timeout; });
    if (it->second.owner.expired() || idle.empty())
      it = pools.erase(it);
    else
      ++it;
  }
}

void put_idle(UpstreamPools& pools, const std::shared_ptr<BackendState>& st, const ProxyConfig& cfg,
              UpstreamConnectionPtr conn) {
  conn->idle_since = coarse_now();
  auto [it, added] = pools.try_emplace(st.get());
  IdlePool& pool = it->second;
  if (added || pool.owner.expired()) {
    pool.idle.clear();
    pool.owner = st;
  }
  if (pool.idle.size() < cfg.pool_max_idle_per_backend) pool.idle.push_back(std::move(conn));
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
