#pragma once
// Real HTTP peers on loopback for the proxy's tests: a small backend whose
// answer depends on the request path, and a raw client that writes bytes and
// reads one response with Beast's parser.
//
// Backend paths:
//   /slow        never answers (the connection stays open until closed)
//   /echo        answers with the request body (Content-Length framing)
//   /chunked?n=N answers N bytes in 8 KiB chunks ("abc..." repeating)
//   /close       answers "closed body" without length, then closes
//   /ws          with "Upgrade: websocket": 101, then echoes raw bytes
//   anything else: "{name}\n{request line}\n" + every header line received,
//                  in order, as "name: value\n"
//
// Everything runs on the executor given; stop() closes the listener and every
// open connection, so a test ends without waiting for peers.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/src/async.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::proxy::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
inline constexpr auto kNothrow = asio::as_tuple(asio::use_awaitable);

inline std::string pattern_bytes(std::size_t offset, std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + i) % 26);
  return s;
}

class TestBackend : public std::enable_shared_from_this<TestBackend> {
 public:
  // Listens on `ip`:`port` (0: any free port); null when the bind fails.
  static std::shared_ptr<TestBackend> start(asio::any_io_executor ex, std::string name,
                                            const std::string& ip = "127.0.0.1", std::uint16_t port = 0) {
    auto b = std::shared_ptr<TestBackend>(new TestBackend(ex, std::move(name)));
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(ip), port);
    b->acceptor_.open(ep.protocol(), ec);
    if (!ec) b->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) b->acceptor_.bind(ep, ec);
    if (!ec) b->acceptor_.listen(128, ec);
    if (ec) return nullptr;
    b->addr_ = core::SocketAddr(b->acceptor_.local_endpoint().address(), b->acceptor_.local_endpoint().port());
    asio::co_spawn(b->strand_, accept(b), [](std::exception_ptr) {});
    return b;
  }

  const core::SocketAddr& addr() const { return addr_; }
  std::uint16_t port() const { return addr_.port; }
  const std::string& name() const { return name_; }
  int connections() const { return connections_.load(); }
  // Requests whose head the backend has read.
  int requests() const { return requests_.load(); }
  // Connections open now (a connection counts until the backend has seen
  // its end).
  std::size_t open_connections() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      std::lock_guard lock(self->mu_);
      for (auto* s : self->open_) s->close(ec);
    });
  }

 private:
  TestBackend(asio::any_io_executor ex, std::string name)
      : strand_(asio::make_strand(ex)), acceptor_(strand_), name_(std::move(name)) {}

  static asio::awaitable<void> accept(std::shared_ptr<TestBackend> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      ++self->connections_;
      asio::co_spawn(self->strand_, serve(self, std::move(sock)), [](std::exception_ptr) {});
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<TestBackend> self, tcp::socket sock) {
    {
      std::lock_guard lock(self->mu_);
      self->open_.insert(&sock);
    }
    co_await serve_requests(*self, sock);
    {
      std::lock_guard lock(self->mu_);
      self->open_.erase(&sock);
    }
    beast::error_code ec;
    sock.close(ec);
  }

  static asio::awaitable<void> serve_requests(TestBackend& self, tcp::socket& sock) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> p;
      p.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(sock, buf, p, kNothrow);
      if (ec) co_return;
      ++self.requests_;
      auto& req = p.get();
      std::string_view target = req.target();
      std::string_view path = target.substr(0, target.find('?'));
      if (path == "/slow") {
        char c;
        co_await sock.async_read_some(asio::buffer(&c, 1), kNothrow);
        co_return;
      }
      if (path == "/ws" && req.find(http::field::upgrade) != req.end()) {
        std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(head), kNothrow);
        if (wec) co_return;
        if (buf.size()) {
          co_await asio::async_write(sock, buf.data(), kNothrow);
          buf.consume(buf.size());
        }
        char data[4096];
        for (;;) {
          auto [rec, got] = co_await sock.async_read_some(asio::buffer(data), kNothrow);
          if (rec) co_return;
          auto [e2, w2] = co_await asio::async_write(sock, asio::buffer(data, got), kNothrow);
          if (e2) co_return;
        }
      }
      if (path == "/close") {
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nclosed body";
        co_await asio::async_write(sock, asio::buffer(out), kNothrow);
        co_return;
      }
      if (path == "/chunked") {
        std::size_t total = std::stoul(std::string(target.substr(target.find("n=") + 2)));
        std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        auto [wec, w] = co_await asio::async_write(sock, asio::buffer(head), kNothrow);
        if (wec) co_return;
        for (std::size_t off = 0; off < total;) {
          const std::size_t n8 = std::min<std::size_t>(8192, total - off);
          char size[16];
          int len = std::snprintf(size, sizeof size, "%zx\r\n", n8);
          std::string piece = std::string(size, len) + pattern_bytes(off, n8) + "\r\n";
          auto [e2, w2] = co_await asio::async_write(sock, asio::buffer(piece), kNothrow);
          if (e2) co_return;
          off += n8;
        }
        co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), kNothrow);
        continue;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      if (path == "/echo") {
        res.body() = req.body();
      } else {
        std::string body = self.name_ + "\n";
        body += std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
        for (const auto& f : req) body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
        res.body() = std::move(body);
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, w] = co_await http::async_write(sock, res, kNothrow);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::string name_;
  core::SocketAddr addr_;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::set<tcp::socket*> open_;
};

// A backend that answers every connection with fixed bytes once it has read
// a request head, then closes: for answers a well-behaved backend would not
// give (bare LF line ends).
class RawBackend : public std::enable_shared_from_this<RawBackend> {
 public:
  static std::shared_ptr<RawBackend> start(asio::any_io_executor ex, std::string answer) {
    auto b = std::shared_ptr<RawBackend>(new RawBackend(ex, std::move(answer)));
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    b->acceptor_.open(ep.protocol(), ec);
    if (!ec) b->acceptor_.bind(ep, ec);
    if (!ec) b->acceptor_.listen(16, ec);
    if (ec) return nullptr;
    b->addr_ = core::SocketAddr(b->acceptor_.local_endpoint().address(), b->acceptor_.local_endpoint().port());
    asio::co_spawn(b->strand_, accept(b), [](std::exception_ptr) {});
    return b;
  }
  const core::SocketAddr& addr() const { return addr_; }
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
    });
  }

 private:
  RawBackend(asio::any_io_executor ex, std::string answer)
      : strand_(asio::make_strand(ex)), acceptor_(strand_), answer_(std::move(answer)) {}
  static asio::awaitable<void> accept(std::shared_ptr<RawBackend> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      asio::co_spawn(self->strand_, serve(self, std::move(sock)), [](std::exception_ptr) {});
    }
  }
  static asio::awaitable<void> serve(std::shared_ptr<RawBackend> self, tcp::socket sock) {
    std::string got;
    char data[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(data), kNothrow);
      if (ec) co_return;
      got.append(data, n);
    }
    co_await asio::async_write(sock, asio::buffer(self->answer_), kNothrow);
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
  }
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::string answer_;
  core::SocketAddr addr_;
};

// A backend that misbehaves on request, for the proxy's defences. It reads
// request heads (and a Content-Length body) on kept-alive connections and
// answers by path:
//   /id/X          "X" (Content-Length framing), the connection kept
//   /late          "hello", then 30 ms later a second answer nobody asked
//                  for ("POISON") on the same connection
//   HEAD /head-late, /head-late-chunked
//                  a head declaring a body (a length of 6, or chunked),
//                  then 30 ms later that body ("POISON") after all
//   /bye           "bye" without announcing a close, then closes
//   /flood         "100 Continue" heads without end, as fast as they go
//   /trickle?ms=N  a "100 Continue" head every N ms without end
//   /drip?n=N&ms=M&stop=K  a Content-Length N body, one byte every M ms;
//                  with stop=K it falls silent after K bytes
//   /held          head and 1 of 2 body bytes, the second once release()
//   POST /echo     the request body
// Counters tell the test what the backend did, so that it waits for events
// instead of sleeping.
class HostileBackend : public std::enable_shared_from_this<HostileBackend> {
 public:
  static std::shared_ptr<HostileBackend> start(asio::any_io_executor ex) {
    auto b = std::shared_ptr<HostileBackend>(new HostileBackend(ex));
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    b->acceptor_.open(ep.protocol(), ec);
    if (!ec) b->acceptor_.bind(ep, ec);
    if (!ec) b->acceptor_.listen(128, ec);
    if (ec) return nullptr;
    b->addr_ = core::SocketAddr(b->acceptor_.local_endpoint().address(), b->acceptor_.local_endpoint().port());
    asio::co_spawn(b->strand_, accept(b), [](std::exception_ptr) {});
    return b;
  }
  const core::SocketAddr& addr() const { return addr_; }
  int connections() const { return connections_.load(); }
  // Unasked answers written after /late, late bodies after /head-late.
  int late_writes() const { return late_writes_.load(); }
  // Connections closed by the backend after /bye.
  int byes() const { return byes_.load(); }
  // Interim floods (/flood, /trickle) that ended because a write failed:
  // the proxy closed the connection.
  int floods_ended() const { return floods_ended_.load(); }
  // Bytes of /drip and /held bodies written so far.
  int body_bytes() const { return body_bytes_.load(); }
  void release() {
    asio::post(strand_, [self = shared_from_this()] {
      self->released_ = true;
      self->release_timer_.cancel();
    });
  }
  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor_.close(ec);
      self->released_ = true;
      self->release_timer_.cancel();
      for (auto* s : self->open_) s->close(ec);
    });
  }

 private:
  explicit HostileBackend(asio::any_io_executor ex)
      : strand_(asio::make_strand(ex)), acceptor_(strand_), release_timer_(strand_) {}

  static asio::awaitable<void> accept(std::shared_ptr<HostileBackend> self) {
    for (;;) {
      auto [ec, sock] = co_await self->acceptor_.async_accept(kNothrow);
      if (ec) co_return;
      ++self->connections_;
      asio::co_spawn(self->strand_, serve(self, std::move(sock)), [](std::exception_ptr) {});
    }
  }

  static std::size_t query_number(std::string_view target, std::string_view key, std::size_t fallback) {
    const auto at = target.find(std::string(key) + "=");
    if (at == std::string_view::npos) return fallback;
    return std::stoul(std::string(target.substr(at + key.size() + 1)));
  }

  static asio::awaitable<bool> pause(tcp::socket& sock, std::chrono::milliseconds ms) {
    asio::steady_timer t(sock.get_executor(), ms);
    co_await t.async_wait(kNothrow);
    co_return sock.is_open();
  }

  static asio::awaitable<void> serve(std::shared_ptr<HostileBackend> self, tcp::socket sock) {
    self->open_.insert(&sock);
    co_await serve_requests(*self, sock);
    self->open_.erase(&sock);
    beast::error_code ec;
    sock.close(ec);
  }

  static asio::awaitable<void> serve_requests(HostileBackend& self, tcp::socket& sock) {
    std::string in;
    char data[4096];
    auto answer = [](std::string_view body) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    };
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(data), kNothrow);
        if (ec) co_return;
        in.append(data, n);
      }
      const std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      const auto sp1 = head.find(' ');
      const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
      const std::string path = target.substr(0, target.find('?'));
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
        if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + std::strlen(name)));
      while (in.size() < length) {
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(data), kNothrow);
        if (ec) co_return;
        in.append(data, n);
      }
      const std::string body = in.substr(0, length);
      in.erase(0, length);

      beast::error_code wec;
      auto write = [&](std::string bytes) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), kNothrow);
        co_return !ec;
      };
      if (path.rfind("/id/", 0) == 0) {
        if (!co_await write(answer(path.substr(4)))) co_return;
      } else if (path == "/echo") {
        if (!co_await write(answer(body))) co_return;
      } else if (path == "/late") {
        if (!co_await write(answer("hello"))) co_return;
        if (!co_await pause(sock, std::chrono::milliseconds(30))) co_return;
        if (!co_await write(answer("POISON"))) co_return;
        ++self.late_writes_;
      } else if (path == "/head-late" || path == "/head-late-chunked") {
        const bool chunked = path == "/head-late-chunked";
        const std::string late_head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n";
        const std::string late_body = chunked ? "6\r\nPOISON\r\n0\r\n\r\n" : "POISON";
        if (!co_await write(late_head)) co_return;
        if (!co_await pause(sock, std::chrono::milliseconds(30))) co_return;
        if (!co_await write(late_body)) co_return;
        ++self.late_writes_;
      } else if (path == "/bye") {
        co_await write(answer("bye"));
        sock.shutdown(tcp::socket::shutdown_both, wec);
        ++self.byes_;
        co_return;
      } else if (path == "/flood" || path == "/trickle") {
        const auto every = std::chrono::milliseconds(query_number(target, "ms", 0));
        std::string heads;
        while (heads.size() < 16 * 1024) heads += "HTTP/1.1 100 Continue\r\n\r\n";
        // Built before the co_await: g++ 12 destroys a temporary chosen by
        // ?: inside co_await twice.
        const std::string piece = every.count() ? std::string("HTTP/1.1 100 Continue\r\n\r\n") : heads;
        for (;;) {
          if (!co_await write(piece)) break;
          if (every.count() && !co_await pause(sock, every)) break;
        }
        ++self.floods_ended_;
        co_return;
      } else if (path == "/drip") {
        const std::size_t n = query_number(target, "n", 1);
        const std::size_t stop = query_number(target, "stop", n);
        const auto every = std::chrono::milliseconds(query_number(target, "ms", 100));
        if (!co_await write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) co_return;
        for (std::size_t i = 0; i < n; ++i) {
          if (i == stop) {
            // Silent from here on, until the proxy gives up on it.
            co_await sock.async_read_some(asio::buffer(data), kNothrow);
            co_return;
          }
          if (!co_await pause(sock, every)) co_return;
          if (!co_await write(std::string(1, static_cast<char>('a' + i % 26)))) co_return;
          ++self.body_bytes_;
        }
      } else if (path == "/held") {
        if (!co_await write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na")) co_return;
        ++self.body_bytes_;
        while (!self.released_) {
          self.release_timer_.expires_at(asio::steady_timer::time_point::max());
          co_await self.release_timer_.async_wait(kNothrow);
        }
        if (!co_await write("b")) co_return;
        ++self.body_bytes_;
      } else {
        co_await write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      }
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer release_timer_;
  bool released_ = false;  // on the strand
  core::SocketAddr addr_;
  std::set<tcp::socket*> open_;  // on the strand
  std::atomic<int> connections_{0};
  std::atomic<int> late_writes_{0};
  std::atomic<int> byes_{0};
  std::atomic<int> floods_ended_{0};
  std::atomic<int> body_bytes_{0};
};

struct Reply {
  unsigned status = 0;
  std::string body;
  http::fields headers;
  bool ok = false;  // a complete response was read
  std::string error;
};

// One client connection that sends raw bytes and reads responses.
class RawClient {
 public:
  explicit RawClient(asio::any_io_executor ex) : sock_(ex) {}

  asio::awaitable<bool> connect(const std::string& ip, std::uint16_t port) {
    auto [ec] = co_await sock_.async_connect(tcp::endpoint(asio::ip::make_address(ip), port), kNothrow);
    co_return !ec;
  }
  asio::awaitable<bool> send(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), kNothrow);
    co_return !ec;
  }
  // Reads one response; `head_request`: the response to a HEAD has no body.
  asio::awaitable<Reply> read(bool head_request = false) {
    http::response_parser<http::string_body> p;
    p.body_limit(256 * 1024 * 1024);
    if (head_request) p.skip(true);
    auto [ec, n] = co_await http::async_read(sock_, buf_, p, kNothrow);
    Reply r;
    if (ec) {
      r.error = ec.message();
      co_return r;
    }
    r.ok = true;
    r.status = p.get().result_int();
    r.body = p.get().body();
    r.headers = p.get().base();
    co_return r;
  }
  asio::awaitable<Reply> exchange(std::string_view bytes) {
    const bool sent = co_await send(bytes);
    if (!sent) co_return Reply{};
    Reply r = co_await read();
    co_return r;
  }
  // Reads raw bytes until `n` are there or the peer closes.
  asio::awaitable<std::string> read_raw(std::size_t n) {
    std::string out;
    if (buf_.size()) {
      out.append(static_cast<const char*>(buf_.data().data()), buf_.size());
      buf_.consume(buf_.size());
    }
    char data[4096];
    while (out.size() < n) {
      auto [ec, got] = co_await sock_.async_read_some(asio::buffer(data), kNothrow);
      if (ec) break;
      out.append(data, got);
    }
    co_return out;
  }
  // True when the peer closed the connection (a read ends with EOF or reset).
  asio::awaitable<bool> closed_by_peer() {
    char c;
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(&c, 1), kNothrow);
    co_return ec.failed();
  }
  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

inline asio::awaitable<Reply> fetch(std::uint16_t port, std::string_view raw, const std::string& ip = "127.0.0.1") {
  RawClient c(co_await asio::this_coro::executor);
  const bool connected = co_await c.connect(ip, port);
  if (!connected) co_return Reply{};
  Reply r = co_await c.exchange(raw);
  co_return r;
}

inline std::string get(std::string_view path, std::string_view host = "app") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

}  // namespace korvan::proxy::testing
