#include "proxy/src/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>

#include "core/src/accept_loop.hpp"
#include "core/src/async.hpp"
#include "core/src/event_loops.hpp"
#include "core/src/report_throttle.hpp"
#include "observability/src/log.hpp"
#include "proxy/src/connection_budget_internal.hpp"
#include "proxy/src/heads_internal.hpp"
#include "proxy/src/read_hint_internal.hpp"
#include "proxy/src/upstream_pool_internal.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace korvan::proxy {

namespace {

constexpr const char* kServerTarget = "korvan_proxy::server";
constexpr const char* kServiceTarget = "korvan_proxy::service";
constexpr std::size_t kBodyChunk = 64 * 1024;
// Interim (1xx) answers taken before the final one of a request: a few are
// normal (100 Continue, 103 Early Hints, 102 Processing now and then); more is
// a backend gone wrong, answered 502.
constexpr int kMaxInterimAnswers = 32;
// A request body left unread by an error answer is read and dropped up to this
// size so the connection stays usable; a longer one closes the connection.
constexpr std::uint64_t kDrainLimit = 1024 * 1024;
std::string endpoint_text(const tcp::endpoint& ep) { return core::SocketAddr(ep.address(), ep.port()).to_string(); }

bool is_idempotent(http::verb v) {
  switch (v) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

// What one event loop keeps for the connections pinned to it. Touched on that
// loop's thread only.
struct LoopState {
  LoopState(asio::io_context& c, std::size_t i)
      : ctx(c), index(i), parked(std::make_shared<core::IdleList>(c.get_executor())) {
    connection_budget().add_loop(parked);
  }
  ~LoopState() { connection_budget().remove_loop(parked); }
  LoopState(const LoopState&) = delete;
  LoopState& operator=(const LoopState&) = delete;

  asio::io_context& ctx;
  const std::size_t index;  // in the server's event loops
  ProxyRouter::View routes;
  // Balancers are never removed from their router, so their addresses stay valid.
  std::unordered_map<const LoadBalancer*, LoadBalancer::View> balancers;
  UpstreamPoolList pools;  // of this loop's client connections
  core::IdleListPtr parked;
};

}  // namespace

struct ProxyServer::Impl {
  // Declared first: destroyed last, after every I/O object bound to a loop.
  core::EventLoopsPtr loops;
  ProxyConfig config;
  ProxyRouterSharedPtr router;
  std::vector<std::unique_ptr<LoopState>> loop_states;  // one per loop
  // On loop 0, with the accept loops and their timers.
  std::vector<std::unique_ptr<LoopAcceptor>> acceptors;
  std::optional<LoopTimer> slot_free;  // woken when a connection ends at max_connections
  std::vector<core::SocketAddr> bound;
  std::uint16_t port = 0;
  bool wildcard = false;  // bound to every address: internal routes need a private local address
  std::atomic<bool> stopping{false};
  // Accept loops still running, and whether the acceptors have been closed
  // after a shutdown. The caller's side of run() and stop() polls these
  // rather than being woken from a loop: nothing of the caller's executor is
  // ever held by a loop, so the caller's runtime may go first.
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> open{0};  // this listener's connections
  ProxyErrorLog errors;               // failures of requests not (yet) routed
  // loops, acceptors, bound and private_addrs. Taken by the control calls and
  // once per accepted connection, never per request.
  mutable std::mutex mu;
  std::vector<core::IpAddr> private_addrs;

  Impl(ProxyConfig c, ProxyRouterSharedPtr r)
      : config(std::move(c)), router(std::move(r)), private_addrs(config.private_addrs) {}

  bool is_private_local(const tcp::endpoint& local) const {
    if (!wildcard) return true;
    auto ip = local.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_loopback()) return true;
    for (const auto& a : config.extra_http_addrs)
      if (a.ip == ip) return true;
    std::lock_guard lock(mu);
    for (const auto& a : private_addrs)
      if (a == ip) return true;
    return false;
  }

  LoopState& home() { return *loop_states.front(); }

  // The loop with the fewest connections (the accept loops only: they all
  // run on loop 0).
  LoopState& pick_loop() { return *loop_states[loops->least_loaded()]; }

  // On loop 0: closes the acceptors (their addresses are free afterwards).
  void close_acceptors() {
    beast::error_code ec;
    for (auto& a : acceptors) a->close(ec);
    if (slot_free) slot_free->cancel();
    closed.store(true);
  }

  // On the connection's loop once it has ended; `self` is this server. The
  // connection may hold the server's last share, so the wake-up it posts
  // holds one of its own: the server, its timer with it, may otherwise be
  // gone, on this loop, by the time loop 0 runs the wake-up.
  static void connection_ended(const std::shared_ptr<Impl>& self, LoopState& loop) {
    self->loops->unpin(loop.index);
    // At the limit the accept loop waits for a place; it is woken on its loop.
    if (self->open.fetch_sub(1) >= self->config.max_connections)
      asio::post(self->home().ctx, [self] {
        if (self->slot_free) self->slot_free->cancel();
      });
  }
};

namespace {

using ImplPtr = std::shared_ptr<ProxyServer::Impl>;

std::function<void(std::string_view)> request_hook_for_test;

// The chunk extensions a request body may still carry: they share what its
// head left of the head limit.
struct ExtensionBudget {
  std::size_t left = 0;
  void operator()(std::uint64_t, beast::string_view ext, beast::error_code& ec) {
    if (ext.size() > left)
      ec = http::error::header_limit;
    else
      left -= ext.size();
  }
};

// What a request is forwarded with, worked out before anything of it is
// sent. Kept by its connection rather than in the request's coroutine frame.
struct RequestPlan {
  Target target;
  std::optional<std::string_view> sent_host;  // the Host the backend gets (none: no Host)
  bool host_from_backend = false;             // ... which is the backend's address
  std::string backend_host;
  const Route* route = nullptr;
  LoadBalancer* balancer = nullptr;
  LoadBalancer::View* balancer_view = nullptr;
  std::optional<BackendLease> lease;
  core::SocketAddr backend;
  BodyMode body = BodyMode::None;
  std::uint64_t length = 0;
  bool upgrade = false;  // a websocket upgrade the route allows
  bool head_request = false;
  bool idempotent = false;
  unsigned client_version = 11;
  bool client_keep_alive = false;
  bool send_continue = false;  // "100 Continue" is still owed before the body
};

// Everything one client connection keeps between its requests. Buffers are
// allocated when first needed: an idle connection holds only its read buffer.
struct Conn {
  Conn(ImplPtr s, LoopState& l, LoopSocket& cl, std::shared_ptr<Watchdog> w)
      : srv(std::move(s)), loop(l), client(cl), wd(std::move(w)), pool(l.pools), errors(&srv->errors),
        cbuf(srv->config.header_limit + kReadSlack) {}
  ImplPtr srv;
  LoopState& loop;
  LoopSocket& client;
  std::shared_ptr<Watchdog> wd;
  // This client connection's own backend connections: reused for its later
  // requests only, closed with it.
  UpstreamPool pool;
  std::string client_ip;
  std::string remote;  // peer address text, for logs
  bool private_local = false;
  // Where this request's failures are logged: the listener's log until the
  // request is routed, then its service's.
  ProxyErrorLog* errors = nullptr;
  bool continue_sent = false;  // this request's "100 Continue" went out
  bool closing_answer = false;  // an error answer went out with "connection: close"
  std::size_t head_bytes = 0;  // size of this request's head
  beast::flat_buffer cbuf;     // never larger than the head limit and the slack
  std::unique_ptr<char[]> chunk_;
  std::string head;            // outgoing head, reused
  // The header fields of the current request and its response: emptied
  // before each request is read, when neither parser of the last is left.
  // Large enough for common heads; what does not fit comes from the heap.
  core::Arena fields{2048};
  std::optional<ResParser> rp;  // the current request's response; emptied after it
  std::optional<RequestPlan> plan;  // the current request's; emptied after it
  // Set on the request parser, which keeps a reference: it lives as long as
  // the parser, error answers that read the rest of a body included.
  ExtensionBudget extensions;
  ConnectionNames conn_names;  // names listed in Connection, reused
  std::array<char, 24> size_line{};

  char* chunk() {
    if (!chunk_) chunk_.reset(new char[kBodyChunk]);
    return chunk_.get();
  }
};

// What a forwarded request left behind for its connection.
struct Outcome {
  bool keep_alive = false;
  // An error answer still owed to the client. A request's failures are
  // answered by its connection's loop, not from inside the request: every
  // awaited answer there would take room in the request's coroutine frame,
  // and a frame small enough is recycled by the loop's thread instead of
  // being allocated for each request.
  std::optional<ProxyError> answer;
  bool untrusted_framing = false;  // the answer closes: nothing after the head is read
};

// A request answered (or a client gone); the connection stays when `keep_alive`.
Outcome answered(bool keep_alive) {
  Outcome o;
  o.keep_alive = keep_alive;
  return o;
}

// A request whose error answer is still to be written.
Outcome refuse(ProxyError e, bool untrusted_framing = false) {
  Outcome o;
  o.answer.emplace(std::move(e));
  o.untrusted_framing = untrusted_framing;
  return o;
}

// Writes the JSON error answer (its head alone for a HEAD request); false
// when the client is gone.
Aw<bool> write_error(Conn& c, const ProxyError& e, bool keep_alive, bool head_request = false) {
  build_error_answer(c.head, e, keep_alive, head_request);
  c.wd->arm(c.srv->config.client_idle_timeout, &c.client, true);
  auto [ec, n] = co_await asio::async_write(c.client, asio::buffer(c.head), kNothrow);
  if (!keep_alive) c.closing_answer = true;
  co_return !ec;
}

// After an answer that closes the connection with request bytes possibly
// unread: stop sending, then read and drop what the client still sends for a
// short, bounded while, so that closing with unread data does not reset the
// connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 256 * 1024;

Aw<void> linger_close(Conn& c) {
  beast::error_code ec;
  c.client.shutdown(LoopSocket::shutdown_send, ec);
  c.wd->arm(std::min<Clock::duration>(kLingerTime, c.srv->config.client_idle_timeout), &c.client, true);
  char drop[4096];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto [rec, n] = co_await c.client.async_read_some(asio::buffer(drop), kNothrow);
    if (rec) break;
    dropped += n;
  }
  c.wd->disarm();
}

// Reads and drops what is left of the request body, up to kDrainLimit; true
// when the whole body was consumed.
Aw<bool> drain_request_body(Conn& c, ReqParser& p) {
  std::uint64_t seen = 0;
  while (!p.is_done()) {
    if (seen > kDrainLimit) co_return false;
    p.get().body().data = c.chunk();
    p.get().body().size = kBodyChunk;
    c.wd->arm(c.srv->config.client_idle_timeout, &c.client, true);
    auto [ec, n] = co_await http::async_read(c.client, c.cbuf, p, kNothrow);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    seen += kBodyChunk - p.get().body().size;
  }
  co_return true;
}

// Answers a request-level failure; the connection stays when the request body
// could be consumed and the client asked to keep it. `close`: the request's
// framing cannot be trusted, so nothing after its head is read.
Aw<Outcome> answer_error(Conn& c, ReqParser& p, const ProxyError& e, bool close = false) {
  c.errors->proxy_error(e);
  bool keep = !close && p.get().keep_alive();
  if (keep && !p.is_done()) {
    // A client that waits for "100 Continue" before its body gets the answer
    // at once; its body is never read, so the connection cannot be kept.
    if (expects_continue(p) && !c.continue_sent)
      keep = false;
    else
      keep = co_await drain_request_body(c, p);
  }
  const bool written = co_await write_error(c, e, keep, p.get().method() == http::verb::head);
  co_return answered(keep && written);
}

// Writes one piece of a body (with the pending head in front, and the chunk
// framing when the body is chunked). `last` ends a chunked body.
Aw<beast::error_code> write_piece(Conn& c, LoopSocket& to, bool& head_pending, BodyMode mode,
                                               const char* data, std::size_t n, bool last) {
  std::array<asio::const_buffer, 5> bufs;
  std::size_t count = 0;
  if (head_pending) bufs[count++] = asio::buffer(c.head);
  if (mode == BodyMode::Chunked && n > 0) {
    char* p = c.size_line.data();
    auto [end, ec] = std::to_chars(p, p + 16, n, 16);
    *end++ = '\r';
    *end++ = '\n';
    bufs[count++] = asio::buffer(p, static_cast<std::size_t>(end - p));
  }
  if (n > 0) bufs[count++] = asio::buffer(data, n);
  if (mode == BodyMode::Chunked && n > 0) bufs[count++] = asio::buffer("\r\n", 2);
  if (mode == BodyMode::Chunked && last) bufs[count++] = asio::buffer("0\r\n\r\n", 5);
  if (count == 0) co_return beast::error_code{};
  auto [ec, written] =
      co_await asio::async_write(to, std::span<const asio::const_buffer>(bufs.data(), count), kNothrow);
  head_pending = false;
  co_return ec;
}

// Copies bytes one way until `from` ends. Its end of stream is passed on as
// a half-close, so the other direction keeps flowing; any other failure ends
// both directions.
Aw<void> pump(LoopSocket& from, LoopSocket& to, Clock::time_point& last_activity) {
  constexpr std::size_t kTunnelChunk = 16 * 1024;
  std::unique_ptr<char[]> buf(new char[kTunnelChunk]);
  beast::error_code ignored;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kTunnelChunk), kNothrow);
    if (ec == asio::error::eof) {
      to.shutdown(LoopSocket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    last_activity = Clock::now();
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.get(), n), kNothrow);
    if (wec) break;
    last_activity = Clock::now();
  }
  from.shutdown(LoopSocket::shutdown_both, ignored);
  to.shutdown(LoopSocket::shutdown_both, ignored);
}

// Ends when nothing has passed either way for `idle`.
Aw<void> idle_limit(const Clock::time_point& last_activity, Clock::duration idle) {
  LoopTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto deadline = last_activity + idle;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(kNothrow);
  }
}

// Passes bytes both ways until both sides have closed, one side fails, or
// the tunnel has been idle for the client idle time.
Aw<void> tunnel(Conn& c, UpstreamConnection& up) {
  using asio::experimental::awaitable_operators::operator||;
  using asio::experimental::awaitable_operators::operator&&;
  c.wd->disarm();
  if (c.cbuf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(up.sock, c.cbuf.data(), kNothrow);
    if (ec) co_return;
    c.cbuf.consume(c.cbuf.size());
  }
  if (up.buf.size() > 0) {
    auto [ec, n] = co_await asio::async_write(c.client, up.buf.data(), kNothrow);
    if (ec) co_return;
    up.buf.consume(up.buf.size());
  }
  Clock::time_point last_activity = Clock::now();
  co_await ((pump(c.client, up.sock, last_activity) && pump(up.sock, c.client, last_activity)) ||
            idle_limit(last_activity, c.srv->config.client_idle_timeout));
}

// Another eligible backend than `not_this`, when the set has one.
std::optional<BackendLease> select_other(LoadBalancer& lb, LoadBalancer::View& view, const core::SocketAddr& not_this) {
  for (int i = 0; i < 3; ++i) {
    auto l = lb.select(view);
    if (!l) return std::nullopt;
    if (!(l->backend().addr == not_this)) return l;
  }
  return std::nullopt;
}

// How sending a request's body to its backend ended: `ec` is the backend's
// failure (the request may then be tried again or answered 502); `outcome`,
// when set, ends the request on the client's side.
struct BodySent {
  beast::error_code ec;
  std::optional<Outcome> outcome;
};

// Sends the pending head and then the request body as it arrives, after a
// "100 Continue" when the client waits for one (`send_continue`, cleared
// once sent).
Aw<BodySent> send_request_body(Conn& c, ReqParser& p, LoopSocket& to, BodyMode body, bool& send_continue) {
  const auto& cfg = c.srv->config;
  BodySent result;
  if (send_continue) {
    send_continue = false;
    c.wd->arm(cfg.client_idle_timeout, &c.client, true);
    auto [wec, n] = co_await asio::async_write(c.client, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), kNothrow);
    if (wec) {
      result.outcome = answered(false);
      co_return result;
    }
    c.continue_sent = true;
  }
  bool head_pending = true;
  while (!result.ec && !p.is_done()) {
    p.get().body().data = c.chunk();
    p.get().body().size = kBodyChunk;
    // Passed on as it arrives, like a response body.
    c.wd->arm(cfg.client_idle_timeout, &c.client, true);
    auto [rec, n] = co_await http::async_read_some(c.client, c.cbuf, p, kNothrow);
    if (rec == http::error::need_buffer) rec = {};
    if (rec) {
      KORVAN_DEBUG(kServerTarget, "Connection error", {{"error", rec.message()}, {"remote_addr", c.remote}});
      // A body that breaks the framing or the limits gets its answer;
      // a client that is gone gets none.
      if (rec == http::error::header_limit || rec == http::error::buffer_overflow)
        result.outcome = refuse(ProxyError::head_too_large(), true);
      else if (rec.category() == http::make_error_code(http::error::bad_chunk).category() &&
               rec != http::error::partial_message)
        result.outcome = refuse(ProxyError::invalid_request(rec.message()), true);
      else
        result.outcome = answered(false);
      co_return result;
    }
    const std::size_t got = kBodyChunk - p.get().body().size;
    c.wd->arm(cfg.backend_timeout, &to, false);
    result.ec = co_await write_piece(c, to, head_pending, body, c.chunk(), got, p.is_done());
  }
  co_return result;
}

// Passes the response body on to the client, the head (in c.head) with its
// first piece, so that a backend that fails before any byte still gets the
// client a proper 502. Nothing when the whole body went out; otherwise how
// the request ends.
Aw<std::optional<Outcome>> relay_response_body(Conn& c, UpstreamConnection& up, ResParser& rp, BodyMode mode,
                                               const core::SocketAddr& backend) {
  const auto& cfg = c.srv->config;
  bool head_pending = true;
  if (mode == BodyMode::None) {
    rp.get().body().data = nullptr;
    rp.get().body().size = 0;
  }
  rp.eager(true);
  while (!rp.is_done()) {
    rp.get().body().data = c.chunk();
    rp.get().body().size = kBodyChunk;
    // What is already buffered (often the whole body, read with the head) is
    // parsed at once, without a trip through the loop's queue; the socket is
    // read only when that gave nothing.
    beast::error_code rec;
    if (up.buf.size() > 0) {
      const std::size_t used = rp.put(up.buf.data(), rec);
      up.buf.consume(used);
      if (rec == http::error::need_more || rec == http::error::need_buffer) rec = {};
    }
    // What arrives is passed on as it arrives (a stream of events, a slow
    // download): one read, not a full chunk, and the time limit is for
    // silence between reads, not for the whole body.
    if (!rec && rp.get().body().size == kBodyChunk && !rp.is_done()) {
      c.wd->arm(cfg.backend_timeout, &up.sock, false);
      auto [read_ec, n] = co_await http::async_read_some(up.sock, up.buf, rp, kNothrow);
      rec = read_ec == http::error::need_buffer ? beast::error_code{} : read_ec;
    }
    if (rec) {
      const bool timed_out = c.wd->fired();
      c.wd->disarm();
      c.errors->backend_failed(timed_out ? std::string("timed out reading the response body") : rec.message(),
                               backend);
      if (!head_pending) co_return answered(false);  // the client cannot be told any more
      if (timed_out) co_return refuse(ProxyError::timeout(cfg.backend_timeout));
      co_return refuse(ProxyError::backend_request(rec.message()));
    }
    const std::size_t got = kBodyChunk - rp.get().body().size;
    if (got == 0 && !rp.is_done()) continue;
    c.wd->arm(cfg.client_idle_timeout, &c.client, true);
    auto wec = co_await write_piece(c, c.client, head_pending, mode, c.chunk(), got, rp.is_done());
    if (wec) co_return answered(false);
  }
  if (head_pending) {
    c.wd->arm(cfg.client_idle_timeout, &c.client, true);
    auto wec = co_await write_piece(c, c.client, head_pending, mode, nullptr, 0, true);
    if (wec) co_return answered(false);
  }
  co_return std::nullopt;
}

// How reading a response's final head ended.
struct HeadRead {
  beast::error_code ec;
  bool timed_out = false;  // the time limit passed among interim answers
  bool flood = false;      // more interim answers than are taken
};

// Reads the response head into c.rp; interim answers other than 101 are
// skipped. The final head must come within one time limit, however many
// interim answers precede it, and only so many are taken: a backend pouring
// them out would otherwise keep this loop parsing (its reads complete at
// once, so the watchdog's cancel never lands) and hold up every connection
// on it.
Aw<HeadRead> read_final_head(Conn& c, UpstreamConnection& up, bool head_request) {
  const auto& cfg = c.srv->config;
  HeadRead result;
  c.wd->arm(cfg.backend_timeout, &up.sock, false);
  const auto head_deadline = core::deadline_after(coarse_now(), cfg.backend_timeout);
  int interim = 0;
  for (;;) {
    auto& rp = c.rp.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&c.fields)));
    rp.header_limit(cfg.header_limit);
    rp.body_limit(boost::none);
    if (head_request) rp.skip(true);
    auto& ec = result.ec;
    ec = co_await read_response_head(up.sock, up.buf, cfg.header_limit);
    if (ec) co_return result;
    // The whole head is buffered: it is parsed in place, without another
    // trip through the executor.
    const std::size_t used = rp.put(up.buf.data(), ec);
    up.buf.consume(used);
    if (!ec && !rp.is_header_done()) ec = http::error::partial_message;
    if (ec) co_return result;
    const unsigned s = rp.get().result_int();
    if (s / 100 != 1 || s == 101) co_return result;
    if (c.wd->fired() || coarse_now() >= head_deadline) {
      result.timed_out = true;
      ec = asio::error::timed_out;
      co_return result;
    }
    if (++interim > kMaxInterimAnswers) {
      result.flood = true;
      co_return result;
    }
  }
}

// The request's head for its backend, into c.head.
bool build_head_for(Conn& c, const ReqParser& p, RequestPlan& q);

// Routes a request and chooses its backend: the connection's plan for it,
// with the head for the backend in c.head. Nothing when the request is to be
// forwarded; otherwise how it ends (its error answer). Not a coroutine, so
// that none of this takes room in the request's frame.
std::optional<Outcome> plan_request(Conn& c, ReqParser& p) {
  const auto& cfg = c.srv->config;
  const auto& req = p.get();
  c.continue_sent = false;
  c.errors = &c.srv->errors;
  // Chunk extensions share what the head left of the head limit.
  c.extensions.left = cfg.header_limit > c.head_bytes ? cfg.header_limit - c.head_bytes : 0;
  p.on_chunk_header(c.extensions);

  if (auto bad = check_framing(p)) return refuse(*bad, true);
  RequestPlan& q = c.plan.emplace();
  // `host` is what the request is routed on, `sent_host` the Host the
  // backend gets: the client's (an empty one stays empty), an absolute
  // target's authority in its place, or for an HTTP/1.0 request without
  // any the backend's own address, so that it still arrives as a valid
  // HTTP/1.1 request.
  std::optional<std::string_view> host;
  bool has_host_header = false;
  {
    auto it = req.find(http::field::host);
    // At most one Host: check_framing refused more.
    if (it != req.end()) {
      has_host_header = true;
      q.sent_host = it->value();
      if (!it->value().empty()) {
        if (!is_valid_host(it->value())) return refuse(ProxyError::invalid_request("invalid Host header"), true);
        host = it->value();
      }
    }
  }
  {
    auto parsed = parse_target(std::string_view(req.target()));
    if (auto* e = std::get_if<ProxyError>(&parsed)) return refuse(std::move(*e), true);
    q.target = std::move(std::get<Target>(parsed));
  }
  const Target& target = q.target;
  // An absolute target names the host itself, whatever Host says; it is
  // routed on its host alone.
  if (target.authority) {
    host = target.authority_host;
    q.sent_host = target.authority;
  } else if (!has_host_header && req.version() >= 11) {
    return refuse(ProxyError::invalid_request("missing Host header"), true);
  }
  q.host_from_backend = !q.sent_host;
  const std::string_view path = target.path;

  KORVAN_DEBUG(kServiceTarget, "Routing request",
               {{"method", std::string_view(req.method_string())}, {"host", host.value_or("")}, {"path", path}});
  const RouteEntry* entry = c.srv->router->match(c.loop.routes, c.srv->port, host, path, c.private_local);
  if (!entry) return refuse(ProxyError::route_not_found(host.value_or(""), path));
  q.route = &entry->route;
  c.errors = entry->errors.get();
  if (request_hook_for_test) request_hook_for_test(path);
  q.balancer = entry->balancer.get();
  q.balancer_view = &c.loop.balancers[q.balancer];
  q.lease = q.balancer->select(*q.balancer_view);
  if (!q.lease) return refuse(ProxyError::no_healthy_backends(q.route->service));
  q.backend = q.lease->backend().addr;
  KORVAN_INFO(kServiceTarget, "Forwarding request",
              {{"method", std::string_view(req.method_string())},
               {"host", host.value_or("")},
               {"path", path},
               {"backend", q.backend.to_string()},
               {"service", q.route->service}});

  if (p.chunked()) {
    q.body = BodyMode::Chunked;
  } else if (auto len = p.content_length(); len && *len > 0) {
    q.body = BodyMode::Length;
    q.length = *len;
  }
  q.upgrade = build_head_for(c, p, q);
  q.head_request = req.method() == http::verb::head;
  q.idempotent = is_idempotent(req.method());
  q.client_version = req.version();
  q.client_keep_alive = req.keep_alive();
  q.send_continue = q.body != BodyMode::None && expects_continue(p);
  return std::nullopt;
}

// The request's head for its backend, into c.head, again after the backend
// changed when the backend's address is what it sends as Host. Returns whether
// the request asks for an upgrade its route allows.
bool build_head_for(Conn& c, const ReqParser& p, RequestPlan& q) {
  if (q.host_from_backend) {
    q.backend_host = q.backend.to_string();
    q.sent_host = q.backend_host;
  }
  return build_request_head(c.head, c.conn_names, c.srv->config, c.client_ip, p, *q.route, q.target.path,
                            q.target.query, q.body, q.length, q.sent_host);
}

// One request: route, choose a backend, forward, stream the answer back.
Aw<Outcome> forward(Conn& c, ReqParser& p) {
  if (auto refused = plan_request(c, p)) co_return std::move(*refused);
  const auto& cfg = c.srv->config;
  RequestPlan& q = *c.plan;

  const std::shared_ptr<BackendState>* st = &q.lease->backend().state;
  // A reused connection that the backend closed just before our request may
  // fail before any answer; an idempotent request without a body is then
  // sent once more on a fresh connection. A failed connect is tried once on
  // another backend for an idempotent request (nothing has been sent).
  UpstreamConnectionPtr up;
  // The response's parser is the connection's, kept out of this frame.
  std::optional<ResParser>& rp = c.rp;
  bool tried_other = false;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) up = c.pool.take(*st, cfg);
    if (up) {
      reused = true;
    } else {
      auto r = co_await connect_backend(c.loop.ctx, cfg, *c.wd, *c.errors, q.backend);
      if (r.error) {
        std::optional<BackendLease> other;
        if (q.idempotent && !tried_other) other = select_other(*q.balancer, *q.balancer_view, q.backend);
        if (!other) co_return refuse(*r.error);
        tried_other = true;
        q.lease = std::move(*other);
        q.backend = q.lease->backend().addr;
        if (q.host_from_backend) build_head_for(c, p, q);
        st = &q.lease->backend().state;
        up = c.pool.take(*st, cfg);
        if (!up) {
          r = co_await connect_backend(c.loop.ctx, cfg, *c.wd, *c.errors, q.backend);
          if (r.error) co_return refuse(*r.error);
        } else {
          reused = true;
        }
      }
      if (!up) up = std::move(r.conn);
    }

    // Request head, then the body as it arrives.
    beast::error_code ec;
    if (q.body == BodyMode::None) {
      bool head_pending = true;
      c.wd->arm(cfg.backend_timeout, &up->sock, false);
      ec = co_await write_piece(c, up->sock, head_pending, q.body, nullptr, 0, false);
    } else {
      auto sent = co_await send_request_body(c, p, up->sock, q.body, q.send_continue);
      if (sent.outcome) co_return std::move(*sent.outcome);
      ec = sent.ec;
    }
    if (ec) {
      c.wd->disarm();
      if (reused && q.idempotent && q.body == BodyMode::None && !c.wd->fired()) {
        up.reset();
        continue;
      }
      c.errors->backend_failed(ec.message(), q.backend);
      if (c.wd->fired()) co_return refuse(ProxyError::timeout(cfg.backend_timeout));
      co_return refuse(ProxyError::backend_request(ec.message()));
    }

    const HeadRead head = co_await read_final_head(c, *up, q.head_request);
    if (head.flood) {
      c.wd->disarm();
      c.errors->backend_failed("too many interim responses", q.backend);
      co_return refuse(ProxyError::backend_request("the backend sent more than " +
                                                   std::to_string(kMaxInterimAnswers) + " interim responses"));
    }
    ec = head.ec;
    if (ec) {
      c.wd->disarm();
      if (reused && q.idempotent && q.body == BodyMode::None && !c.wd->fired() &&
          (ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof)) {
        up.reset();
        continue;
      }
      if (c.wd->fired() || head.timed_out) {
        c.errors->backend_failed("timed out waiting for the response", q.backend);
        co_return refuse(ProxyError::timeout(cfg.backend_timeout));
      }
      c.errors->backend_failed(ec.message(), q.backend);
      co_return refuse(ProxyError::backend_request(ec.message()));
    }
    break;
  }

  const unsigned status = rp->get().result_int();
  const bool upgraded = q.upgrade && status == 101;
  if (status == 101 && !upgraded) {
    // A switch nobody asked for: what follows on the backend connection is
    // not HTTP, and passed on as a bare 101 the client would read it as the
    // answer to its next request.
    c.wd->disarm();
    c.errors->backend_failed("switched protocols without an upgrade request", q.backend);
    co_return refuse(ProxyError::backend_request("the backend switched protocols without an upgrade request"));
  }
  bool client_keep_alive = q.client_keep_alive;
  if (!p.is_done()) client_keep_alive = false;  // an upgrade request's body is not ours to read
  const BodyMode mode =
      build_response_head(c.head, c.conn_names, *rp, q.head_request, q.client_version, client_keep_alive, upgraded);

  if (upgraded) {
    c.wd->arm(cfg.client_idle_timeout, &c.client, true);
    bool head_pending = true;
    auto ec = co_await write_piece(c, c.client, head_pending, BodyMode::None, nullptr, 0, false);
    if (!ec) co_await tunnel(c, *up);
    co_return answered(false);
  }

  if (auto ended = co_await relay_response_body(c, *up, *rp, mode, q.backend)) co_return std::move(*ended);
  c.wd->disarm();

  // An answer to HEAD whose head declares a body leaves the connection in
  // doubt: a backend that sends that body anyway (late, after we looked)
  // would have it read as the answer to the next request.
  const bool head_declared_body = q.head_request && (rp->chunked() || rp->content_length().value_or(0) > 0);
  const bool upstream_reusable = rp->get().keep_alive() && up->buf.size() == 0 && !head_declared_body &&
                                 (rp->content_length() || rp->chunked() || mode == BodyMode::None) &&
                                 status != 101;
  if (upstream_reusable) c.pool.put(*st, cfg, std::move(up));
  co_return answered(client_keep_alive && p.is_done());
}

// The client socket as a request head is read from it. The head's first read
// may be spared its immediate try by the loop's hint (the last read left the
// queue empty, and nothing has arrived since); the reads after it are tried
// at once, so that a reset queued behind the head's first bytes is met at
// once rather than at the head's time limit.
struct HeadStream {
  LoopSocket& sock;
  bool first = true;

  using executor_type = LoopExecutor;
  executor_type get_executor() const { return sock.get_executor(); }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (!first) note_maybe_something_to_read(sock);
    first = false;
    return sock.async_read_some(DrainingBuffer{*asio::buffer_sequence_begin(buffers)}, std::forward<Handler>(handler));
  }
};

Aw<void> serve_connection(ImplPtr srv, LoopState& loop, LoopSocket client) {
  const auto ex = client.get_executor();
  auto& table = connection_budget();
  auto wd = std::make_shared<Watchdog>(ex);
  asio::co_spawn(ex, Watchdog::run(wd), [](std::exception_ptr) {});
  core::IdleEntry idle;
  idle.watch(client);

  Conn c{srv, loop, client, wd};
  // Runs on every way out of the connection, an exception from a request
  // included: the watchdog must not outlive the socket it may close, and
  // the connection's slot and count go back whatever ended it.
  struct Ending {
    ImplPtr& srv;
    LoopState& loop;
    LoopSocket& client;
    core::IdleEntry& idle;
    Watchdog& wd;
    core::ConnectionBudget& table;
    bool completed = false;
    ~Ending() {
      // A frame destroyed unfinished (its loop shutting down) has no server
      // left to tell; a finished or failed connection does.
      const bool ended = completed || std::uncaught_exceptions() > 0;
      idle.forget();
      wd.stop();
      beast::error_code ignored;
      client.shutdown(LoopSocket::shutdown_both, ignored);
      client.close(ignored);
      table.release();
      if (ended) ProxyServer::Impl::connection_ended(srv, loop);
    }
  } ending{srv, loop, client, idle, *wd, table};
  beast::error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  enable_drain_hint(client);
  const auto peer = client.remote_endpoint(ec);
  if (!ec) {
    auto ip = peer.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    c.client_ip = ip.to_string();
    c.remote = endpoint_text(peer);
  }
  const auto local = client.local_endpoint(ec);
  c.private_local = !ec && srv->is_private_local(local);

  for (;;) {
    c.fields.reset();
    ReqParser p(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&c.fields)));
    p.header_limit(srv->config.header_limit);
    p.body_limit(boost::none);
    wd->arm(srv->config.header_read_timeout, &client, true);
    // While it waits for a head the connection may be shed to make room.
    loop.parked->park(idle, coarse_now());
    HeadStream head_stream{client};
    auto [rec, n] = co_await http::async_read_header(head_stream, c.cbuf, p, kNothrow);
    loop.parked->unpark(idle);
    if (rec) {
      if (rec != http::error::end_of_stream && rec != asio::error::operation_aborted && rec != asio::error::eof &&
          rec != asio::error::bad_descriptor)
        KORVAN_DEBUG(kServerTarget, "Connection error", {{"error", rec.message()}, {"remote_addr", c.remote}});
      if (auto answer = head_failure(rec, p); answer && client.is_open()) {
        c.errors->proxy_error(*answer);
        co_await write_error(c, *answer, false);
      }
      break;
    }
    c.head_bytes = n;
    auto outcome = co_await forward(c, p);
    c.rp.reset();
    c.plan.reset();
    if (outcome.answer) {
      const ProxyError answer = std::move(*outcome.answer);
      outcome = co_await answer_error(c, p, answer, outcome.untrusted_framing);
    }
    if (!outcome.keep_alive) break;
  }
  if (c.closing_answer && client.is_open()) co_await linger_close(c);
  ending.completed = true;
}

// Starts a coroutine on a loop; an exception escaping it is logged.
void spawn_on(const LoopExecutor& ex, Aw<void> task, const char* name) {
  asio::co_spawn(ex, std::move(task), [name](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      KORVAN_ERROR(kServerTarget, "Task failed", {{"task", name}, {"error", x.what()}});
    } catch (...) {
      KORVAN_ERROR(kServerTarget, "Task failed", {{"task", name}, {"error", "unknown exception"}});
    }
  });
}

// How often each loop sweeps its pools.
constexpr auto kPoolSweepEvery = std::chrono::seconds(1);

// Sweeps the pools of loop `index` until the server is gone or has stopped
// with no connection left. Holds the server only while sweeping, so that it
// does not keep the server (and its loops) alive.
Aw<void> sweep_loop(std::weak_ptr<ProxyServer::Impl> weak, std::size_t index) {
  LoopTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kPoolSweepEvery);
    co_await timer.async_wait(kNothrow);
    auto srv = weak.lock();
    if (!srv) co_return;
    LoopState& loop = *srv->loop_states[index];
    // The views are refreshed first: a stale one would keep a removed
    // backend's state, and with it the backend's pool, alive.
    for (auto& [balancer, view] : loop.balancers) balancer->refresh(view);
    loop.pools.sweep(srv->config);
    if (srv->stopping.load() && srv->loops->pinned(index) == 0) co_return;
  }
}

// How long accepting pauses when nothing can make room for a connection,
// and while connections shed to make room are still closing.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kShedPause = std::chrono::milliseconds(1);

// Hands an accepted connection to `target`, which serves it on its loop.
void hand_over(const ImplPtr& srv, LoopState& target, LoopSocket sock) {
  srv->open.fetch_add(1);
  srv->loops->pin(target.index);
  spawn_on(target.ctx.get_executor(), serve_connection(srv, target, std::move(sock)), "proxy connection");
}

// On loop 0, at a stop: serves the connections the kernel has already
// completed on the acceptors but no accept has taken yet, then closes the
// acceptors. Closing a listening socket resets the connections queued on
// it, and a listener replaced by a wider one on the same port must not drop
// clients that had connected before the replacement. Takes only what it has
// room for, like accepting does.
void take_queued_and_close(const ImplPtr& srv) {
  auto& table = connection_budget();
  for (auto& acc : srv->acceptors) {
    if (!acc->is_open()) continue;
    beast::error_code ec;
    acc->non_blocking(true, ec);
    while (!ec && srv->open.load() < srv->config.max_connections &&
           table.try_open() == core::ConnectionBudget::Admission::Open) {
      LoopState& target = srv->pick_loop();
      LoopSocket sock = acc->accept(target.ctx.get_executor(), ec);
      if (ec) {
        table.release();  // nothing queued (would_block) or the acceptor failed
        break;
      }
      hand_over(srv, target, std::move(sock));
    }
  }
  srv->close_acceptors();
}

// The listener's side of the process's accept loop; runs on loop 0.
class ProxyAcceptor final : public core::AcceptSource {
 public:
  ProxyAcceptor(ImplPtr srv, LoopAcceptor* acc) : srv_(std::move(srv)), acc_(acc), pause_(acc->get_executor()) {}

  bool is_stopping() const override { return srv_->stopping.load(); }

  // Returns no error also when it only waited for room.
  core::Task<beast::error_code> accept_next() override {
    static core::ReportThrottle at_budget(std::chrono::seconds(10));
    auto& table = connection_budget();
    // At the listener's limit, accepting waits for a connection to end; new
    // ones queue in the kernel meanwhile. The count is read and the wait
    // begun within one handler on loop 0, where the wake-up is posted, so an
    // end in between cannot be missed.
    while (srv_->open.load() >= srv_->config.max_connections && !srv_->stopping.load()) {
      srv_->slot_free->expires_at(LoopTimer::time_point::max());
      co_await srv_->slot_free->async_wait(kAnyNothrow);
    }
    if (srv_->stopping.load()) co_return asio::error::operation_aborted;
    for (auto admission = table.try_open(); admission != core::ConnectionBudget::Admission::Open;
         admission = table.try_open()) {
      if (admission == core::ConnectionBudget::Admission::Wait) {
        pause_.expires_after(kShedPause);
      } else {
        if (auto n = at_budget.record())
          KORVAN_WARN(kServerTarget, "Connection limit reached, accepting paused",
                      {{"limit", table.budget()}, {"occurrences", n}});
        pause_.expires_after(kAcceptPause);
      }
      co_await pause_.async_wait(kAnyNothrow);
      if (srv_->stopping.load()) co_return asio::error::operation_aborted;
    }
    LoopState& target = srv_->pick_loop();
    auto [ec, sock] = co_await acc_->async_accept(target.ctx.get_executor(), kAnyNothrow);
    if (ec) {
      table.release();
      co_return ec;
    }
    // Served also when a stop came meanwhile: the client has connected.
    hand_over(srv_, target, std::move(sock));
    co_return beast::error_code{};
  }

  bool shed_idle() override { return connection_budget().shed_one(); }

  void report_failure(const beast::error_code& ec, std::uint64_t occurrences) override {
    KORVAN_WARN(kServerTarget, "Failed to accept connection", {{"error", ec.message()}, {"occurrences", occurrences}});
  }

 private:
  static constexpr auto kAnyNothrow = asio::as_tuple(asio::use_awaitable);
  ImplPtr srv_;
  LoopAcceptor* acc_;
  LoopTimer pause_;
};

// Accepts until a shutdown. The last accept loop to end after a shutdown
// closes the acceptors (a shutdown before the loops started posted nothing).
core::Task<void> accept_loop(ImplPtr srv, LoopAcceptor* acc) {
  {
    ProxyAcceptor source(srv, acc);
    co_await core::accept_until_shutdown(source, {.pause = kAcceptPause, .shed_pause = kShedPause});
  }
  if (srv->accept_loops.fetch_sub(1) == 1 && srv->stopping.load()) take_queued_and_close(srv);
}

}  // namespace

void set_request_hook_for_test(std::function<void(std::string_view path)> hook) {
  request_hook_for_test = std::move(hook);
}

ProxyServer::ProxyServer(ProxyConfig config, ProxyRouterSharedPtr router)
    : impl_(std::make_shared<Impl>(std::move(config), std::move(router))) {}

ProxyServer::~ProxyServer() { shutdown(); }

std::optional<ProxyError> ProxyServer::bind() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->acceptors.empty()) return std::nullopt;
  if (!impl_->loops) {
    auto loops = core::EventLoops::create(impl_->config.event_loops, "korvan-proxy");
    if (!loops) return ProxyError::bind(impl_->config.http_addr, loops.error().message());
    impl_->loops = std::move(*loops);
    for (std::size_t i = 0; i < impl_->loops->size(); ++i)
      impl_->loop_states.push_back(std::make_unique<LoopState>(impl_->loops->loop(i), i));
    impl_->slot_free.emplace(impl_->home().ctx);
  }
  std::vector<core::SocketAddr> addrs{impl_->config.http_addr};
  for (const auto& a : impl_->config.extra_http_addrs)
    if (!(a == impl_->config.http_addr)) addrs.push_back(a);
  std::vector<std::unique_ptr<LoopAcceptor>> acceptors;
  std::vector<core::SocketAddr> bound;
  std::uint16_t port = 0;
  for (auto addr : addrs) {
    // A port of 0 in the first address is taken by the others too, so every
    // address of one listener shares the port.
    if (addr.port == 0 && port != 0) addr.port = port;
    auto acc = std::make_unique<LoopAcceptor>(impl_->home().ctx);
    beast::error_code ec;
    const auto ep = to_endpoint(addr);
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && impl_->config.share_port) {
      const int on = 1;
      if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec.assign(errno, beast::system_category());
    }
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return ProxyError::bind(addr, ec.message());
    const auto local = acc->local_endpoint(ec);
    if (port == 0) port = local.port();
    bound.emplace_back(local.address(), local.port());
    if (addr.ip.is_unspecified()) impl_->wildcard = true;
    acceptors.push_back(std::move(acc));
  }
  impl_->acceptors = std::move(acceptors);
  impl_->bound = std::move(bound);
  impl_->port = impl_->config.http_addr.port != 0 ? impl_->config.http_addr.port : port;
  return std::nullopt;
}

namespace {

// Polls `done` on the calling coroutine's executor until it holds.
core::Task<void> wait_until(const std::function<bool()>& done, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(every);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// How often run() looks whether accepting has ended, and stop() whether the
// acceptors are closed.
constexpr auto kRunPoll = std::chrono::milliseconds(50);
constexpr auto kStopPoll = std::chrono::milliseconds(1);

}  // namespace

core::Task<std::optional<ProxyError>> ProxyServer::run() {
  if (auto err = bind()) co_return err;
  auto impl = impl_;
  KORVAN_INFO(kServerTarget, "HTTP proxy server listening",
              {{"addr", impl->config.http_addr.to_string()}, {"event_loops", impl->loops->size()}});
  std::vector<LoopAcceptor*> accs;
  {
    std::lock_guard lock(impl->mu);
    for (auto& a : impl->acceptors) accs.push_back(a.get());
  }
  for (std::size_t i = 0; i < impl->loop_states.size(); ++i)
    spawn_on(impl->loop_states[i]->ctx.get_executor(), sweep_loop(impl, i), "proxy pool sweep");
  const auto home = impl->home().ctx.get_executor();
  impl->accept_loops.fetch_add(accs.size());
  for (auto* acc : accs) core::spawn(home, accept_loop(impl, acc), "proxy accept");
  // Named, not a temporary of the co_await expression: g++ 12 may destroy
  // such a temporary twice.
  const std::function<bool()> accepting_ended = [&impl] { return impl->accept_loops.load() == 0; };
  co_await wait_until(accepting_ended, kRunPoll);
  KORVAN_INFO(kServerTarget, "Shutting down proxy server");
  co_return std::nullopt;
}

void ProxyServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->loops) return;
  // The acceptors and the accept loops' timers live on loop 0.
  asio::post(impl_->home().ctx, [impl = impl_] { take_queued_and_close(impl); });
}

core::Task<void> ProxyServer::stop() {
  shutdown();
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->loops) co_return;
    // Again, in case the shutdown came before the loops and posted nothing.
    asio::post(impl_->home().ctx, [impl = impl_] { take_queued_and_close(impl); });
  }
  // Named, not a temporary of the co_await expression: g++ 12 destroys the
  // temporary std::function twice, and with it the copy of `impl_` its
  // closure holds, which freed the state while the server still used it.
  const std::function<bool()> closed = [impl = impl_] { return impl->closed.load(); };
  co_await wait_until(closed, kStopPoll);
}

void ProxyServer::allow_port_sharing() {
  std::lock_guard lock(impl_->mu);
  const int on = 1;
  for (auto& a : impl_->acceptors)
    if (a->is_open()) ::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}

void ProxyServer::add_private_addr(core::IpAddr ip) {
  std::lock_guard lock(impl_->mu);
  for (const auto& a : impl_->private_addrs)
    if (a == ip) return;
  impl_->private_addrs.push_back(std::move(ip));
}

std::vector<core::SocketAddr> ProxyServer::local_addrs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound;
}

std::uint16_t ProxyServer::route_port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

const ProxyConfig& ProxyServer::config() const { return impl_->config; }

}  // namespace korvan::proxy
