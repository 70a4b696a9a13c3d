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

#include <atomic>
#include <chrono>
#include <ctime>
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
// Request line plus headers. Generous so that long bearer tokens fit.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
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

}  // namespace

struct ApiServer::Impl : std::enable_shared_from_this<ApiServer::Impl> {
  // One connection. The socket and the timer are bound to the connection's
  // own strand, where its coroutine runs and where shutdown's cancel of an
  // idle read is posted, so they are never used from two threads at once.
  // Requests carry no per-operation timers: arming one for every read and
  // write would cost more than the request itself.
  struct Session {
    explicit Session(tcp::socket&& s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer timer;  // bounds the drain after an unread body
    bool busy = false;  // a request is being handled; touched on the strand only
  };

  Impl(core::Executor ex, RouterPtr r) : executor(ex), strand(asio::make_strand(ex)),
      acceptor(strand), drained(strand), router(std::move(r)) {}

  core::Executor executor;
  Strand strand;  // guards the acceptor and `drained`
  tcp::acceptor acceptor;
  asio::steady_timer drained;
  RouterPtr router;
  std::atomic<bool> stopping{false};

  std::mutex mu;  // guards `sessions`
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;

  void remove_session(Session* s) {
    bool last;
    {
      std::lock_guard lock(mu);
      sessions.erase(s);
      last = sessions.empty();
    }
    if (last) asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
  }

  static core::Task<void> serve_session(std::shared_ptr<Impl> self, std::shared_ptr<Session> s);
  static core::Task<core::Status> accept_loop(std::shared_ptr<Impl> self);
};

namespace {

HttpRequest to_request(http::request<http::string_body>& req) {
  HttpRequest out;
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
  beast::flat_buffer buffer;
  auto& stream = s->socket;
  for (;;) {
    if (self->stopping.load()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The Content-Length test is made below; an unlimited parser here keeps a
    // large declared length from failing the header read itself.
    parser.body_limit(boost::none);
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

    HttpRequest request = to_request(parser.get());
    request.body_too_large = body_too_large;
    HttpResponse response = co_await self->router->handle(std::move(request));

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
                                                           RouterPtr router) {
  auto impl = std::make_shared<Impl>(ex, std::move(router));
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

core::Task<core::Status> ApiServer::run() {
  // The accept loop runs on the server's strand, like shutdown's closing of
  // the acceptor.
  co_return co_await asio::co_spawn(impl_->strand, Impl::accept_loop(impl_), asio::use_awaitable);
}

core::Task<core::Status> ApiServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  core::Status result;
  while (!self->stopping.load()) {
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
  co_return result;
}

void ApiServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->strand, [self = impl_] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
}

core::Task<core::Status> serve_api_with_shutdown(ApiConfig config, RouterPtr router,
                                                 core::Task<void> shutdown_signal) {
  KORVAN_INFO(kTarget, "Starting API server with graceful shutdown",
              {{"bind", config.bind.to_string()}, {"swagger", config.swagger_enabled}});
  auto ex = co_await asio::this_coro::executor;
  auto server = ApiServer::listen(ex, config.bind, std::move(router));
  if (!server) co_return std::move(server).error();
  std::shared_ptr<ApiServer> srv(std::move(*server));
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
