#include "api/src/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "api/src/h2_connection_internal.hpp"
#include "api/src/router.hpp"
#include "core/src/accept_loop.hpp"
#include "core/src/connection_budget.hpp"
#include "core/src/event_loops.hpp"
#include "core/src/http_framing.hpp"
#include "core/src/http_framing_beast.hpp"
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
// What one read asks the socket for at most.
constexpr std::size_t kReadChunk = 16 * 1024;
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
// How long accepting pauses when every connection has a request in hand (none
// can be shed), and while connections shed to make room are still closing.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kShedPause = std::chrono::milliseconds(1);

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Streams one HTTP/2 connection may have open at once.
constexpr std::uint32_t kMaxStreams = 100;

// I/O objects bound to one loop's context by its concrete executor type: a
// loop is single-threaded, so nothing on a connection's path goes through a
// strand or a type-erased executor.
using LoopExecutor = asio::io_context::executor_type;
using LoopSocket = asio::basic_stream_socket<tcp, LoopExecutor>;
using LoopAcceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;
using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                             asio::wait_traits<std::chrono::steady_clock>, LoopExecutor>;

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

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Writes the status line and header block of `res` into `out` (cleared
// first). The body length is announced even for HEAD, whose body is left out.
void write_head(std::string& out, const HttpResponse& res, unsigned version, bool keep_alive) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, res.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
  for (const auto& [name, value] : res.headers) {
    if (!is_safe_header_text(name) || !is_safe_header_text(value)) continue;
    out += name;
    out.append(": ", 2);
    out += value;
    out.append("\r\n", 2);
  }
  out.append("Date: ", 6);
  out += http_date();
  out.append("\r\n", 2);
  bool no_body = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (!no_body) {
    out.append("Content-Length: ", 16);
    append_number(out, res.body_text().size());
    out.append("\r\n", 2);
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out.append("\r\n", 2);
}

// The request's head; its body is added once it has been read.
HttpRequest to_request(const http::request<http::string_body>& req, const std::string& peer) {
  HttpRequest out;
  out.peer = peer;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = req.version();
  out.headers.reserve(8);
  for (const auto& f : req)
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// The framing checks every server of the process applies to a request head.
std::optional<core::FramingRefusal> check_framing(const http::request<http::string_body>& req) {
  return core::check_request_framing(req);
}

// The answer to a request refused for its framing: no body, and the
// connection closes after it.
std::string refusal_text(const core::FramingRefusal& r) {
  std::string out = "HTTP/1.1 ";
  append_number(out, r.status);
  out += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(r.status));
  out.append(reason.data(), reason.size());
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace

struct ApiServer::Impl {
  // One connection, owned by its coroutine's frame and registered with its
  // loop while it lives. Touched only on that loop's thread: the coroutine,
  // the loop's sweep and shutdown's cancel of an idle read all run there.
  // Requests arm no timer of their own: each wait stores a deadline, and the
  // loop's sweep closes what overran it.
  struct Session {
    explicit Session(LoopSocket&& s) : socket(std::move(s)) { waiting.watch(socket); }
    LoopSocket socket;
    // Its place among the loop's connections that wait for a request, from
    // which the connection budget sheds the one waiting longest.
    core::IdleEntry waiting;
    bool busy = false;  // a request is being handled
    // Between keep-alive requests: the first byte of the next request turns
    // the idle time-out into the head time-out.
    bool idle = false;
    // Steady-clock nanoseconds after which the sweep ends the connection.
    std::int64_t deadline = kNoDeadline;

    void arm(std::chrono::milliseconds d) {
      deadline = steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    }
    void disarm() { deadline = kNoDeadline; }
  };

  // What one event loop keeps for the connections pinned to it; touched on
  // that loop's thread only.
  struct Loop {
    Loop(asio::io_context& c, std::size_t i)
        : ctx(c), index(i), sweep_timer(c), waiting(std::make_shared<core::IdleList>(c.get_executor())) {}
    asio::io_context& ctx;
    const std::size_t index;  // in event_loops
    LoopTimer sweep_timer;
    core::IdleListPtr waiting;  // the sessions waiting for a request head
    std::unordered_set<Session*> sessions;
    bool sweep_done = false;
  };

  Impl(RouterPtr r, ServerLimits l, std::size_t c, core::EventLoopsPtr e)
      : router(std::move(r)), limits(l), cap(c), budget(c), event_loops(std::move(e)) {
    for (std::size_t i = 0; i < event_loops->size(); ++i) {
      loops.push_back(std::make_unique<Loop>(event_loops->loop(i), i));
      budget.add_loop(loops.back()->waiting);
    }
  }
  // The loops' threads are joined before anything bound to a loop goes: a
  // pending operation or a sweep cannot race the destruction of its object.
  ~Impl() {
    for (auto& loop : loops) budget.remove_loop(loop->waiting);
    event_loops->stop();
  }

  // Outlives the loops' contexts, whose queued work may still refer to it.
  RouterPtr router;
  const ServerLimits limits;
  const std::size_t cap;
  // At the cap, the connection that has waited longest for a request is
  // closed to make room, so clients that connect and send nothing cannot
  // keep others out. Outlives the loops' contexts, where its sheds run.
  core::ConnectionBudget budget;
  // Declared before the objects bound to its loops: those go first.
  core::EventLoopsPtr event_loops;
  std::vector<std::unique_ptr<Loop>> loops;  // one per event loop
  // The listener and the accept loop's timers live on loop 0.
  std::optional<LoopAcceptor> acceptor;
  std::optional<LoopTimer> drained;    // woken when the last connection ends during shutdown
  std::optional<LoopTimer> slot_free;  // woken when a connection ends at the cap
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> peak{0};  // most connections open at once since the last trim
  // A request for this path throws inside its handling; set before run().
  std::string throw_on_path_for_test;

  Loop& home() { return *loops.front(); }

  // Runs on the session's loop once its coroutine is done with it.
  void session_ended(Loop& loop, Session* s) {
    loop.waiting->unpark(s->waiting);
    loop.sessions.erase(s);
    budget.release();
    event_loops->unpin(loop.index);
    // Sequentially consistent with the accept loop's store of `stopping`
    // and load of `open`: one of the two sides sees the other's write, so
    // the last connection of a shutdown cannot go unnoticed.
    std::size_t before = open.fetch_sub(1);
    bool last = before == 1;
    if (last && peak.exchange(0) > kTrimAfterPeak) ::malloc_trim(0);
    if (before >= cap || (last && stopping.load())) {
      asio::post(home().ctx, [this] {
        slot_free->cancel();
        if (open.load() == 0) drained->cancel();
      });
    }
  }

  std::chrono::milliseconds sweep_interval() const {
    auto shortest = std::min({limits.head_timeout, limits.idle_timeout, limits.io_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  }

  template <class Parser>
  core::Task<beast::error_code> read_into(Session& s, beast::flat_buffer& buffer, Parser& parser,
                                          bool whole_message);
  core::Task<void> linger(Session& s);
  core::Task<void> serve_session(Loop& loop, LoopSocket socket);
  core::Task<void> serve_h2(Loop& loop, Session& s, beast::flat_buffer& buffer, const std::string& peer);
  // Answers one request through the router.
  core::Task<HttpResponse> answer(HttpRequest&& request);
  class Acceptor;
  class SessionEnd;
  core::Task<core::Status> accept_loop();
  core::Task<void> sweep(Loop& loop);
};

// Feeds the parser from `buffer`, reading more from the socket whenever it
// needs more, until the head (or, with `whole_message`, the whole message)
// is parsed. Returns the parser's or the socket's error.
template <class Parser>
core::Task<beast::error_code> ApiServer::Impl::read_into(Session& s, beast::flat_buffer& buffer,
                                                         Parser& parser, bool whole_message) {
  for (;;) {
    beast::error_code ec;
    if (buffer.size() > 0) {
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (whole_message ? parser.is_done() : parser.is_header_done()) co_return beast::error_code{};
      // Progress without a complete part: parse on before reading.
      if (!ec && used > 0 && buffer.size() > 0) continue;
    }
    std::size_t room = std::min(kReadChunk, buffer.max_size() - buffer.size());
    if (room == 0) co_return beast::error_code(http::error::header_limit);
    auto [rec, n] = co_await s.socket.async_read_some(buffer.prepare(room), use_nothrow);
    buffer.commit(n);
    if (rec) co_return rec;
    if (s.idle) {
      s.idle = false;
      s.arm(limits.head_timeout);
    }
  }
}

// After an answer that closes the connection with request bytes possibly
// unread: stop sending, then read and drop what the client still sends,
// within bounds and time (the sweep ends the wait), so that closing does not
// reset the connection before the client has read the answer.
core::Task<void> ApiServer::Impl::linger(Session& s) {
  beast::error_code sec;
  s.socket.shutdown(tcp::socket::shutdown_send, sec);
  s.arm(kDrainTimeout);
  std::uint64_t drained_bytes = 0;
  std::array<char, 16384> sink;
  while (drained_bytes < kDrainLimit) {
    auto [dec, n] = co_await s.socket.async_read_some(asio::buffer(sink), use_nothrow);
    if (dec) break;
    drained_bytes += n;
  }
}

// A session's end: the socket closed, the session out of its loop's lists,
// its place given back. Runs once, when the session's coroutine returns or a
// throw (a handler's bad_alloc) leaves it. A coroutine frame destroyed
// without either is one whose loops are being torn down: the lists and the
// count go with them, and nothing may be posted any more.
class ApiServer::Impl::SessionEnd {
 public:
  SessionEnd(Impl& impl, Loop& loop, Session& s) : impl_(impl), loop_(loop), s_(s) { loop.sessions.insert(&s); }
  ~SessionEnd() {
    if (std::uncaught_exceptions() > exceptions_) run();
  }
  SessionEnd(const SessionEnd&) = delete;
  SessionEnd& operator=(const SessionEnd&) = delete;

  void run() {
    if (done_) return;
    done_ = true;
    beast::error_code ec;
    s_.socket.shutdown(tcp::socket::shutdown_send, ec);
    s_.socket.close(ec);
    impl_.session_ended(loop_, &s_);
  }

 private:
  Impl& impl_;
  Loop& loop_;
  Session& s_;
  const int exceptions_ = std::uncaught_exceptions();
  bool done_ = false;
};

// Not a coroutine of its own: the router's task is handed on, one frame and
// one resumption fewer per request. A throw here leaves the session's
// coroutine as one from within the router would.
core::Task<HttpResponse> ApiServer::Impl::answer(HttpRequest&& request) {
  if (!throw_on_path_for_test.empty() && request.path() == throw_on_path_for_test)
    throw std::length_error("request failed for a test");
  return router->handle(std::move(request));
}

// One HTTP/2 connection, its preface in `buffer`. Its requests are answered
// one after another through the same router as HTTP/1.1's, with the same
// limits on heads and bodies. Time limits: a connection with no stream open
// may idle as a keep-alive one may (the first request must come within the
// head time-out); while streams are open, some stream must move (a request
// complete, answer bytes taken by the client's window) within the I/O
// time-out, so a window that never opens or a request that never ends costs
// the connection. Frames that ask nothing move nothing.
core::Task<void> ApiServer::Impl::serve_h2(Loop& loop, Session& s, beast::flat_buffer& buffer,
                                           const std::string& peer) {
  auto h2 = H2Connection::create({limits.header_limit, kBodyLimit, kMaxStreams}, peer);
  if (!h2) co_return;
  bool open = h2->receive(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
  std::array<char, kReadChunk> in;
  std::uint64_t seen = h2->progress();
  std::int64_t since = steady_now_ns();
  auto after = [](std::int64_t from, std::chrono::milliseconds d) {
    return from + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  bool going_away = false;
  for (;;) {
    while (open) {
      auto next = h2->next_request();
      if (!next) break;
      s.busy = true;
      s.disarm();
      // Not one conditional expression: g++ 12 destroys a co_await's
      // result twice there.
      HttpResponse response;
      if (next->header_too_large)
        response = text_response(431, "Request header fields too large");
      else
        response = co_await answer(std::move(next->request));
      s.busy = false;
      h2->respond(next->stream, response, next->is_head);
    }
    if (!going_away && (!open || stopping.load(std::memory_order_relaxed))) {
      going_away = true;
      if (open) h2->go_away();
    }
    // What is due goes out, each piece within the I/O time-out.
    for (;;) {
      const std::string_view out = h2->take_output();
      if (out.empty()) break;
      s.arm(limits.io_timeout);
      auto [wec, wn] = co_await asio::async_write(s.socket, asio::buffer(out.data(), out.size()), use_nothrow);
      if (wec) co_return;
    }
    if (going_away || !h2->is_open()) co_return;
    if (h2->progress() != seen) {
      seen = h2->progress();
      since = steady_now_ns();
    }
    const bool busy = h2->is_busy();
    if (busy)
      s.deadline = after(since, limits.io_timeout);
    else
      s.deadline = after(since, h2->requests() == 0 ? limits.head_timeout : limits.idle_timeout);
    // With no stream open the connection may be shed to make room.
    if (!busy) loop.waiting->park(s.waiting, std::chrono::steady_clock::now());
    auto [rec, n] = co_await s.socket.async_read_some(asio::buffer(in), use_nothrow);
    loop.waiting->unpark(s.waiting);
    if (rec) {
      // A shutdown cancels the read of a connection between requests: it is
      // told with a GOAWAY; a client gone or timed out is not.
      if (rec == asio::error::operation_aborted && stopping.load() && s.socket.is_open()) {
        open = false;
        h2->go_away();
        going_away = true;
        for (;;) {
          const std::string_view out = h2->take_output();
          if (out.empty()) break;
          s.arm(limits.io_timeout);
          auto [wec, wn] = co_await asio::async_write(s.socket, asio::buffer(out.data(), out.size()), use_nothrow);
          if (wec) break;
        }
      }
      co_return;
    }
    open = h2->receive(in.data(), n);
  }
}

core::Task<void> ApiServer::Impl::serve_session(Loop& loop, LoopSocket socket) {
  Session session(std::move(socket));
  Session& s = session;
  SessionEnd end(*this, loop, s);
  // Bounded, so that a connection's memory stays within the head limit plus
  // one read's worth whatever the client sends.
  beast::flat_buffer buffer(limits.header_limit + kReadSlack);
  std::string head;  // the answer's head, its capacity kept between requests
  std::string peer;
  {
    beast::error_code pec;
    auto remote = s.socket.remote_endpoint(pec);
    if (!pec) peer = remote.address().to_string();
  }
  // A connection that opens with the HTTP/2 preface speaks HTTP/2 from
  // then on; any other first bytes are HTTP/1.1's, which the parser reads
  // from the buffer. Until they are in, the connection may be shed.
  {
    s.arm(limits.head_timeout);
    loop.waiting->park(s.waiting, std::chrono::steady_clock::now());
    bool gone = false;
    while (buffer.size() < kHttp2Preface.size()) {
      const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (!kHttp2Preface.starts_with(got)) break;
      auto [rec, n] = co_await s.socket.async_read_some(buffer.prepare(kReadChunk), use_nothrow);
      buffer.commit(n);
      if (rec) {
        gone = buffer.size() == 0;
        break;
      }
    }
    loop.waiting->unpark(s.waiting);
    if (gone) {
      end.run();
      co_return;
    }
    const std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (got.starts_with(kHttp2Preface)) {
      co_await serve_h2(loop, s, buffer, peer);
      end.run();
      co_return;
    }
  }
  bool first = true;
  // Set when the connection ends with an answer after which request bytes
  // may be left unread.
  bool lingering = false;
  for (;;) {
    if (stopping.load(std::memory_order_relaxed)) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits.header_limit);
    // The Content-Length test is made below; an unlimited parser here keeps a
    // large declared length from failing the header read itself.
    parser.body_limit(boost::none);
    if (!first && buffer.size() == 0) {
      // Between keep-alive requests: idle until the next one starts.
      s.idle = true;
      s.arm(limits.idle_timeout);
    } else {
      s.arm(limits.head_timeout);
    }
    first = false;
    // Until its head is in, the connection may be shed to make room.
    loop.waiting->park(s.waiting, std::chrono::steady_clock::now());
    beast::error_code ec = co_await read_into(s, buffer, parser, false);
    loop.waiting->unpark(s.waiting);
    s.idle = false;
    std::optional<core::FramingRefusal> refusal;
    if (ec)
      refusal = core::refusal_for_parse_error(ec, !parser.get().target().empty());
    else
      refusal = check_framing(parser.get());
    if (ec && !refusal) break;  // the client went away or stopped mid-head: nothing is owed
    if (refusal) {
      // Where this request ends cannot be trusted, so nothing after its head
      // is read as another request: one answer, then the connection closes.
      s.arm(limits.io_timeout);
      const std::string text = refusal_text(*refusal);
      auto [wec, wn] = co_await asio::async_write(s.socket, asio::buffer(text), use_nothrow);
      lingering = !wec;
      break;
    }
    s.busy = true;
    s.arm(limits.io_timeout);
    auto& request_head = parser.get();
    bool body_too_large = false;
    // The body was never asked for: the answer needed only the head.
    bool body_unread = false;
    bool keep_alive = request_head.keep_alive();
    const unsigned version = request_head.version();
    HttpRequest request = to_request(request_head, peer);
    if (auto len = parser.content_length(); len && *len > kBodyLimit) {
      body_too_large = true;
    } else if (!parser.is_done()) {
      parser.body_limit(kBodyLimit);
      if (beast::iequals(request_head[http::field::expect], "100-continue")) {
        // A client that waits for "100 Continue" is answered at once when
        // the answer does not depend on the body (no valid token, no such
        // route): its body is never asked for.
        if (!router->wants_body(request)) {
          body_unread = true;
        } else {
          std::string_view cont =
              version == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(s.socket, asio::buffer(cont), use_nothrow);
          if (wec) break;
        }
      }
      if (!body_unread) {
        beast::error_code rec = co_await read_into(s, buffer, parser, true);
        if (rec == http::error::body_limit) {
          body_too_large = true;
        } else if (rec) {
          // A body whose framing breaks (a bad chunk size or line, a trailer
          // that declares a length) gets its answer; a client that is gone
          // gets none.
          if (auto bad = core::refusal_for_parse_error(rec, true)) {
            const std::string text = refusal_text(*bad);
            auto [wec, wn] = co_await asio::async_write(s.socket, asio::buffer(text), use_nothrow);
            lingering = !wec;
          }
          break;
        }
      }
    }
    if (body_too_large || body_unread) keep_alive = false;
    const bool is_head = request_head.method() == http::verb::head;

    if (!body_too_large && !body_unread) request.body = std::move(parser.get().body());
    request.body_too_large = body_too_large;
    // The handler's own time is not the client's doing.
    s.disarm();
    HttpResponse response = co_await answer(std::move(request));
    s.arm(limits.io_timeout);

    if (stopping.load(std::memory_order_relaxed)) keep_alive = false;
    write_head(head, response, version, keep_alive);
    // One gathered write of head and body; the body is not copied.
    const std::string_view body = response.body_text();
    const bool no_body = is_head || body.empty();
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [wec, wn] = no_body ? co_await asio::async_write(s.socket, asio::buffer(head), use_nothrow)
                             : co_await asio::async_write(s.socket, out, use_nothrow);
    s.busy = false;
    s.disarm();
    if (wec) break;
    if (body_too_large || body_unread) {
      lingering = true;
      break;
    }
    if (!keep_alive) break;
  }
  if (lingering) co_await linger(s);
  end.run();
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApiServer::~ApiServer() { shutdown(); }

core::Result<std::unique_ptr<ApiServer>> ApiServer::listen(const SocketAddress& bind,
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
  boost::system::error_code ec;
  auto address = asio::ip::make_address(bind.ip, ec);
  if (ec) return core::Error::make("invalid socket address syntax");
  tcp::endpoint endpoint(address, bind.port);

  auto loops = core::EventLoops::create(limits.event_loops, "korvan-api");
  if (!loops) return std::move(loops).error();
  auto impl = std::make_unique<Impl>(std::move(router), limits, cap, std::move(*loops));
  auto& home = impl->home().ctx;
  impl->acceptor.emplace(home);
  impl->drained.emplace(home);
  impl->slot_free.emplace(home);

  // SO_REUSEADDR only lets a restarted server bind over connections in
  // TIME_WAIT; unlike SO_REUSEPORT it never lets two listeners share a port.
  auto& acc = *impl->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return io_error(ec);
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

SocketAddress ApiServer::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  SocketAddress out;
  out.ip = ep.address().to_string();
  out.port = ep.port();
  out.is_v6 = ep.address().is_v6();
  return out;
}

std::size_t ApiServer::open_connections() const { return impl_->open.load(); }

std::size_t ApiServer::connection_cap() const { return impl_->cap; }

std::size_t ApiServer::event_loops() const { return impl_->loops.size(); }

void ApiServer::throw_on_path_for_test(std::string path) { impl_->throw_on_path_for_test = std::move(path); }

core::Task<core::Status> ApiServer::run() {
  for (auto& loop : impl_->loops)
    core::spawn(loop->ctx.get_executor(), impl_->sweep(*loop), "api connection sweep");
  // Every connection has ended when the accept loop does; the loops idle
  // until the destructor stops them.
  co_return co_await asio::co_spawn(impl_->home().ctx, impl_->accept_loop(), asio::use_awaitable);
}

core::Task<void> ApiServer::Impl::sweep(Loop& loop) {
  const auto interval = sweep_interval();
  while (!loop.sweep_done) {
    loop.sweep_timer.expires_after(interval);
    co_await loop.sweep_timer.async_wait(use_nothrow);
    if (loop.sweep_done) break;
    const std::int64_t now = steady_now_ns();
    for (Session* s : loop.sessions) {
      if (s->deadline > now) continue;
      s->disarm();
      // Shut down rather than close: the session's coroutine still owns the
      // descriptor, and its pending operation ends with an error or EOF.
      // Completions are queued, never run here, so the set stays as it is.
      beast::error_code e;
      s->socket.cancel(e);
      s->socket.shutdown(tcp::socket::shutdown_both, e);
    }
  }
}

// The server's side of the process's accept loop; runs on loop 0.
class ApiServer::Impl::Acceptor final : public core::AcceptSource {
 public:
  explicit Acceptor(Impl& impl) : impl_(impl), pause_(impl.home().ctx) {}

  bool is_stopping() const override { return impl_.stopping.load(); }

  // Returns no error also when it only waited for room.
  core::Task<beast::error_code> accept_next() override {
    // A place is taken once a connection is there to take it: at the cap a
    // place costs an idle connection, which no client should lose for one
    // that may never come.
    auto [wec] = co_await impl_.acceptor->async_wait(tcp::acceptor::wait_read, use_nothrow);
    if (impl_.stopping.load()) co_return asio::error::operation_aborted;
    if (wec) co_return wec;
    // At the cap, the connection that has waited longest for a request is
    // shed to make room. When every connection has a request in hand,
    // accepting waits for one to end (or a moment, for one to become idle);
    // new ones queue in the kernel's listen queue meanwhile. The wait is
    // begun within one run on loop 0, where the wake-up is posted, so a
    // connection that ends in between cannot be missed.
    auto admission = impl_.budget.try_open();
    if (admission != core::ConnectionBudget::Admission::Open) {
      if (admission == core::ConnectionBudget::Admission::Wait) {
        pause_.expires_after(kShedPause);
        co_await pause_.async_wait(use_nothrow);
      } else {
        impl_.slot_free->expires_after(kAcceptPause);
        co_await impl_.slot_free->async_wait(use_nothrow);
      }
      co_return beast::error_code{};
    }
    Loop& target = *impl_.loops[impl_.event_loops->least_loaded()];
    auto [ec, socket] = co_await impl_.acceptor->async_accept(target.ctx.get_executor(), use_nothrow);
    if (ec) {
      impl_.budget.release();
      co_return ec;
    }
    beast::error_code oec;
    socket.set_option(tcp::no_delay(true), oec);
    std::size_t now_open = impl_.open.fetch_add(1) + 1;
    std::size_t seen = impl_.peak.load(std::memory_order_relaxed);
    while (now_open > seen && !impl_.peak.compare_exchange_weak(seen, now_open, std::memory_order_relaxed)) {
    }
    impl_.event_loops->pin(target.index);
    core::spawn(target.ctx.get_executor(), impl_.serve_session(target, std::move(socket)), "api connection");
    co_return beast::error_code{};
  }

  bool shed_idle() override { return impl_.budget.shed_one(); }

  void report_failure(const beast::error_code& ec, std::uint64_t occurrences) override {
    KORVAN_WARN(kTarget, "Failed to accept connection", {{"error", ec.message()}, {"occurrences", occurrences}});
  }

 private:
  Impl& impl_;
  LoopTimer pause_;
};

core::Task<core::Status> ApiServer::Impl::accept_loop() {
  {
    Acceptor source(*this);
    co_await core::accept_until_shutdown(source);
  }
  stopping.store(true);
  beast::error_code cec;
  acceptor->close(cec);
  // Stop idle connections; busy ones finish their request and then close.
  // Each loop's sessions are touched on that loop's thread only.
  for (auto& loop : loops) {
    asio::post(loop->ctx, [l = loop.get()] {
      for (Session* s : l->sessions) {
        if (s->busy) continue;
        beast::error_code e;
        s->socket.cancel(e);
      }
    });
  }
  while (open.load() > 0) {
    drained->expires_at(LoopTimer::time_point::max());
    co_await drained->async_wait(use_nothrow);
  }
  for (auto& loop : loops) {
    asio::post(loop->ctx, [l = loop.get()] {
      l->sweep_done = true;
      l->sweep_timer.cancel();
    });
  }
  co_return core::ok();
}

void ApiServer::shutdown() {
  if (impl_->stopping.exchange(true)) return;
  asio::post(impl_->home().ctx, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->slot_free->cancel();
  });
}

core::Task<core::Status> serve_api_with_shutdown(ApiConfig config, RouterPtr router,
                                                 core::Task<void> shutdown_signal,
                                                 std::function<void(const SocketAddress&)> on_listening) {
  KORVAN_INFO(kTarget, "Starting API server with graceful shutdown",
              {{"bind", config.bind.to_string()}, {"swagger", config.swagger_enabled}});
  auto ex = co_await asio::this_coro::executor;
  auto server = ApiServer::listen(config.bind, std::move(router), config.limits);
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
