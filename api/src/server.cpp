#include "api/src/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "api/src/router.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace korvan::api {

namespace {

constexpr auto kTarget = "korvan_api::server";
// Request bodies larger than this are not read; the JSON body reader answers
// them 413. Large enough for any deployment spec text.
constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;
// Room in a connection's read buffer beyond the request head: the body is
// read through it in pieces, so this bounds the buffer, not the body.
constexpr std::size_t kReadSlack = 64 * 1024;
// Descriptors kept free of connections for the listener, log files, outside
// programs and the rest of the process.
constexpr std::uint64_t kReservedDescriptors = 64;
// A flood that opened more connections than this leaves freed memory behind
// in the allocator's arenas; it is handed back once the last one is gone.
constexpr std::size_t kTrimAfterPeak = 64;
// After answering a request whose body was not read, the rest of the body is
// drained (bounded) before closing, so that the client sees the answer instead
// of a reset.
constexpr std::uint64_t kDrainLimit = 8 * 1024 * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(2);

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

using Strand = asio::strand<core::Executor>;

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

core::Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return core::Error::from_errno(ec.value());
  return core::Error::make(ec.message());
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

}  // namespace

struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
  // One connection. The socket and the timer are bound to the connection's
  // own strand, where its coroutine runs and where shutdown's cancel of an
  // idle read and the sweep's close are posted, so they are never used from
  // two threads at once. Requests arm no timer of their own: each wait
  // stores a deadline, and the server's sweep closes what overran it.
  struct Session {
    explicit Session(tcp::socket&& s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;  // bounds the drain after an unread body
    bool busy = false;  // a request is being handled; touched on the strand only
    // Steady-clock nanoseconds after which the sweep ends the connection.
    std::atomic<std::int64_t> deadline{kNoDeadline};

    void arm(std::chrono::milliseconds d) {
      deadline.store(steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                     std::memory_order_relaxed);
    }
    void disarm() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
  };

  Impl(core::Executor ex, RouterPtr r, ServerLimits l, std::size_t c)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), drained(strand),
        slot_free(strand), sweep_timer(strand), router(std::move(r)), limits(l), cap(c) {}

  core::Executor executor;
  Strand strand;  // guards the acceptor, `drained`, `slot_free` and `sweep_timer`
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  asio::steady_timer slot_free;  // woken whenever a connection ends
  asio::steady_timer sweep_timer;
  RouterPtr router;
  const ServerLimits limits;
  const std::size_t cap;
  std::atomic<bool> stopping{false};
  std::atomic<bool> sweep_done{false};

  mutable std::mutex mu;  // guards `sessions` and `peak`
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  std::size_t peak = 0;  // most connections open at once since the last trim

  void remove_session(Session* s) {
    bool last;
    bool trim = false;
    {
      std::lock_guard lock(mu);
      sessions.erase(s);
      last = sessions.empty();
      if (last && peak > kTrimAfterPeak) {
        trim = true;
        peak = 0;
      }
    }
    if (trim) ::malloc_trim(0);
    asio::post(strand, [self = shared_from_this(), last] {
      self->slot_free.cancel();
      if (last) self->drained.cancel();
    });
  }

  std::chrono::milliseconds sweep_interval() const {
    auto shortest = std::min({limits.head_timeout, limits.idle_timeout, limits.io_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  }

  static core::Task<void> serve_session(std::shared_ptr<Impl> self, std::shared_ptr<Session> s);
  static core::Task<core::Status> accept_loop(std::shared_ptr<Impl> self);
  static core::Task<void> sweep(std::shared_ptr<Impl> self);
};

namespace {

HttpRequest to_request(http::request<http::string_body>& req, const std::string& peer) {
  HttpRequest out;
  out.peer = peer;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  out.headers.reserve(8);
  for (const auto& f : req)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(req.body());
  return out;
}

http::response<http::string_body> to_beast(HttpResponse&& res, unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.result(res.status);
  out.version(version);
  for (auto& [k, v] : res.headers) out.insert(k, v);
  out.set(http::field::date, http_date());
  bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (!no_body) out.content_length(res.body.size());
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  return out;
}

}  // namespace

core::Task<void> ApiServer::Impl::serve_session(std::shared_ptr<Impl> self,
                                               std::shared_ptr<Session> s) {
  const ServerLimits& limits = self->limits;
  // Bounded, so that a connection's memory stays within the head limit plus
  // one read's worth whatever the client sends.
  beast::flat_buffer buffer(limits.header_limit + kReadSlack);
  auto& stream = s->socket;
  std::string peer;
  {
    beast::error_code pec;
    auto remote = stream.remote_endpoint(pec);
    if (!pec) peer = remote.address().to_string();
  }
  bool first = true;
  for (;;) {
    if (self->stopping.load()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    // The Content-Length test is made below; an unlimited parser here keeps a
    // large declared length from failing the header read itself.
    parser.body_limit(boost::none);
    if (!first && buffer.size() == 0) {
      // Between keep-alive requests: idle until the next one starts.
      s->arm(limits.idle_timeout);
      auto [wec] = co_await stream.async_wait(tcp::socket::wait_read, use_nothrow);
      if (wec) break;
    }
    first = false;
    s->arm(limits.head_timeout);
    auto [ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    if (ec) {
      if (ec == http::error::header_limit) {
        http::response<http::empty_body> res{http::status::request_header_fields_too_large, 11};
        res.content_length(0);
        res.keep_alive(false);
        co_await http::async_write(stream, res, use_nothrow);
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A malformed request: answer it and drop the connection.
        http::response<http::empty_body> res{http::status::bad_request, 11};
        res.content_length(0);
        res.keep_alive(false);
        co_await http::async_write(stream, res, use_nothrow);
      }
      break;
    }
    s->busy = true;
    s->arm(limits.io_timeout);
    auto& head = parser.get();
    bool body_too_large = false;
    bool keep_alive = head.keep_alive();
    if (auto len = parser.content_length(); len && *len > kBodyLimit) {
      body_too_large = true;
    } else {
      parser.body_limit(kBodyLimit);
      if (beast::iequals(head[http::field::expect], "100-continue") && !parser.is_done()) {
        http::response<http::empty_body> cont{http::status::continue_, head.version()};
        auto [wec, wn] = co_await http::async_write(stream, cont, use_nothrow);
        if (wec) break;
      }
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, use_nothrow);
      if (rec == http::error::body_limit) {
        body_too_large = true;
      } else if (rec) {
        break;
      }
    }
    if (body_too_large) keep_alive = false;
    bool is_head = head.method() == http::verb::head;
    unsigned version = head.version();

    HttpRequest request = to_request(parser.get(), peer);
    request.body_too_large = body_too_large;
    // The handler's own time is not the client's doing.
    s->disarm();
    HttpResponse response = co_await self->router->handle(std::move(request));
    s->arm(limits.io_timeout);

    if (self->stopping.load()) keep_alive = false;
    auto res = to_beast(std::move(response), version, keep_alive);
    boost::system::error_code wec;
    if (is_head) {
      http::response_serializer<http::string_body> sr{res};
      std::tie(wec, std::ignore) = co_await http::async_write_header(stream, sr, use_nothrow);
    } else {
      std::tie(wec, std::ignore) = co_await http::async_write(stream, res, use_nothrow);
    }
    s->busy = false;
    s->disarm();
    if (wec) break;
    if (body_too_large) {
      // Read and discard what the client still sends, within bounds, so that
      // closing does not reset the connection before the answer is read.
      beast::error_code sec;
      stream.shutdown(tcp::socket::shutdown_send, sec);
      s->timer.expires_after(kDrainTimeout);
      s->timer.async_wait([s](const boost::system::error_code& tec) {
        beast::error_code cec;
        if (!tec) s->socket.cancel(cec);
      });
      std::uint64_t drained = 0;
      char sink[16384];
      while (drained < kDrainLimit) {
        auto [dec, n] = co_await stream.async_read_some(asio::buffer(sink), use_nothrow);
        if (dec) break;
        drained += n;
      }
      s->timer.cancel();
      break;
    }
    if (!keep_alive) break;
  }
  beast::error_code ec;
  stream.shutdown(tcp::socket::shutdown_send, ec);
  stream.close(ec);
  self->remove_session(s.get());
}

ApiServer::ApiServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() { shutdown(); }

core::Result<std::unique_ptr<ApiServer>> ApiServer::listen(core::Executor ex,
                                                           const SocketAddress& bind,
                                                           RouterPtr router,
                                                           ServerLimits limits) {
  // A connection is a descriptor: a cap above what the process may open
  // would let a flood take the descriptors the rest of the process needs.
  std::size_t cap = std::max<std::uint32_t>(limits.max_connections, 1);
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    std::uint64_t usable = nofile.rlim_cur > 2 * kReservedDescriptors ? nofile.rlim_cur - kReservedDescriptors
                                                                      : nofile.rlim_cur / 2;
    cap = std::min<std::uint64_t>(cap, std::max<std::uint64_t>(usable, 1));
  }
  auto impl = std::make_shared<Impl>(ex, std::move(router), limits, cap);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bind.ip, ec);
  if (ec) return core::Error::make("invalid socket address syntax");
  tcp::endpoint endpoint(address, bind.port);
  auto& acc = impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec);
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

SocketAddress ApiServer::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  SocketAddress out;
  out.ip = ep.address().to_string();
  out.port = ep.port();
  out.is_v6 = ep.address().is_v6();
  return out;
}

std::size_t ApiServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

std::size_t ApiServer::connection_cap() const { return impl_->cap; }

core::Task<core::Status> ApiServer::run() {
  // The accept loop and the sweep run on the server's strand, like
  // shutdown's closing of the acceptor.
  core::spawn(impl_->strand, Impl::sweep(impl_), "api connection sweep");
  co_return co_await asio::co_spawn(impl_->strand, Impl::accept_loop(impl_), asio::use_awaitable);
}

core::Task<void> ApiServer::Impl::sweep(std::shared_ptr<Impl> self) {
  const auto interval = self->sweep_interval();
  while (!self->sweep_done.load()) {
    self->sweep_timer.expires_after(interval);
    co_await self->sweep_timer.async_wait(use_nothrow);
    if (self->sweep_done.load()) break;
    const std::int64_t now = steady_now_ns();
    std::lock_guard lock(self->mu);
    for (auto& [ptr, s] : self->sessions) {
      if (s->deadline.load(std::memory_order_relaxed) > now) continue;
      s->disarm();
      // Shut down rather than close: the session's coroutine still owns the
      // descriptor, and its pending operation ends with an error or EOF.
      asio::post(s->socket.get_executor(), [s] {
        beast::error_code e;
        s->socket.cancel(e);
        s->socket.shutdown(tcp::socket::shutdown_both, e);
      });
    }
  }
}

core::Task<core::Status> ApiServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  core::Status result;
  while (!self->stopping.load()) {
    // At the cap, accepting waits for a connection to end; new ones queue in
    // the kernel's listen queue meanwhile. The count is read and the wait
    // begun within one run on the strand, where the wake-up is posted, so a
    // connection that ends in between cannot be missed.
    for (;;) {
      std::size_t open;
      {
        std::lock_guard lock(self->mu);
        open = self->sessions.size();
      }
      if (open < self->cap || self->stopping.load()) break;
      self->slot_free.expires_at(asio::steady_timer::time_point::max());
      co_await self->slot_free.async_wait(use_nothrow);
    }
    if (self->stopping.load()) break;
    // Each connection gets a strand of its own: its coroutine and the
    // shutdown's cancel of an idle read never run at the same time.
    core::Executor session_ex = asio::make_strand(self->executor);
    auto [ec, socket] = co_await self->acceptor.async_accept(session_ex, use_nothrow);
    if (ec) {
      if (self->stopping.load() || ec == asio::error::operation_aborted) break;
      // Running out of descriptors or memory is transient: log, pause, retry.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
        KORVAN_WARN(kTarget, "Failed to accept connection", {{"error", ec.message()}});
        asio::steady_timer pause(self->strand, std::chrono::milliseconds(100));
        co_await pause.async_wait(use_nothrow);
        continue;
      }
      result = io_error(ec);
      break;
    }
    beast::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    auto session = std::make_shared<Impl::Session>(std::move(socket));
    {
      std::lock_guard lock(self->mu);
      self->sessions.emplace(session.get(), session);
      self->peak = std::max(self->peak, self->sessions.size());
    }
    core::spawn(session_ex, Impl::serve_session(self, session), "api connection");
  }
  self->stopping.store(true);
  beast::error_code cec;
  self->acceptor.close(cec);
  // Stop idle connections; busy ones finish their request and then close.
  {
    std::lock_guard lock(self->mu);
    for (auto& [ptr, s] : self->sessions) {
      asio::post(s->socket.get_executor(), [s] {
        if (!s->busy) {
          beast::error_code e;
          s->socket.cancel(e);
        }
      });
    }
  }
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      if (self->sessions.empty()) break;
    }
    self->drained.expires_at(asio::steady_timer::time_point::max());
    co_await self->drained.async_wait(use_nothrow);
  }
  self->sweep_done.store(true);
  self->sweep_timer.cancel();
  co_return result;
}

void ApiServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->strand, [self = impl_] {
    beast::error_code ec;
    self->acceptor.close(ec);
    self->slot_free.cancel();
  });
}

core::Task<core::Status> serve_api_with_shutdown(ApiConfig config, RouterPtr router,
                                                 core::Task<void> shutdown_signal,
                                                 std::function<void(const SocketAddress&)> on_listening) {
  KORVAN_INFO(kTarget, "Starting API server with graceful shutdown",
              {{"bind", config.bind.to_string()}, {"swagger", config.swagger_enabled}});
  auto ex = co_await asio::this_coro::executor;
  auto server = ApiServer::listen(ex, config.bind, std::move(router), config.limits);
  if (!server) co_return std::move(server).error();
  std::shared_ptr<ApiServer> srv(std::move(*server));
  if (on_listening) on_listening(srv->local_address());
  // The trigger runs in a task of its own; its only effect is the shutdown.
  auto watcher = [](std::shared_ptr<ApiServer> s, core::Task<void> signal) -> core::Task<void> {
    co_await std::move(signal);
    s->shutdown();
  };
  core::spawn(ex, watcher(srv, std::move(shutdown_signal)), "api shutdown trigger");
  auto status = co_await srv->run();
  if (!status) co_return status;
  KORVAN_INFO(kTarget, "API server shut down");
  co_return core::ok();
}

}  // namespace korvan::api
