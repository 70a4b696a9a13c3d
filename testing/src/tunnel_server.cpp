#include "testing/src/tunnel_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/src/async.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace korvan::testing {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Ws = websocket::stream<beast::tcp_stream>;
using Id = TestTunnelServer::Id;

// Wire codes, written out here on purpose rather than shared with the client.
enum : std::uint8_t {
  kAuth = 0x01, kAuthOk = 0x02, kAuthFail = 0x03,
  kRegister = 0x10, kRegisterOk = 0x11, kRegisterFail = 0x12,
  kConnect = 0x20, kConnectAck = 0x21, kConnectFail = 0x22,
  kHeartbeat = 0x30, kHeartbeatAck = 0x31,
};

std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string u64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}
std::string short_string(const std::string& s) { return u16(static_cast<std::uint16_t>(s.size())) + s; }

unsigned char byte_at(const std::string& s, std::size_t i) { return static_cast<unsigned char>(s.at(i)); }
std::uint16_t read_u16(const std::string& s, std::size_t i) {
  return static_cast<std::uint16_t>((byte_at(s, i) << 8) | byte_at(s, i + 1));
}
std::uint64_t read_u64(const std::string& s, std::size_t i) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | byte_at(s, i + k);
  return v;
}
Id read_id(const std::string& s, std::size_t i) {
  Id id{};
  for (std::size_t k = 0; k < 16; ++k) id[k] = byte_at(s, i + k);
  return id;
}

// Something stop() must close.
struct Closable {
  virtual ~Closable() = default;
  virtual void close() = 0;
};

struct ControlSession : Closable {
  ControlSession(Ws w, int n) : ws(std::move(w)), number(n), outbox(ws.get_executor(), 1024) {}
  void close() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    outbox.close();
  }
  void send(std::string frame) {
    if (!frozen) outbox.try_send(boost::system::error_code{}, std::move(frame));
  }
  Ws ws;
  int number;
  bool frozen = false;
  asio::experimental::channel<void(boost::system::error_code, std::string)> outbox;
};

struct SocketHolder : Closable {
  explicit SocketHolder(tcp::socket s) : socket(std::move(s)) {}
  void close() override {
    boost::system::error_code ec;
    socket.close(ec);
  }
  tcp::socket socket;
};

struct Listener : Closable {
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
  void close() override {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  tcp::acceptor acceptor;
};

}  // namespace

struct TestTunnelServer::Impl {
  explicit Impl(TestTunnelServerOptions o) : options(std::move(o)) {}

  TestTunnelServerOptions options;
  asio::io_context io;
  std::thread thread;

  // The record, shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  Snapshot record;

  // Touched on the io thread only.
  std::shared_ptr<Listener> listener;
  std::vector<std::weak_ptr<Closable>> live;
  std::vector<std::shared_ptr<ControlSession>> frozen;
  std::shared_ptr<ControlSession> newest;
  // Public clients whose Connect awaits the tunnel client's answer.
  std::map<Id, std::shared_ptr<SocketHolder>> waiting;
  int port = 0;

  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f(record);
    }
    changed.notify_all();
  }

  // Runs `f` on the io thread and waits for it.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void spawn(asio::awaitable<void> task) { core::spawn(io.get_executor(), std::move(task), "test tunnel server"); }

  void track(const std::shared_ptr<Closable>& c) {
    std::erase_if(live, [](const std::weak_ptr<Closable>& w) { return w.expired(); });
    live.push_back(c);
  }

  void listen() {
    tcp::acceptor acceptor(io);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    listener = std::make_shared<Listener>(std::move(acceptor));
    track(listener);
    spawn(accept_loop(listener));
  }

  void close_all() {
    for (auto& w : live)
      if (auto c = w.lock()) c->close();
    live.clear();
    frozen.clear();
    waiting.clear();
    newest.reset();
    listener.reset();
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l) {
    for (;;) {
      auto [ec, socket] = co_await l->acceptor.async_accept(nothrow);
      if (ec) co_return;
      spawn(handshake(std::move(socket)));
    }
  }

  asio::awaitable<void> handshake(tcp::socket socket) {
    Ws ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(nothrow);
    if (aec) co_return;
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, nothrow);
    if (rec) co_return;
    std::string first = beast::buffers_to_string(buffer.data());
    if (first.size() >= 5 && byte_at(first, 0) == kAuth) {
      co_await control(std::move(ws), first);
    } else {
      co_await ws.async_close(websocket::close_code::policy_error, nothrow);
    }
  }

  asio::awaitable<void> writer(std::shared_ptr<ControlSession> s) {
    for (;;) {
      auto [ec, frame] = co_await s->outbox.async_receive(nothrow);
      if (ec || s->frozen) co_return;
      s->ws.binary(true);
      auto [wec, n] = co_await s->ws.async_write(asio::buffer(frame), nothrow);
      if (wec) co_return;
    }
  }

  asio::awaitable<void> heartbeats(std::weak_ptr<ControlSession> weak) {
    asio::steady_timer timer(io);
    for (std::uint64_t beat = 1;; ++beat) {
      timer.expires_after(options.heartbeat_interval);
      auto [ec] = co_await timer.async_wait(nothrow);
      auto s = weak.lock();
      if (ec || !s || s->frozen || !s->outbox.is_open()) co_return;
      s->send(frame(kHeartbeat, u64(beat)));
    }
  }

  void record_frame(int session, const std::string& f) {
    update([&](Snapshot& r) { r.frames.push_back({session, byte_at(f, 0), f.substr(5)}); });
  }

  asio::awaitable<void> control(Ws ws, std::string auth) {
    int number = 0;
    update([&](Snapshot& r) { number = ++r.sessions; });
    record_frame(number, auth);
    std::string payload = auth.substr(5);
    std::uint16_t n = payload.size() >= 2 ? read_u16(payload, 0) : 0;
    std::string token = payload.size() >= 2u + n ? payload.substr(2, n) : "";
    Id client_id = payload.size() >= 18u + n ? read_id(payload, 2 + n) : Id{};
    update([&](Snapshot& r) {
      r.tokens.push_back(token);
      r.client_ids.push_back(client_id);
    });

    if (options.answer_auth) {
      ws.binary(true);
      if (token != options.token) {
        std::string fail = frame(kAuthFail, short_string("invalid token"));
        co_await ws.async_write(asio::buffer(fail), nothrow);
        co_await ws.async_close(websocket::close_code::normal, nothrow);
        co_return;
      }
      std::string ok = frame(kAuthOk, id_bytes(random_id()));
      auto [wec, w] = co_await ws.async_write(asio::buffer(ok), nothrow);
      if (wec) co_return;
    }
    auto s = std::make_shared<ControlSession>(std::move(ws), number);
    track(s);
    newest = s;
    spawn(writer(s));
    if (options.answer_auth && options.heartbeat_interval.count() > 0) spawn(heartbeats(s));

    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, len] = co_await s->ws.async_read(buffer, nothrow);
      if (s->frozen) {
        // Half-open: keep the socket, never touch it again.
        frozen.push_back(s);
        co_return;
      }
      if (ec) co_return;
      std::string f = beast::buffers_to_string(buffer.data());
      if (f.size() < 5) continue;
      record_frame(number, f);
      std::string p = f.substr(5);
      switch (byte_at(f, 0)) {
        case kRegister: on_register(s, p); break;
        case kConnectAck:
          if (p.size() >= 16) {
            Id id = read_id(p, 0);
            answered(id);
            update([&](Snapshot& r) { r.connect_acks.push_back(id); });
          }
          break;
        case kConnectFail:
          if (p.size() >= 18) {
            Id id = read_id(p, 0);
            std::string reason = p.substr(18, read_u16(p, 16));
            answered(id);
            update([&](Snapshot& r) { r.connect_fails.emplace_back(id, reason); });
          }
          break;
        case kHeartbeatAck:
          if (p.size() >= 8) update([&](Snapshot& r) { r.heartbeat_acks.push_back(read_u64(p, 0)); });
          break;
        default: break;
      }
    }
  }

  // The client has answered a Connect: this server carries no connection
  // data, so the public client it stood for sees its end of the stream
  // either way (the socket itself is closed with the server).
  void answered(const Id& connection_id) {
    auto it = waiting.find(connection_id);
    if (it == waiting.end()) return;
    boost::system::error_code ec;
    it->second->socket.shutdown(tcp::socket::shutdown_send, ec);
    waiting.erase(it);
  }

  void on_register(const std::shared_ptr<ControlSession>& s, const std::string& p) {
    if (p.empty() || p.size() < 6u + byte_at(p, 0)) return;
    std::size_t n = byte_at(p, 0);
    std::string name = p.substr(1, n);
    std::uint16_t remote = read_u16(p, 4 + n);
    for (const auto& refused : options.refused_services) {
      if (refused == name) {
        s->send(frame(kRegisterFail, short_string("service refused")));
        return;
      }
    }
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), remote);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      s->send(frame(kRegisterFail, short_string("port unavailable")));
      return;
    }
    int public_port = acceptor.local_endpoint().port();
    Id service_id = random_id();
    auto l = std::make_shared<Listener>(std::move(acceptor));
    track(l);
    spawn(public_accept(l, std::weak_ptr<ControlSession>(s), service_id));
    update([&](Snapshot& r) {
      r.public_ports[name] = public_port;
      r.service_ids[name] = service_id;
    });
    s->send(frame(kRegisterOk, id_bytes(service_id)));
  }

  asio::awaitable<void> public_accept(std::shared_ptr<Listener> l, std::weak_ptr<ControlSession> owner,
                                      Id service_id) {
    for (;;) {
      auto [ec, socket] = co_await l->acceptor.async_accept(nothrow);
      if (ec) co_return;
      auto s = owner.lock();
      if (!s) co_return;
      auto remote = socket.remote_endpoint(ec);
      std::string addr = ec ? "unknown" : remote.address().to_string() + ":" + std::to_string(remote.port());
      auto user = std::make_shared<SocketHolder>(std::move(socket));
      track(user);
      Id connection_id = random_id();
      waiting[connection_id] = user;
      s->send(frame(kConnect, id_bytes(service_id) + id_bytes(connection_id) + short_string(addr)));
    }
  }
};

TestTunnelServer::TestTunnelServer(TestTunnelServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->listen();
  port_ = impl_->port;
  impl_->thread = std::thread([io = &impl_->io] {
    auto guard = asio::make_work_guard(*io);
    io->run();
  });
}

TestTunnelServer::~TestTunnelServer() {
  impl_->on_io([this] { impl_->close_all(); });
  impl_->io.stop();
  impl_->thread.join();
}

std::string TestTunnelServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/tunnel/v1"; }

TestTunnelServer::Snapshot TestTunnelServer::snapshot() const {
  std::lock_guard lock(impl_->mu);
  return impl_->record;
}

bool TestTunnelServer::wait_for(const std::function<bool(const Snapshot&)>& condition,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->record); });
}

void TestTunnelServer::stop() {
  impl_->on_io([this] { impl_->close_all(); });
}

void TestTunnelServer::start() {
  impl_->on_io([this] { impl_->listen(); });
}

void TestTunnelServer::freeze() {
  impl_->on_io([this] {
    for (auto& w : impl_->live) {
      auto c = w.lock();
      auto s = std::dynamic_pointer_cast<ControlSession>(c);
      if (!s || s->frozen) continue;
      s->frozen = true;
      // Ends the pending read without closing the socket: from now on the
      // peer's pings go unanswered.
      beast::get_lowest_layer(s->ws).socket().cancel();
    }
  });
}

void TestTunnelServer::send_raw(std::string f) {
  impl_->on_io([this, &f] {
    if (impl_->newest) impl_->newest->send(std::move(f));
  });
}

void TestTunnelServer::send_raw_bytes(std::string bytes) {
  impl_->on_io([this, &bytes] {
    auto s = impl_->newest;
    if (!s) return;
    s->frozen = true;
    auto& socket = beast::get_lowest_layer(s->ws).socket();
    socket.cancel();
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
  });
}

void TestTunnelServer::send_connect(const Id& service_id, const Id& connection_id, const std::string& client_addr) {
  send_raw(frame(kConnect, id_bytes(service_id) + id_bytes(connection_id) + short_string(client_addr)));
}

std::string TestTunnelServer::frame(std::uint8_t type, const std::string& payload) {
  std::string out(1, static_cast<char>(type));
  auto len = static_cast<std::uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  return out + payload;
}

std::string TestTunnelServer::id_bytes(const Id& id) { return std::string(id.begin(), id.end()); }

TestTunnelServer::Id TestTunnelServer::random_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  Id id;
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

// --- TLS front -------------------------------------------------------------------

struct TestTlsFront::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  int target = 0;

  // Copies one direction until it ends, then ends the other.
  template <class From, class To>
  static asio::awaitable<void> copy(From& from, To& to, std::shared_ptr<void> keep) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf, n), nothrow);
      if (wec) break;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(to).close(ignored);
    beast::get_lowest_layer(from).close(ignored);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    struct Pair {
      Pair(tcp::socket s, asio::ssl::context& ctx, asio::io_context& io) : outside(std::move(s), ctx), inside(io) {}
      asio::ssl::stream<tcp::socket> outside;
      tcp::socket inside;
    };
    auto pair = std::make_shared<Pair>(std::move(socket), tls, io);
    auto [hec] = co_await pair->outside.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (hec) co_return;
    auto [cec] = co_await pair->inside.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(target)), nothrow);
    if (cec) co_return;
    core::spawn(io.get_executor(), copy(pair->inside, pair->outside, pair), "test TLS front");
    co_await copy(pair->outside, pair->inside, pair);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(nothrow);
      if (ec) co_return;
      core::spawn(io.get_executor(), serve(std::move(socket)), "test TLS front");
    }
  }
};

TestTlsFront::TestTlsFront(const std::string& address, int target_port, const std::string& cert_file,
                           const std::string& key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target_port;
  impl_->tls.use_certificate_chain_file(cert_file);
  impl_->tls.use_private_key_file(key_file, asio::ssl::context::pem);
  impl_->acceptor = std::make_unique<tcp::acceptor>(impl_->io, tcp::endpoint(asio::ip::make_address(address), 0));
  port_ = impl_->acceptor->local_endpoint().port();
  core::spawn(impl_->io.get_executor(), impl_->accept_loop(), "test TLS front");
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

TestTlsFront::~TestTlsFront() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string tcp_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("tcp_exchange: socket failed");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("tcp_exchange: connect failed");
  }
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("tcp_exchange: send failed");
    }
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("tcp_exchange: no answer in time (have \"" + answer + "\")");
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace korvan::testing
