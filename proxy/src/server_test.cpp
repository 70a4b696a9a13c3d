#include "proxy/src/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/src/accept_loop.hpp"
#include "observability/testing/log_capture.hpp"
#include "proxy/src/connection_budget_internal.hpp"
#include "proxy/src/heads_internal.hpp"
#include "proxy/src/target.hpp"
#include "proxy/testing/http_peers.hpp"
#include "spec/src/types.hpp"
#include "testing/src/misframed_requests.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::proxy::server_test {
namespace {

namespace asio = boost::asio;
using testing::fetch;
using testing::get;
using testing::HostileBackend;
using testing::RawClient;
using testing::Reply;
using testing::TestBackend;
using tcp = asio::ip::tcp;

core::SocketAddr loopback(std::uint16_t port = 0) { return core::SocketAddr(asio::ip::make_address("127.0.0.1"), port); }

asio::awaitable<void> run_server(std::shared_ptr<ProxyServer> s) { co_await s->run(); }

// Bounds a wait that would hang if the proxy misbehaved.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using asio::experimental::awaitable_operators::operator||;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = core::AsyncRuntime::create(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    router_ = std::make_shared<ProxyRouter>();
  }
  void TearDown() override {
    for (auto& s : servers_) s->shutdown();
    for (auto& b : backends_) b->stop();
  }

  // A listener on 127.0.0.1 and a free port; returns the port routes use.
  std::uint16_t listen(ProxyConfig cfg = {}) {
    cfg.http_addr = loopback();
    auto s = std::make_shared<ProxyServer>(cfg, router_);
    auto err = s->bind();
    EXPECT_FALSE(err.has_value()) << err->text();
    core::spawn(rt_->executor(), run_server(s), "test proxy");
    servers_.push_back(s);
    return s->route_port();
  }
  std::shared_ptr<TestBackend> backend(const std::string& name) {
    auto b = TestBackend::start(rt_->executor(), name);
    EXPECT_TRUE(b != nullptr);
    backends_.push_back(b);
    return b;
  }
  // A route for `service` on `port` at `path`, served by `served_by`.
  LoadBalancerSharedPtr route(const std::string& service, std::uint16_t port, const std::string& path,
                              std::vector<core::SocketAddr> served_by,
                              spec::Protocol protocol = spec::Protocol::Http,
                              std::optional<std::string> host = std::nullopt) {
    Route r;
    r.service = service;
    r.endpoint = "main";
    r.path = path;
    r.port = port;
    r.protocol = protocol;
    r.host = std::move(host);
    return run([](ProxyRouter* router, Route r, std::vector<core::SocketAddr> addrs) -> core::Task<LoadBalancerSharedPtr> {
      const auto service = r.service;
      const auto port = r.port;
      co_await router->add_route(std::move(r));
      auto lb = co_await router->get_service(service, port);
      for (const auto& a : addrs) co_await lb->add_backend(Backend::make(a));
      co_return lb;
    }(router_.get(), std::move(r), std::move(served_by)));
  }
  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  Reply request(std::uint16_t port, std::string raw) { return run(fetch(port, raw)); }

  std::unique_ptr<core::AsyncRuntime> rt_;
  ProxyRouterSharedPtr router_;
  std::vector<std::shared_ptr<ProxyServer>> servers_;
  std::vector<std::shared_ptr<TestBackend>> backends_;
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
std::string second_line(const std::string& s) {
  auto a = s.find('\n');
  if (a == std::string::npos) return "";
  return s.substr(a + 1, s.find('\n', a + 1) - a - 1);
}

TEST_F(ProxyServerTest, RoutesByListenerPortAndLongestPrefixOnSegmentBoundaries) {
  const auto a = listen();
  const auto b = listen();
  const auto c = listen();
  const auto empty = listen();
  for (const char* s : {"root", "api", "users", "hosted", "other", "multi-a", "multi-c"}) backend(s);
  auto addr_of = [&](const std::string& n) {
    for (auto& be : backends_)
      if (be->name() == n) return be->addr();
    return core::SocketAddr{};
  };
  route("root", a, "/", {addr_of("root")});
  route("users", a, "/api/users", {addr_of("users")});
  route("api", a, "/api/", {addr_of("api")});
  route("hosted", a, "/h", {addr_of("hosted")}, spec::Protocol::Http, "*.example.com");
  route("other", b, "/", {addr_of("other")});
  // One service with endpoints on two ports: a backend set per port.
  route("multi", a, "/m", {addr_of("multi-a")});
  route("multi", c, "/", {addr_of("multi-c")});
  route("idle", empty, "/", {});

  struct Case {
    std::uint16_t port;
    std::string raw;
    unsigned status;
    std::string first;   // backend name, or the whole JSON error body
    std::string second = "";  // the request line the backend saw, when checked
  };
  const std::vector<Case> cases = {
      {a, get("/api/users/7"), 200, "users"},
      {a, get("/api"), 200, "api"},
      {a, get("/api/"), 200, "api"},
      {a, get("/apix"), 200, "root"},
      {a, get("/ap"), 200, "root"},
      {b, get("/api"), 200, "other"},
      {a, get("/m/x"), 200, "multi-a"},
      {c, get("/m/x"), 200, "multi-c"},
      {a, get("/h/x", "a.b.example.com"), 200, "hosted"},
      {a, get("/h/x", "example.com"), 200, "root"},
      {a, get("/q?a=1"), 200, "root", "GET /q?a=1"},
      {a, get("/q?"), 200, "root", "GET /q?"},
      {a, get("/q"), 200, "root", "GET /q"},
      {a, get("/a%20b"), 200, "root", "GET /a%20b"},
      {a, "GET http://app.example/abs?x=1 HTTP/1.1\r\nHost: app.example\r\n\r\n", 200, "root", "GET /abs?x=1"},
      {empty, get("/nothing", "x"), 503, R"({"error": "No healthy backends available for service 'idle'"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = request(c.port, c.raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status == 200 ? first_line(r.body) : r.body, c.first);
    if (!c.second.empty()) {
      EXPECT_EQ(second_line(r.body), c.second);
    }
  }

  // No route on a listener: 404 with the host, or "<none>" without one.
  ProxyConfig cfg;
  const auto bare = listen(cfg);
  struct NotFound {
    std::string raw;
    std::string body;
  };
  for (const auto& nf : std::vector<NotFound>{
           {get("/nothing", "x"), R"({"error": "No route found for host 'x' path '/nothing'"})"},
           {"GET /nothing HTTP/1.0\r\n\r\n", R"({"error": "No route found for host '<none>' path '/nothing'"})"},
       }) {
    auto r = request(bare, nf.raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, nf.body);
    EXPECT_EQ(r.headers[boost::beast::http::field::content_type], "application/json");
  }
}

TEST_F(ProxyServerTest, RoundRobinSkipsUnhealthyAndRemovedBackends) {
  const auto port = listen();
  auto b0 = backend("b0");
  auto b1 = backend("b1");
  auto b2 = backend("b2");
  auto lb = route("rr", port, "/", {b0->addr(), b1->addr(), b2->addr()});
  auto next = [&] {
    auto r = request(port, get("/"));
    return r.status == 200 ? first_line(r.body) : std::to_string(r.status);
  };
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(next());
  EXPECT_EQ(seen, (std::vector<std::string>{"b0", "b1", "b2", "b0"}));

  run(lb->set_health(b1->addr(), false));
  seen.clear();
  for (int i = 0; i < 4; ++i) seen.push_back(next());
  EXPECT_EQ(seen, (std::vector<std::string>{"b0", "b2", "b0", "b2"})) << "counter goes on (4, 5, ...), modulo the eligible";

  EXPECT_TRUE(run(lb->remove_backend(b0->addr())));
  EXPECT_EQ(next(), "b2");
  EXPECT_EQ(next(), "b2");
  run(lb->set_health(b2->addr(), false));
  EXPECT_EQ(next(), "503");
  run(lb->set_health(b1->addr(), true));
  EXPECT_EQ(next(), "b1");
}

TEST_F(ProxyServerTest, RewritesForwardingAndHopByHopHeaders) {
  const auto port = listen();
  auto be = backend("hdr");
  route("h", port, "/", {be->addr()});
  const std::string ours =
      "X-Forwarded-Proto: http\nX-Forwarded-Host: app\nX-Real-IP: 127.0.0.1\nVia: 1.1 korvan-proxy\n";
  struct Case {
    std::string name;
    std::string head;      // without the final empty line
    std::string expected;  // what the backend saw after its name line
  };
  const std::vector<Case> cases = {
      {"plain", "GET /p HTTP/1.1\r\nHost: app\r\nAccept: */*",
       "GET /p\nHost: app\nAccept: */*\nX-Forwarded-For: 127.0.0.1\n" + ours},
      {"client forwarding headers: appended or replaced",
       "GET /p HTTP/1.1\r\nHost: app\r\nX-Forwarded-For: 1.2.3.4\r\nX-Real-IP: 6.6.6.6\r\n"
       "X-Forwarded-Proto: https\r\nX-Forwarded-Host: evil",
       "GET /p\nHost: app\nX-Forwarded-For: 1.2.3.4, 127.0.0.1\n" + ours},
      {"names listed in Connection go, the proxy's own stay",
       "GET /p HTTP/1.1\r\nHost: app\r\nConnection: keep-alive, X-Custom, x-forwarded-for, x-real-ip\r\n"
       "Keep-Alive: timeout=5\r\nX-Custom: 1\r\nX-Other: 2",
       "GET /p\nHost: app\nX-Other: 2\nX-Forwarded-For: 127.0.0.1\n" + ours},
      {"hop-by-hop headers", 
       "GET /p HTTP/1.1\r\nHost: app\r\nTE: trailers\r\nTrailer: X-T\r\nProxy-Authorization: Basic eA==\r\n"
       "Upgrade: websocket\r\nConnection: upgrade\r\nProxy-Connection: keep-alive",
       "GET /p\nHost: app\nX-Forwarded-For: 127.0.0.1\n" + ours},
      {"via appended with the client's version", "GET /p HTTP/1.0\r\nHost: app\r\nVia: 1.0 edge",
       "GET /p\nHost: app\nX-Forwarded-For: 127.0.0.1\nX-Forwarded-Proto: http\nX-Forwarded-Host: app\n"
       "X-Real-IP: 127.0.0.1\nVia: 1.0 edge, 1.0 korvan-proxy\n"},
      {"a body gets its length rebuilt",
       "POST /echo-head HTTP/1.1\r\nHost: app\r\nContent-Length: 0003\r\nExpect: 100-continue\r\n\r\nabc",
       "POST /echo-head\nHost: app\nX-Forwarded-For: 127.0.0.1\n" + ours + "Content-Length: 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = c.head;
    raw += c.head.find("\r\n\r\n") == std::string::npos ? "\r\n\r\n" : "";
    auto r = run([](std::uint16_t port, std::string raw) -> core::Task<Reply> {
      RawClient cl(co_await asio::this_coro::executor);
      const bool connected = co_await cl.connect("127.0.0.1", port);
      if (!connected) co_return Reply{};
      const bool sent = co_await cl.send(raw);
      if (!sent) co_return Reply{};
      auto first = co_await cl.read();
      // An interim 100 Continue comes first when the client asked for it.
      if (first.ok && first.status == 100) co_return co_await cl.read();
      co_return first;
    }(port, raw));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "hdr\n" + c.expected);
  }
}

TEST_F(ProxyServerTest, StreamsLargeAndChunkedBodiesBothWays) {
  const auto port = listen();
  auto be = backend("body");
  route("b", port, "/", {be->addr()});

  struct Case {
    std::string name;
    std::string raw;
    std::size_t size;
    std::string framing;  // the response header that frames the body
  };
  const std::size_t up = 3 * 1024 * 1024 + 7;
  std::string chunked_upload = "POST /echo HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t off = 0; off < up; off += 10000) {
    const std::size_t n = std::min<std::size_t>(10000, up - off);
    char size[16];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked_upload += std::string(size, len) + testing::pattern_bytes(off, n) + "\r\n";
  }
  chunked_upload += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"chunked upload", chunked_upload, up, "Content-Length"},
      {"sized upload",
       "POST /echo HTTP/1.1\r\nHost: app\r\nContent-Length: " + std::to_string(up) + "\r\n\r\n" +
           testing::pattern_bytes(0, up),
       up, "Content-Length"},
      {"chunked download", get("/chunked?n=9000000"), 9000000, "Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(port, c.raw);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), c.size);
    EXPECT_TRUE(r.body == testing::pattern_bytes(0, c.size));
    EXPECT_TRUE(r.headers.find(c.framing) != r.headers.end());
  }

  // A body that the backend ends by closing reaches the client chunked, and
  // the client's connection stays usable.
  auto [first, second] = run([](std::uint16_t port) -> core::Task<std::pair<Reply, Reply>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    auto a = co_await cl.exchange(get("/close"));
    auto b = co_await cl.exchange(get("/again"));
    co_return std::make_pair(a, b);
  }(port));
  ASSERT_TRUE(first.ok && second.ok) << first.error << second.error;
  EXPECT_EQ(first.body, "closed body");
  EXPECT_EQ(first.headers[boost::beast::http::field::transfer_encoding], "chunked");
  EXPECT_EQ(second_line(second.body), "GET /again");
}

TEST_F(ProxyServerTest, BackendFailuresAndTimeLimitsGiveTheirAnswers) {
  ProxyConfig cfg;
  cfg.backend_timeout = std::chrono::milliseconds(200);
  cfg.header_read_timeout = std::chrono::milliseconds(200);
  const auto port = listen(cfg);
  auto be = backend("slow");
  // A port that was just free has nobody listening on it.
  auto gone = backend("gone");
  const auto refused = gone->addr();
  gone->stop();
  route("slow", port, "/slow", {be->addr()});
  route("down", port, "/down", {refused});
  // A backend that switches protocols whatever it was asked.
  auto switcher = testing::RawBackend::start(
      rt_->executor(), "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nraw");
  ASSERT_TRUE(switcher != nullptr);
  route("switch", port, "/switch", {switcher->addr()});
  route("ws-switch", port, "/ws-switch", {switcher->addr()}, spec::Protocol::Websocket);

  struct Case {
    std::string raw;
    unsigned status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {get("/slow"), 504, R"({"error": "Request timeout after 200ms"})"},
           {get("/down"), 502, R"({"error": "Backend request failed: error trying to connect: Connection refused"})"},
           // A 101 to a request that asked for no upgrade is never passed on.
           {get("/switch"), 502,
            R"({"error": "Backend request failed: the backend switched protocols without an upgrade request"})"},
           {get("/ws-switch"), 502,
            R"({"error": "Backend request failed: the backend switched protocols without an upgrade request"})"},
       }) {
    SCOPED_TRACE(c.raw);
    // The connection survives an error answer: a second request on it gets one too.
    auto replies = run([](std::uint16_t port, std::string raw) -> core::Task<std::vector<Reply>> {
      RawClient cl(co_await asio::this_coro::executor);
      co_await cl.connect("127.0.0.1", port);
      std::vector<Reply> out;
      out.push_back(co_await cl.exchange(raw));
      out.push_back(co_await cl.exchange(raw));
      co_return out;
    }(port, c.raw));
    for (const auto& r : replies) {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }

  switcher->stop();

  // A request head that never completes: the connection is closed.
  auto closed = run([](std::uint16_t port) -> core::Task<std::optional<bool>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send("GET / HTTP/1.1\r\nHo");
    co_return co_await within(cl.closed_by_peer(), std::chrono::seconds(10));
  }(port));
  ASSERT_TRUE(closed.has_value()) << "the proxy kept a stalled connection";
  EXPECT_TRUE(*closed);
}

// A service whose backends are all gone fails every request; its errors are
// logged at most once a second per service and kind, each event counting the
// requests it stands for, so a flood of requests is a handful of lines.
TEST_F(ProxyServerTest, RepeatedErrorsAreLoggedOncePerSecondPerServiceWithACount) {
  obs::testing::LogCapture capture;
  const auto port = listen();
  auto gone = backend("gone");
  const auto refused = gone->addr();
  gone->stop();
  route("idle", port, "/idle", {});
  route("down", port, "/down", {refused});

  auto events = [&](const std::string& message, const std::string& service) {
    std::vector<obs::testing::CapturedEvent> out;
    for (auto& e : capture.events())
      if (e.message == message && e.field("service") == service) out.push_back(std::move(e));
    return out;
  };
  auto counted = [](const std::vector<obs::testing::CapturedEvent>& es) {
    std::uint64_t n = 0;
    for (const auto& e : es) n += std::stoull(e.field("occurrences").value_or("0"));
    return n;
  };

  const auto started = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < 40; ++sent) {
    ASSERT_EQ(request(port, get("/idle")).status, 503u);
    ASSERT_EQ(request(port, get("/down")).status, 502u);
  }
  // Once the second has passed, the next failure is logged again with the
  // count of those in between.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"Proxy error", "idle"}, {"Proxy error", "down"}, {"Backend request failed", "down"}};
  std::vector<std::size_t> after_burst;
  for (const auto& [message, service] : kinds) after_burst.push_back(events(message, service).size());
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] {
        ++sent;
        EXPECT_EQ(request(port, get("/idle")).status, 503u);
        EXPECT_EQ(request(port, get("/down")).status, 502u);
        for (std::size_t i = 0; i < kinds.size(); ++i)
          if (events(kinds[i].first, kinds[i].second).size() <= after_burst[i]) return false;
        return true;
      },
      std::chrono::seconds(10)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);

  struct Case {
    std::string message, service, error;
  };
  for (const auto& c : std::vector<Case>{
           {"Proxy error", "idle", "No healthy backends available for service 'idle'"},
           {"Proxy error", "down", "Backend request failed: error trying to connect: Connection refused"},
           {"Backend request failed", "down", "Connection refused"},
       }) {
    SCOPED_TRACE(c.message + " " + c.service);
    const auto es = events(c.message, c.service);
    ASSERT_GE(es.size(), 2u);
    EXPECT_LE(es.size(), static_cast<std::size_t>(seconds.count()) + 2) << "at most one a second";
    EXPECT_EQ(es.front().field("occurrences"), "1") << "the first failure is logged at once";
    EXPECT_EQ(es.front().field("error"), c.error);
    EXPECT_EQ(es.front().level, obs::Level::Error);
    // The later events count the burst; failures after the latest event wait
    // for the next one.
    EXPECT_GT(counted(es), 40u);
    EXPECT_LE(counted(es), static_cast<std::uint64_t>(sent));
  }
  EXPECT_EQ(events("Backend request failed", "down").front().field("backend"), refused.to_string());
}

// Backend connections belong to the client connection that opened them: each
// client's requests reuse its own one, no other client ever gets it (one loop
// here, so every client shares the loop), and it closes when its client
// connection ends.
TEST_F(ProxyServerTest, BackendConnectionsAreReusedOnlyByTheirClientConnection) {
  ProxyConfig one_loop;
  one_loop.event_loops = 1;
  const auto port = listen(one_loop);
  auto be = backend("pool");
  route("p", port, "/", {be->addr()});
  auto statuses = run([](std::uint16_t port, std::shared_ptr<TestBackend> be) -> core::Task<std::vector<unsigned>> {
    std::vector<unsigned> out;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int client = 0; client < 3; ++client) {
      clients.push_back(std::make_unique<RawClient>(co_await asio::this_coro::executor));
      co_await clients.back()->connect("127.0.0.1", port);
    }
    // Interleaved, so that an idle connection of one client is always there
    // to be taken by the next.
    for (int i = 0; i < 10; ++i)
      for (auto& cl : clients) out.push_back((co_await cl->exchange(get("/x"))).status);
    out.push_back(static_cast<unsigned>(be->open_connections()));
    co_return out;
  }(port, be));
  std::vector<unsigned> expected(30, 200);
  expected.push_back(3);
  EXPECT_EQ(statuses, expected) << "the last figure: backend connections open while the clients were";
  EXPECT_EQ(be->connections(), 3) << "one kept-alive backend connection per client connection";
  // The clients have gone: so have their backend connections.
  EXPECT_TRUE(korvan::testing::wait_until([&] { return be->open_connections() == 0; }, std::chrono::seconds(20)))
      << be->open_connections();

  // A backend that dropped its idle connections is reconnected transparently.
  be->stop();
  auto again = backend("pool");  // new listener, fresh port
  route("p2", port, "/two", {again->addr()});
  EXPECT_EQ(request(port, get("/two")).status, 200u);
}

// A backend taken out of its set loses its idle pooled connections soon
// after, while their client connection stays open and asks nothing more.
TEST_F(ProxyServerTest, IdleConnectionsOfARemovedBackendAreClosed) {
  ProxyConfig one_loop;
  one_loop.event_loops = 1;
  const auto port = listen(one_loop);
  auto be = backend("leaving");
  auto lb = route("l", port, "/", {be->addr()});
  RawClient client(rt_->executor());
  ASSERT_TRUE(run([](RawClient& cl, std::uint16_t port) -> core::Task<bool> {
    co_await cl.connect("127.0.0.1", port);
    co_return (co_await cl.exchange(get("/"))).status == 200;
  }(client, port)));
  EXPECT_EQ(be->open_connections(), 1u) << "kept alive in the pool";
  EXPECT_TRUE(run(lb->remove_backend(be->addr())));
  EXPECT_TRUE(korvan::testing::wait_until([&] { return be->open_connections() == 0; }, std::chrono::seconds(20)))
      << be->open_connections();
}

// A kept-alive backend connection on which something waits is never reused:
// neither after the backend wrote an answer nobody asked for (it would be
// read as the answer to the next request), nor after the backend closed it
// (a request with a body, which is not retried, would fail on it).
TEST_F(ProxyServerTest, ABackendConnectionWithUnreadBytesOrClosedIsNotReused) {
  ProxyConfig one_loop;
  one_loop.event_loops = 1;
  const auto port = listen(one_loop);
  auto be = HostileBackend::start(rt_->executor());
  ASSERT_TRUE(be != nullptr);
  route("h", port, "/", {be->addr()});
  struct Case {
    std::string first;       // the request that leaves something behind
    std::string first_body;  // its answer
    bool head = false;       // a HEAD request, whose answer has no body
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: app\r\nContent-Length: 4\r\n\r\nmine";
  const std::vector<Case> cases = {
      {get("/late"), "hello"},
      {get("/bye"), "bye"},
      // The head of a HEAD answer declares a body the backend then sends.
      {"HEAD /head-late HTTP/1.1\r\nHost: app\r\n\r\n", "", true},
      {"HEAD /head-late-chunked HTTP/1.1\r\nHost: app\r\n\r\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const int late_before = be->late_writes();
    const int byes_before = be->byes();
    RawClient cl(rt_->executor());
    auto first = run([](RawClient& cl, std::uint16_t port, std::string raw, bool head) -> core::Task<Reply> {
      co_await cl.connect("127.0.0.1", port);
      if (!co_await cl.send(raw)) co_return Reply{};
      co_return co_await cl.read(head);
    }(cl, port, c.first, c.head));
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, c.first_body);
    ASSERT_TRUE(korvan::testing::wait_until(
        [&] { return be->late_writes() > late_before || be->byes() > byes_before; }, std::chrono::seconds(20)));
    const int connections = be->connections();
    for (const auto& [raw, body] : std::vector<std::pair<std::string, std::string>>{{post, "mine"}, {get("/id/7"), "7"}}) {
      auto next = run([](RawClient& cl, std::string raw) -> core::Task<Reply> { co_return co_await cl.exchange(raw); }(
          cl, raw));
      EXPECT_EQ(next.status, 200u) << next.body;
      EXPECT_EQ(next.body, body);
    }
    EXPECT_EQ(be->connections(), connections + 1) << "one fresh connection, then reused";
  }
  be->stop();
}

// A backend that answers a path and then writes a second, unasked answer on
// the same connection, while other clients of the same loop ask the same
// backend for echoes of their own ids over many rounds: no client ever gets
// another client's id or the unasked bytes.
TEST_F(ProxyServerTest, AnUnaskedAnswerNeverReachesAnotherClient) {
  ProxyConfig one_loop;
  one_loop.event_loops = 1;
  const auto port = listen(one_loop);
  auto be = HostileBackend::start(rt_->executor());
  ASSERT_TRUE(be != nullptr);
  route("h", port, "/", {be->addr()});
  // The clients run on the runtime's threads side by side.
  struct Tally {
    std::mutex mu;
    int answers = 0;
    std::vector<std::string> wrong;
    void add(const std::string& want, const Reply& r, int id) {
      std::lock_guard lock(mu);
      ++answers;
      if (r.body != want)
        wrong.push_back("client " + std::to_string(id) + " asked " + want + ", got " + std::to_string(r.status) +
                        " " + r.body);
    }
  };
  auto echo_client = [](std::uint16_t port, int id, int rounds, Tally& t) -> asio::awaitable<void> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    for (int i = 0; i < rounds; ++i) {
      const std::string want = std::to_string(id) + "-" + std::to_string(i);
      Reply r = co_await cl.exchange(get("/id/" + want));
      t.add(want, r, id);
      if (!r.ok) co_return;
    }
  };
  auto late_client = [](std::uint16_t port, int rounds) -> asio::awaitable<void> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    for (int i = 0; i < rounds; ++i) {
      Reply r = co_await cl.exchange(get("/late"));
      if (!r.ok) co_return;
    }
  };
  Tally tally;
  run([](std::uint16_t port, decltype(echo_client) echo, decltype(late_client) late, Tally& t) -> core::Task<void> {
    using asio::experimental::awaitable_operators::operator&&;
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 4; ++i) done.push_back(asio::co_spawn(ex, late(port, 40), asio::use_future));
    for (int i = 0; i < 12; ++i) done.push_back(asio::co_spawn(ex, echo(port, i, 150, t), asio::use_future));
    asio::steady_timer poll(ex);
    for (auto& f : done)
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(asio::use_awaitable);
      }
  }(port, echo_client, late_client, tally));
  EXPECT_EQ(tally.answers, 12 * 150);
  EXPECT_TRUE(tally.wrong.empty()) << tally.wrong.size() << " wrong answers, the first: " << tally.wrong.front();
  EXPECT_GT(be->late_writes(), 0);
  be->stop();
}

// Interim answers: a flood is cut after a bounded number (502), a slow
// trickle when the time limit passes (504, interim answers do not extend
// it); either way the proxy closes the backend connection, so the backend's
// writing fails, and the loop keeps serving other clients meanwhile.
TEST_F(ProxyServerTest, InterimAnswersAreBoundedInNumberAndTime) {
  ProxyConfig cfg;
  cfg.event_loops = 1;
  cfg.backend_timeout = std::chrono::milliseconds(400);
  const auto port = listen(cfg);
  auto be = HostileBackend::start(rt_->executor());
  ASSERT_TRUE(be != nullptr);
  route("h", port, "/", {be->addr()});
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/flood", 502, R"({"error": "Backend request failed: the backend sent more than 32 interim responses"})"},
           {"/trickle?ms=20", 504, R"({"error": "Request timeout after 400ms"})"},
       }) {
    SCOPED_TRACE(c.path);
    const int ended = be->floods_ended();
    auto replies = run([](std::uint16_t port, std::string path) -> core::Task<std::vector<Reply>> {
      using asio::experimental::awaitable_operators::operator&&;
      // A neighbour on the same loop is answered while the flood goes on.
      auto [flooded, other] = co_await (within(fetch(port, get(path)), std::chrono::seconds(20)) &&
                                        within(fetch(port, get("/id/neighbour")), std::chrono::seconds(20)));
      co_return std::vector<Reply>{flooded.value_or(Reply{}), other.value_or(Reply{})};
    }(port, c.path));
    EXPECT_EQ(replies[0].status, c.status);
    EXPECT_EQ(replies[0].body, c.body);
    EXPECT_EQ(replies[1].body, "neighbour");
    EXPECT_TRUE(korvan::testing::wait_until([&] { return be->floods_ended() > ended; }, std::chrono::seconds(20)))
        << "the proxy still holds the backend connection";
  }
  be->stop();
}

// Reads until `want` has been seen or the peer closes; bounded by `limit`.
asio::awaitable<std::string> read_until_seen(tcp::socket& sock, std::string want, std::chrono::milliseconds limit) {
  auto reading = [](tcp::socket& sock, std::string want) -> asio::awaitable<std::string> {
    std::string out;
    char data[4096];
    while (want.empty() || out.find(want) == std::string::npos) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(data), testing::kNothrow);
      if (ec) break;
      out.append(data, n);
    }
    co_return out;
  };
  auto got = co_await within(reading(sock, std::move(want)), limit);
  co_return got.value_or("(no end within the limit)");
}

// What the backend sends is passed on as it arrives, and the time limits are
// for silence: a body dripping a byte at a time streams for longer than the
// limit, both ways; one that falls silent is cut (its head is out, so the
// connection closes short of the announced length).
TEST_F(ProxyServerTest, BodiesStreamAsTheyArriveAndOnlySilenceTimesOut) {
  ProxyConfig cfg;
  cfg.backend_timeout = std::chrono::milliseconds(300);
  cfg.client_idle_timeout = std::chrono::milliseconds(300);
  const auto port = listen(cfg);
  auto be = HostileBackend::start(rt_->executor());
  ASSERT_TRUE(be != nullptr);
  route("h", port, "/", {be->addr()});
  auto exchange_raw = [&](std::string raw) {
    return run([](std::uint16_t port, std::string raw) -> core::Task<std::string> {
      RawClient cl(co_await asio::this_coro::executor);
      co_await cl.connect("127.0.0.1", port);
      co_await cl.send(raw);
      co_return co_await read_until_seen(cl.socket(), "", std::chrono::seconds(20));
    }(port, std::move(raw)));
  };
  auto body_of = [](const std::string& raw) {
    const auto at = raw.find("\r\n\r\n");
    return at == std::string::npos ? std::string("(no head) ") + raw : raw.substr(at + 4);
  };

  struct Case {
    std::string what;
    std::string request;
    std::string body;  // what the client received after the head
  };
  const std::string close = "Connection: close\r\n";
  for (const auto& c : std::vector<Case>{
           {"8 bytes 100 ms apart, 800 ms in all", "GET /drip?n=8&ms=100 HTTP/1.1\r\nHost: app\r\n" + close + "\r\n",
            "abcdefgh"},
           {"silent after 3 of 8 bytes", "GET /drip?n=8&ms=50&stop=3 HTTP/1.1\r\nHost: app\r\n" + close + "\r\n",
            "abc"},
       }) {
    SCOPED_TRACE(c.what);
    const std::string raw = exchange_raw(c.request);
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    EXPECT_NE(raw.find("Content-Length: 8\r\n"), std::string::npos) << raw;
    EXPECT_EQ(body_of(raw), c.body);
  }

  // An upload in pieces 100 ms apart, 500 ms in all.
  const std::string echoed = run([](std::uint16_t port) -> core::Task<std::string> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send("POST /echo HTTP/1.1\r\nHost: app\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (char piece : std::string("slows")) {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      co_await cl.send(std::string(1, piece));
    }
    co_return co_await read_until_seen(cl.socket(), "", std::chrono::seconds(20));
  }(port));
  EXPECT_EQ(body_of(echoed), "slows") << echoed;

  // The first byte reaches the client while the backend holds the second.
  auto held = run([](std::uint16_t port, std::shared_ptr<HostileBackend> be) -> core::Task<std::pair<std::string, std::string>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send(get("/held"));
    std::string first = co_await read_until_seen(cl.socket(), "\r\n\r\na", std::chrono::seconds(20));
    be->release();
    std::string rest = co_await read_until_seen(cl.socket(), "b", std::chrono::seconds(20));
    co_return std::pair<std::string, std::string>{first, rest};
  }(port, be));
  EXPECT_TRUE(held.first.ends_with("\r\n\r\na")) << held.first;
  EXPECT_EQ(held.second, "b");
  be->stop();
}

// The server object may go once it has stopped: an open connection keeps
// what it needs and is still served.
TEST_F(ProxyServerTest, AnOpenConnectionOutlivesItsServer) {
  const auto port = listen();
  auto be = backend("outlived");
  route("o", port, "/", {be->addr()});
  auto server = servers_.back();
  servers_.pop_back();
  auto replies = run([](std::shared_ptr<ProxyServer> s, std::uint16_t port) -> core::Task<std::vector<unsigned>> {
    RawClient open(co_await asio::this_coro::executor);
    co_await open.connect("127.0.0.1", port);
    std::vector<unsigned> out;
    out.push_back((co_await open.exchange(get("/"))).status);
    co_await s->stop();
    s.reset();
    out.push_back((co_await open.exchange(get("/"))).status);
    co_return out;
  }(std::move(server), port));
  EXPECT_EQ(replies, (std::vector<unsigned>{200, 200}));
}

// A stop closes the port, yet the clients that had connected before it are
// served, also those still queued in the kernel that no accept had taken
// (here all of them: the server never ran its accept loops). A listener
// replaced by a wider one on the same port stops so.
TEST_F(ProxyServerTest, AStopServesTheClientsThatHadConnected) {
  ProxyConfig cfg;
  cfg.http_addr = loopback();
  auto server = std::make_shared<ProxyServer>(cfg, router_);
  auto err = server->bind();
  ASSERT_FALSE(err.has_value()) << err->text();
  const auto port = server->route_port();
  auto be = backend("queued");
  route("q", port, "/", {be->addr()});
  auto outcome = run([](std::shared_ptr<ProxyServer> s, std::uint16_t port) -> core::Task<std::vector<unsigned>> {
    std::vector<std::unique_ptr<RawClient>> queued;
    for (int i = 0; i < 3; ++i) {
      queued.push_back(std::make_unique<RawClient>(co_await asio::this_coro::executor));
      if (!co_await queued.back()->connect("127.0.0.1", port)) co_return std::vector<unsigned>{};
    }
    co_await s->stop();
    std::vector<unsigned> out;
    for (auto& c : queued) out.push_back((co_await c->exchange(get("/"))).status);
    RawClient late(co_await asio::this_coro::executor);
    const bool connected = co_await late.connect("127.0.0.1", port);
    out.push_back(connected ? 1u : 0u);
    co_return out;
  }(server, port));
  EXPECT_EQ(outcome, (std::vector<unsigned>{200, 200, 200, 0})) << "three answers, then the port refuses";
}

TEST_F(ProxyServerTest, TunnelsWebsocketUpgradesOnlyOnWebsocketRoutes) {
  const auto port = listen();
  auto be = backend("ws");
  route("live", port, "/ws", {be->addr()}, spec::Protocol::Websocket);
  route("plain", port, "/", {be->addr()});
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  auto echoed = run([](std::uint16_t port, std::string upgrade) -> core::Task<std::optional<std::string>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send(upgrade);
    auto head = co_await cl.read(true);
    if (!head.ok || head.status != 101) co_return std::string("status ") + std::to_string(head.status);
    co_await cl.send("frame-bytes");
    co_return co_await within(cl.read_raw(11), std::chrono::seconds(10));
  }(port, upgrade));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "frame-bytes");

  // The same request on an http route loses its upgrade headers.
  std::string plain = upgrade;
  plain.replace(plain.find("/ws"), 3, "/other");
  auto r = request(port, plain);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.find("Upgrade"), std::string::npos) << r.body;
}

TEST_F(ProxyServerTest, BindFailureAndShutdown) {
  auto taken = backend("taken");
  ProxyConfig cfg;
  cfg.http_addr = taken->addr();
  ProxyServer server(cfg, router_);
  auto err = server.bind();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text(), "Failed to bind to " + taken->addr().to_string() + ": Address already in use");
  EXPECT_EQ(err->status_code(), 500u);

  // After a stop the port refuses new clients; an open connection is still served.
  const auto port = listen();
  auto be = backend("still");
  route("s", port, "/", {be->addr()});
  auto outcome = run([](std::shared_ptr<ProxyServer> s, std::uint16_t port) -> core::Task<std::vector<bool>> {
    RawClient open(co_await asio::this_coro::executor);
    co_await open.connect("127.0.0.1", port);
    Reply first = co_await open.exchange(get("/"));
    co_await s->stop();
    RawClient late(co_await asio::this_coro::executor);
    const bool connected = co_await late.connect("127.0.0.1", port);
    Reply second = co_await open.exchange(get("/"));
    const bool before = first.status == 200, refused = !connected, after = second.status == 200;
    co_return std::vector<bool>{before, refused, after};
  }(servers_.back(), port));
  EXPECT_EQ(outcome, (std::vector<bool>{true, true, true}));
}

// ---- hostile requests ----------------------------------------------------------------------

// What one raw request leads to: the proxy's status, whether the connection
// was closed after it, and what reached the backend.
struct Hostile {
  std::string name;
  std::string raw;
  unsigned status;
  std::string backend;    // the backend that answered; empty: nothing may reach any backend
  std::string forwarded;  // a line the backend must have received ("" when unchecked)
  bool closes = false;
  std::string absent = "";  // a line the backend must not have received
};

TEST_F(ProxyServerTest, HostileRequestsGetCleanAnswersAndForwardOnlyTheRoutedTarget) {
  ProxyConfig cfg;
  cfg.header_limit = 4096;
  const auto port = listen(cfg);
  auto pub = backend("pub");
  auto adm = backend("adm");
  route("pub", port, "/pub", {pub->addr()});
  route("adm", port, "/adm", {adm->addr()});
  auto only = backend("only");
  route("only", port, "/pub/x", {only->addr()}, spec::Protocol::Http, "only.example");

  std::string many_tokens = "GET /pub/t HTTP/1.1\r\nHost: app\r\nConnection: ";
  for (int i = 0; i < 300; ++i) many_tokens += (i ? ", x-h" : "x-h") + std::to_string(i % 50);
  many_tokens += "\r\nX-H7: gone\r\nX-Kept: yes\r\n\r\n";

  const std::vector<Hostile> cases = {
      // Dot-segments, plain and encoded, are resolved before routing, and the
      // backend gets the path that was routed.
      {"dot-dot", get("/pub/../adm/secret.html"), 200, "adm", "GET /adm/secret.html"},
      {"encoded dot-dot", get("/pub/%2e%2e/adm/secret.html"), 200, "adm", "GET /adm/secret.html"},
      {"half-encoded dot-dot", get("/pub/.%2E/adm/secret.html"), 200, "adm", "GET /adm/secret.html"},
      {"dot and doubled slashes", get("/pub/./a//b/"), 200, "pub", "GET /pub/a/b/"},
      {"unreserved escapes decoded, others kept upper-case", get("/pub/%7euser/a%2fb%20c"), 400, ""},
      {"escapes kept", get("/pub/%7euser/a%3fb%20c?q=%2e"), 200, "pub", "GET /pub/~user/a%3Fb%20c?q=%2e"},
      {"climbing above the root", get("/pub/../../adm"), 400, "", "", true},
      {"encoded slash", get("/pub%2F..%2Fadm"), 400, "", "", true},
      {"malformed escape", get("/pub/%zz"), 400, "", "", true},
      {"absolute target names the host",
       "GET http://other.example/pub/x HTTP/1.1\r\nHost: app\r\n\r\n", 200, "pub", "Host: other.example"},
      // Without Host: refused in HTTP/1.1; an empty one is passed on empty.
      {"HTTP/1.1 without Host", "GET /pub/x HTTP/1.1\r\n\r\n", 400, "", "", true},
      {"empty Host", "GET /pub/x HTTP/1.1\r\nHost: \r\n\r\n", 200, "pub", "Host: ", false, "X-Forwarded-Host"},
      {"absolute target routes on its host alone",
       "GET http://only.example:8080/pub/x HTTP/1.1\r\nHost: app\r\n\r\n", 200, "only", "Host: only.example:8080"},
      // Framing that a backend could read differently is refused before
      // anything is forwarded, and the connection closes.
      {"final coding not chunked",
       "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: gzip\r\n\r\nGET /adm/x HTTP/1.1\r\nHost: app\r\n\r\n", 400,
       "", "", true},
      {"chunked then gzip", "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400,
       "", "", true},
      {"unknown final coding", "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400,
       "", "", true},
      {"unknown coding under chunked",
       "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: xchunked, chunked\r\n\r\n0\r\n\r\n", 501, "", "", true},
      {"coding under chunked", "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501, "", "", true},
      {"chunked twice",
       "POST /pub HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "", "", true},
      {"length and chunked",
       "POST /pub HTTP/1.1\r\nHost: app\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "",
       "", true},
      {"two lengths", "POST /pub HTTP/1.1\r\nHost: app\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcdef", 400,
       "", "", true},
      {"two Host headers", "GET /pub HTTP/1.1\r\nHost: app\r\nHost: evil\r\n\r\n", 400, "", "", true},
      {"Host with user info", "GET /pub HTTP/1.1\r\nHost: user@evil\r\n\r\n", 400, "", "", true},
      {"Host with a path", "GET /pub HTTP/1.1\r\nHost: app/x\r\n\r\n", 400, "", "", true},
      {"CONNECT", "CONNECT app:443 HTTP/1.1\r\nHost: app:443\r\n\r\n", 400, "", "", true},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: app\r\n\r\n", 400, "", "", true},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400, "", "", true},
      {"bare LF request", "GET /pub HTTP/1.1\nHost: app\n\n", 400, "", "", true},
      {"target too long", "GET /pub/" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: app\r\n\r\n", 414, "", "", true},
      {"head too large", "GET /pub HTTP/1.1\r\nHost: app\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431, "",
       "", true},
      // A long Connection list is handled, and every name it lists removed.
      {"long Connection list", many_tokens, 200, "pub", "X-Kept: yes", false, "X-H7: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = pub->requests() + adm->requests() + only->requests();
    auto [reply, closed] = run([](std::uint16_t port, std::string raw) -> core::Task<std::pair<Reply, std::optional<bool>>> {
      RawClient cl(co_await asio::this_coro::executor);
      co_await cl.connect("127.0.0.1", port);
      auto r = co_await cl.exchange(raw);
      std::optional<bool> closed;
      if (r.ok && r.headers[boost::beast::http::field::connection] == "close")
        closed = co_await within(cl.closed_by_peer(), std::chrono::seconds(30));
      co_return std::make_pair(r, closed);
    }(port, c.raw));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.backend.empty()) {
      EXPECT_EQ(pub->requests() + adm->requests() + only->requests(), before) << "forwarded: " << reply.body;
      EXPECT_EQ(reply.headers[boost::beast::http::field::content_type], "application/json");
    } else {
      EXPECT_EQ(first_line(reply.body), c.backend);
    }
    if (!c.forwarded.empty()) {
      EXPECT_NE(reply.body.find(c.forwarded + "\n"), std::string::npos) << reply.body;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(reply.body.find(c.absent), std::string::npos) << reply.body;
    }
    if (c.closes) {
      ASSERT_TRUE(closed.has_value()) << "no connection: close, or the connection stayed open";
      EXPECT_TRUE(*closed);
    }
  }

  // HTTP/1.0 without Host (a simple health checker) reaches the backend as a
  // valid request: with the backend's own address as its Host.
  auto old_client = request(port, "GET /pub/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old_client.status, 200u) << old_client.body;
  EXPECT_EQ(first_line(old_client.body), "pub");
  EXPECT_NE(old_client.body.find("Host: " + pub->addr().to_string() + "\n"), std::string::npos) << old_client.body;
}

// A request that throws inside the proxy (a failed allocation) ends only its
// own connection: the connection's slot, its place in the listener's count
// and its watchdog are given back, so with room for one connection the next
// client is still served, and the server stops cleanly afterwards.
TEST_F(ProxyServerTest, AnExceptionInARequestLosesNoSlot) {
  // Counted before the listener exists: a waiting accept holds a slot too.
  const std::size_t budget_before = connection_budget().open();
  ProxyConfig one;
  one.max_connections = 1;
  one.event_loops = 1;
  const auto port = listen(one);
  auto pub = backend("pub");
  route("pub", port, "/pub", {pub->addr()});
  set_request_hook_for_test([](std::string_view path) {
    if (path == "/pub/boom") throw std::length_error("test: request too long to handle");
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto thrown = run(within(fetch(port, get("/pub/boom")), std::chrono::seconds(20)));
    ASSERT_TRUE(thrown.has_value()) << "the throwing request's connection was never closed";
    EXPECT_FALSE(thrown->ok) << "no answer after a throw";
    auto next = run(within(fetch(port, get("/pub/x")), std::chrono::seconds(20)));
    ASSERT_TRUE(next.has_value()) << "the next client was never served: a slot was lost";
    EXPECT_EQ(next->status, 200u);
  }
  set_request_hook_for_test(nullptr);
  run(servers_.front()->stop());
  EXPECT_TRUE(korvan::testing::wait_until([&] { return connection_budget().open() <= budget_before; },
                                          std::chrono::seconds(20)))
      << connection_budget().open() << " connections counted, " << budget_before << " before";
}

// A client's end of stream or reset that arrives together with its bytes (a
// whole request and a half-close, part of a head and a reset) ends the
// connection at once, not at a time limit. The loop is held up by another
// request (in the request hook) while the client sends, so that the loop
// learns of the bytes and of the end in one go.
TEST_F(ProxyServerTest, AClientsEndOrResetBehindItsBytesEndsTheConnectionAtOnce) {
  const std::size_t budget_before = connection_budget().open();
  ProxyConfig one;
  one.event_loops = 1;
  one.header_read_timeout = std::chrono::seconds(600);
  one.client_idle_timeout = std::chrono::seconds(600);
  const auto port = listen(one);
  auto be = backend("ends");
  route("e", port, "/", {be->addr()});
  // With nothing connected, the listener's waiting accept holds one slot.
  ASSERT_EQ(request(port, get("/warm")).status, 200u);
  const std::size_t idle = budget_before + 1;
  ASSERT_TRUE(korvan::testing::wait_until([&] { return connection_budget().open() <= idle; },
                                          std::chrono::seconds(20)));
  enum class End { HalfClose, Reset };
  struct Case {
    const char* name;
    std::string bytes;
    End end;
    int answers;  // answers the client reads before the proxy closes
  };
  const std::vector<Case> cases = {
      {"a request, then a half-close", get("/a"), End::HalfClose, 1},
      {"two requests in one write, then a half-close", get("/a") + get("/b"), End::HalfClose, 2},
      {"part of a head, then a half-close", "GET /a HTTP/1.1\r\nHost: ap", End::HalfClose, 0},
      {"part of a head, then a reset", "GET /a HTTP/1.1\r\nHost: ap", End::Reset, 0},
      {"a request, then a reset", get("/a"), End::Reset, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> stalled, sent;
    auto resume = sent.get_future().share();
    set_request_hook_for_test([&stalled, resume](std::string_view path) {
      if (path != "/stall") return;
      stalled.set_value();
      resume.wait_for(std::chrono::seconds(20));
    });
    // The client connects and is served (its first read waits) before the
    // stalling request holds the loop.
    tcp::socket sock(rt_->executor());
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(korvan::testing::wait_until([&] { return connection_budget().open() > idle; },
                                            std::chrono::seconds(20)));
    auto staller = std::async(std::launch::async, [&] { return request(port, get("/stall")); });
    ASSERT_EQ(stalled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    if (c.end == End::Reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
    asio::write(sock, asio::buffer(c.bytes), ec);
    ASSERT_FALSE(ec) << ec.message();
    if (c.end == End::Reset)
      sock.close(ec);
    else
      sock.shutdown(tcp::socket::shutdown_send, ec);
    sent.set_value();
    EXPECT_EQ(staller.get().status, 200u);
    set_request_hook_for_test(nullptr);
    if (c.end == End::HalfClose) {
      auto answers = run(within(
          [](tcp::socket& sock) -> asio::awaitable<int> {
            std::string got;
            char buf[4096];
            for (;;) {
              auto [rec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
              got.append(buf, n);
              if (rec) break;
            }
            int count = 0;
            for (auto at = got.find("HTTP/1.1 200"); at != std::string::npos; at = got.find("HTTP/1.1 200", at + 1))
              ++count;
            co_return count;
          }(sock),
          std::chrono::seconds(20)));
      ASSERT_TRUE(answers.has_value()) << "the proxy did not close after the client's end";
      EXPECT_EQ(*answers, c.answers);
      sock.close(ec);
    }
    EXPECT_TRUE(korvan::testing::wait_until([&] { return connection_budget().open() <= idle; },
                                            std::chrono::seconds(20)))
        << "the client's connection outlived it: " << connection_budget().open() << " open, " << idle << " idle";
  }
}

// The misframed requests every server of the program refuses: each gets
// exactly one error answer and the connection closes, and the request hidden
// behind it never reaches a backend.
TEST_F(ProxyServerTest, MisframedRequestsGetOneErrorAndTheConnectionCloses) {
  const auto port = listen();
  auto pub = backend("pub");
  auto adm = backend("adm");
  route("pub", port, "/pub", {pub->addr()});
  route("adm", port, "/adm", {adm->addr()});
  for (const auto& c : korvan::testing::misframed_requests("/pub", "app", "/adm/hidden")) {
    SCOPED_TRACE(c.name);
    auto got = korvan::testing::send_raw("127.0.0.1", port, c.raw);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << got.text;
    EXPECT_TRUE(got.closed) << got.text;
  }
  EXPECT_EQ(adm->requests(), 0);
}

// Internal routes are served only to connections that arrived on a private
// address. When the most specific route of a request is internal, a client
// from outside gets no route at all: neither a less specific public route
// (a public "/" beside an internal "/adm") nor a dot-segment climbing from a
// public route reaches it; a public route of the very same prefix does serve.
TEST(ProxyRouter, InternalRoutesAreNotHandedToOutsideClientsThroughPublicOnes) {
  core::block_on([]() -> core::Task<void> {
    ProxyRouter router;
    auto add = [&](std::string service, std::string path, spec::ExposeType expose) -> core::Task<void> {
      Route r;
      r.service = std::move(service);
      r.path = std::move(path);
      r.port = 80;
      r.expose = expose;
      co_await router.add_route(std::move(r));
    };
    co_await add("site", "/", spec::ExposeType::Public);
    co_await add("pub", "/pub", spec::ExposeType::Public);
    co_await add("adm", "/adm", spec::ExposeType::Internal);
    // One prefix twice, the internal route first: outside clients get the
    // public one.
    co_await add("same-int", "/same/", spec::ExposeType::Internal);
    co_await add("same-pub", "/same", spec::ExposeType::Public);
    co_await add("only-int", "/only", spec::ExposeType::Internal);

    struct Case {
      std::string path;
      std::string private_client;  // service chosen, "" for none
      std::string outside_client;
    };
    const std::vector<Case> cases = {
        {"/", "site", "site"},
        {"/x", "site", "site"},
        {"/pub/x", "pub", "pub"},
        {"/adm", "adm", ""},
        {"/adm/", "adm", ""},
        {"/adm/secret", "adm", ""},
        {"/admx", "site", "site"},  // not on a segment boundary: not the internal prefix
        {"/same/x", "same-int", "same-pub"},
        {"/only", "only-int", ""},
        // Segment parameters: a backend that drops them reads an internal
        // path, so outside clients are refused it.
        {"/adm;x", "site", ""},
        {"/adm;jsessionid=1/secret", "site", ""},
        {"/pub;x/y", "site", "site"},
        {"/x;y", "site", "site"},
    };
    auto service_of = [](const RouteEntryPtr& e) { return e ? e->route.service : std::string(); };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(service_of(router.match(80, "app", c.path, true)), c.private_client);
      EXPECT_EQ(service_of(router.match(80, "app", c.path, false)), c.outside_client);
      ProxyRouter::View view;
      const RouteEntry* viewed = router.match(view, 80, "app", c.path, false);
      EXPECT_EQ(viewed ? viewed->route.service : "", c.outside_client) << "the per-loop view decides alike";
    }

    for (const char* raw : {"/pub/../adm/secret", "/pub/%2e%2e/adm/secret", "/pub/.%2e/adm/secret", "//adm/secret",
                            "/pub/..//adm/secret", "/%61dm/secret"}) {
      SCOPED_TRACE(raw);
      auto n = normalize_path(raw);
      EXPECT_TRUE(n.error.empty()) << n.error;
      EXPECT_EQ(n.path, "/adm/secret");
      EXPECT_EQ(router.match(80, "app", n.path, false), nullptr);
      EXPECT_EQ(router.match(80, "app", n.path, true)->route.service, "adm");
    }
  }());
}

// The names listed in Connection headers are not passed on either way, also
// when those headers are not next to each other.
TEST(RequestHead, NamesListedInEveryConnectionHeaderAreDropped) {
  const std::string fields = "Connection: x-one\r\nX-Kept: 1\r\nConnection: x-two\r\nX-One: 1\r\nX-Two: 2\r\n";
  ProxyConfig cfg;
  Route route;
  route.path = "/";
  ConnectionNames names;
  std::string head;
  {
    ReqParser p;
    boost::system::error_code ec;
    p.put(asio::buffer("GET /p HTTP/1.1\r\nHost: app\r\n" + fields + "\r\n"), ec);
    ASSERT_FALSE(ec) << ec.message();
    build_request_head(head, names, cfg, "198.51.100.1", p, route, "/p", std::nullopt, BodyMode::None, 0,
                       std::string_view("app"));
  }
  std::string answer;
  {
    ResParser rp;
    boost::system::error_code ec;
    rp.put(asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + fields + "\r\n"), ec);
    ASSERT_FALSE(ec) << ec.message();
    bool keep_alive = true;
    build_response_head(answer, names, rp, false, 11, keep_alive, false);
  }
  for (const auto* h : {&head, &answer}) {
    EXPECT_NE(h->find("X-Kept: 1\r\n"), std::string::npos) << *h;
    EXPECT_EQ(h->find("X-One"), std::string::npos) << *h;
    EXPECT_EQ(h->find("X-Two"), std::string::npos) << *h;
    EXPECT_EQ(h->find("x-one"), std::string::npos) << *h;
  }
}

// Host values: a uri-host with an optional port and nothing else, whether
// the value is of the common plain form or needs the full parse.
TEST(RequestHead, HostValuesAreAHostAndAnOptionalPortOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app", true},
      {"app.example:8080", true},
      {"127.0.0.1:80", true},
      {"a-b.c_d~e", true},
      {"[::1]:8080", true},
      {"%41pp", true},
      {"a!b", true},
      {"app:123456", true},  // a port of more digits than the plain form takes
      {"app:", true},        // an empty port
      {"", false},
      {":80", false},
      {"user@evil", false},
      {"user@evil:80", false},
      {"app/x", false},
      {"app?x", false},
      {"app#x", false},
      {"app:80x", false},
      {"app:80:81", false},
      {"app 80", false},
      {"app\t", false},
      {"[::1", false},
      {std::string("app\0x", 5), false},
      {"\xc3\xa4pp", false},
  };
  for (const auto& [value, valid] : cases) EXPECT_EQ(is_valid_host(value), valid) << value;
}

// The forwarding headers vouch for the client's address only when it is
// known: without it nothing is added, a client's X-Forwarded-For passes as
// it came and a client's X-Real-IP is not passed on as the proxy's.
TEST(RequestHead, ForwardingHeadersNeedTheClientsAddress) {
  const std::string raw =
      "GET /p HTTP/1.1\r\nHost: app\r\nX-Forwarded-For: 192.0.2.7\r\nX-Real-IP: 192.0.2.8\r\n\r\n";
  struct Case {
    std::string client_ip;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"198.51.100.1", {"X-Forwarded-For: 192.0.2.7, 198.51.100.1\r\n", "X-Real-IP: 198.51.100.1\r\n"},
       {"192.0.2.8"}},
      {"", {"X-Forwarded-For: 192.0.2.7\r\n"}, {"X-Real-IP", ", \r\n", "X-Forwarded-For: \r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_ip.empty() ? "unknown client" : c.client_ip);
    ReqParser p;
    boost::system::error_code ec;
    p.put(asio::buffer(raw), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(p.is_header_done());
    ProxyConfig cfg;
    Route route;
    route.path = "/";
    std::string head;
    ConnectionNames names;
    build_request_head(head, names, cfg, c.client_ip, p, route, "/p", std::nullopt, BodyMode::None, 0,
                       std::string_view("app"));
    for (const auto& want : c.present) EXPECT_NE(head.find(want), std::string::npos) << want << "\n" << head;
    for (const auto& never : c.absent) EXPECT_EQ(head.find(never), std::string::npos) << never << "\n" << head;
  }
}

TEST(NormalizePath, ResolvesDotSegmentsAndRefusesEscapes) {
  struct Case {
    std::string_view raw;
    std::string_view path;   // expected, when accepted
    std::string_view error;  // expected, when refused
  };
  for (const auto& c : std::vector<Case>{
           {"/", "/", ""},
           {"/a/b/c", "/a/b/c", ""},
           {"/a/./b/../c/", "/a/c/", ""},
           {"/a/b/..", "/a/", ""},
           {"/a/.", "/a/", ""},
           {"/..", "", "path climbs above the root"},
           {"/a/../..", "", "path climbs above the root"},
           {"/a%2fb", "", "encoded slash in path"},
           {"/a%2Fb", "", "encoded slash in path"},
           {"/a%00", "", "encoded NUL in path"},
           {"/a%2", "", "malformed percent-encoding in path"},
           {"/a%g0", "", "malformed percent-encoding in path"},
           {"a/b", "", "path must start with /"},
           {"/%41%7e%2d%20%c3%a9", "/A~-%20%C3%A9", ""},
           {"/...", "/...", ""},
           {"/a/..b/", "/a/..b/", ""},
       }) {
    SCOPED_TRACE(std::string(c.raw));
    auto n = normalize_path(c.raw);
    EXPECT_EQ(n.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(n.path, c.path);
    }
  }
}

TEST_F(ProxyServerTest, HeadAndExpectErrorsAnswerAtOnceWithoutABody) {
  const auto port = listen();
  auto be = backend("be");
  route("be", port, "/be", {be->addr()});

  // A HEAD answer carries no body, so the next answer on the connection is
  // read from its start.
  auto replies = run([](std::uint16_t port) -> core::Task<std::vector<Reply>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    std::vector<Reply> out;
    co_await cl.send("HEAD /nothing HTTP/1.1\r\nHost: app\r\n\r\nGET /be/x HTTP/1.1\r\nHost: app\r\n\r\n");
    out.push_back(co_await cl.read(true));
    out.push_back(co_await cl.read());
    co_return out;
  }(port));
  ASSERT_TRUE(replies[0].ok && replies[1].ok) << replies[0].error << replies[1].error;
  EXPECT_EQ(replies[0].status, 404u);
  EXPECT_EQ(replies[1].status, 200u);
  EXPECT_EQ(first_line(replies[1].body), "be");

  // A client waiting for "100 Continue" on a request that fails before
  // forwarding gets the failure at once (no time limit is set this short).
  auto answer = run([](std::uint16_t port) -> core::Task<std::optional<Reply>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send("POST /nothing HTTP/1.1\r\nHost: app\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
    co_return co_await within(cl.read(), std::chrono::seconds(20));
  }(port));
  ASSERT_TRUE(answer.has_value()) << "the proxy waited for a body the client holds back";
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->headers[boost::beast::http::field::connection], "close");
}

// The chunked body of a refused request is read and dropped before its
// answer, its chunk extensions still counted against the head limit: within
// it the connection serves the next request; beyond it the answer closes.
TEST_F(ProxyServerTest, ARefusedChunkedBodyIsDroppedWithItsExtensionsCounted) {
  ProxyConfig cfg;
  cfg.header_limit = 4096;
  const auto port = listen(cfg);
  auto be = backend("be");
  route("be", port, "/be", {be->addr()});
  auto body_with = [](std::size_t extension_bytes) {
    std::string b;
    for (std::size_t sent = 0; sent < extension_bytes; sent += 100) b += "1;e=" + std::string(96, 'x') + "\r\na\r\n";
    return b + "0\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::size_t extension_bytes;
    bool served_after;
  };
  for (const auto& c : std::vector<Case>{{"within the limit", 2000, true}, {"beyond it", 20000, false}}) {
    SCOPED_TRACE(c.name);
    auto replies = run([](std::uint16_t port, std::string body) -> core::Task<std::vector<Reply>> {
      RawClient cl(co_await asio::this_coro::executor);
      co_await cl.connect("127.0.0.1", port);
      std::vector<Reply> out;
      co_await cl.send("POST /nothing HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                       "GET /be/x HTTP/1.1\r\nHost: app\r\n\r\n");
      out.push_back(co_await cl.read());
      out.push_back(co_await cl.read());
      co_return out;
    }(port, body_with(c.extension_bytes)));
    ASSERT_TRUE(replies[0].ok) << replies[0].error;
    EXPECT_EQ(replies[0].status, 404u);
    if (c.served_after) {
      ASSERT_TRUE(replies[1].ok) << replies[1].error;
      EXPECT_EQ(replies[1].status, 200u);
      EXPECT_EQ(first_line(replies[1].body), "be");
    } else {
      EXPECT_EQ(replies[0].headers[boost::beast::http::field::connection], "close");
      EXPECT_FALSE(replies[1].ok) << "answered after a body beyond the limit";
    }
  }
}

TEST_F(ProxyServerTest, BackendsThatFailOrSpeakBareLf) {
  const auto port = listen();
  // busybox httpd's CGI answers with bare LF line ends.
  auto lf = testing::RawBackend::start(rt_->executor(), "HTTP/1.0 200 OK\nContent-Type: text/plain\nX-Cgi: 1\n\nfrom cgi");
  ASSERT_TRUE(lf != nullptr);
  route("cgi", port, "/cgi", {lf->addr()});
  auto r = request(port, get("/cgi/x"));
  lf->stop();
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "from cgi");
  EXPECT_EQ(r.headers["X-Cgi"], "1");

  // A backend that refuses connections: an idempotent request goes to the
  // other one, a POST does not.
  auto live = backend("live");
  auto gone = backend("gone");
  const auto refused = gone->addr();
  gone->stop();
  auto lb = route("pair", port, "/pair", {refused, live->addr()});
  lb->set_strategy(LoadBalanceStrategy::LeastConnections);  // always the first: the refusing one
  r = request(port, get("/pair/x"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(first_line(r.body), "live");
  r = request(port, "POST /pair/x HTTP/1.1\r\nHost: app\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 502u);
}

TEST_F(ProxyServerTest, WebsocketTunnelsPassDataAfterAHalfCloseAndEndWhenIdle) {
  ProxyConfig cfg;
  cfg.client_idle_timeout = std::chrono::milliseconds(300);
  const auto port = listen(cfg);
  auto be = backend("ws");
  route("live", port, "/ws", {be->addr()}, spec::Protocol::Websocket);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  // The echo backend answers bytes that arrive just before the client's
  // half-close; they still reach the client.
  auto echoed = run([](std::uint16_t port, std::string upgrade) -> core::Task<std::optional<std::string>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send(upgrade);
    auto head = co_await cl.read(true);
    if (!head.ok || head.status != 101) co_return std::string("status ") + std::to_string(head.status);
    co_await cl.send("last-words");
    boost::system::error_code ec;
    cl.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return co_await within(cl.read_raw(10), std::chrono::seconds(10));
  }(port, upgrade));
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "last-words");

  // A silent tunnel is closed after the client idle time.
  auto closed = run([](std::uint16_t port, std::string upgrade) -> core::Task<std::optional<bool>> {
    RawClient cl(co_await asio::this_coro::executor);
    co_await cl.connect("127.0.0.1", port);
    co_await cl.send(upgrade);
    auto head = co_await cl.read(true);
    if (!head.ok || head.status != 101) co_return false;
    co_return co_await within(cl.closed_by_peer(), std::chrono::seconds(20));
  }(port, upgrade));
  ASSERT_TRUE(closed.has_value()) << "an idle tunnel stayed open";
  EXPECT_TRUE(*closed);
}

std::size_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

// A chunk extension or a trailer section that never ends costs the proxy no
// more than its head limit: the connection ends long before the client has
// sent its 64 MiB, and the peak memory of the process barely moves.
TEST_F(ProxyServerTest, EndlessChunkExtensionsAndTrailersStayWithinTheHeadLimit) {
  const auto port = listen();
  auto be = backend("sink");
  route("sink", port, "/", {be->addr()});
  struct Case {
    std::string name;
    std::string start;
    std::string filler;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: app\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : std::vector<Case>{
           {"chunk extension", head + "1;ext=", "a"},
           {"trailers", head + "1\r\nx\r\n0\r\n", "X-Trailer-Field: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const auto peak_before = peak_rss_kib();
    const std::size_t limit = 64u << 20;
    auto sent = run([](std::uint16_t port, Case c, std::size_t limit) -> core::Task<std::size_t> {
      RawClient cl(co_await asio::this_coro::executor);
      co_await cl.connect("127.0.0.1", port);
      co_await cl.send(c.start);
      std::string block;
      while (block.size() < 64 * 1024) block += c.filler;
      std::size_t total = 0;
      while (total < limit) {
        const bool ok = co_await cl.send(block);
        if (!ok) break;
        total += block.size();
      }
      co_return total;
    }(port, c, limit));
    EXPECT_LT(sent, limit) << "the proxy kept reading";
    const auto peak_after = peak_rss_kib();
    EXPECT_LT(peak_after - std::min(peak_after, peak_before), 16u * 1024) << "KiB of peak memory added";
  }
}

// ---- balancer strategies -------------------------------------------------------------------

std::uint64_t seven_nanos() { return 7; }

TEST(LoadBalancer, StrategiesChooseAsSpecified) {
  auto addr = [](int i) { return core::SocketAddr(asio::ip::make_address("10.0.0." + std::to_string(i)), 80); };
  core::block_on([&]() -> core::Task<void> {
    LoadBalancer lc("svc", 80);
    lc.set_strategy(LoadBalanceStrategy::LeastConnections);
    for (int i = 1; i <= 3; ++i) co_await lc.add_backend(Backend::make(addr(i)));
    auto held1 = lc.select();  // all at 0: the first
    auto held2 = lc.select();  // 1,0,0: the second
    EXPECT_EQ(held1->backend().addr, addr(1));
    EXPECT_EQ(held2->backend().addr, addr(2));
    held2.reset();  // 1,0,0 again after the lease ends
    auto held3 = lc.select();
    EXPECT_EQ(held3->backend().addr, addr(2));
    auto held4 = lc.select();  // 1,1,0
    EXPECT_EQ(held4->backend().addr, addr(3));

    LoadBalancer rnd("svc", 80, &seven_nanos);
    rnd.set_strategy(LoadBalanceStrategy::Random);
    for (int i = 1; i <= 3; ++i) co_await rnd.add_backend(Backend::make(addr(i)));
    EXPECT_EQ(rnd.select()->backend().addr, addr(2)) << "7 mod 3";

    LoadBalancer none("svc", 80);
    EXPECT_FALSE(none.select().has_value());
    co_await none.add_backend(Backend::make(addr(1)));
    co_await none.set_health(addr(1), false);
    EXPECT_FALSE(none.select().has_value());
  }());
}

TEST(Route, MatchesHostPatternsAndStripsPrefixes) {
  Route r;
  r.path = "/api";
  r.host = "*.example.com";
  struct Case {
    std::optional<std::string_view> host;
    std::string_view path;
    bool matches;
  };
  for (const auto& c : std::vector<Case>{
           {"a.example.com", "/api/x", true},
           {"example.com", "/api", false},
           {std::nullopt, "/api", false},
           {"a.example.com:80", "/api", false},
           {"a.example.com", "/apix", false},
           {"a.example.com", "/api//", true},
       }) {
    SCOPED_TRACE(std::string(c.host.value_or("<none>")) + " " + std::string(c.path));
    EXPECT_EQ(r.matches(c.host, c.path), c.matches);
  }
  r.host = "app:8080";
  EXPECT_TRUE(r.matches("app:8080", "/api"));
  EXPECT_FALSE(r.matches("app", "/api"));

  r.strip_prefix = true;
  EXPECT_EQ(r.strip_path("/api"), "/");
  EXPECT_EQ(r.strip_path("/api/users"), "/users");
  EXPECT_EQ(r.strip_path("/other"), "/other");
  r.strip_prefix = false;
  EXPECT_EQ(r.strip_path("/api/users"), "/api/users");
}

TEST(ProxyRouter, KeepsLongestPathsFirstAndEqualLengthsInOrder) {
  core::block_on([]() -> core::Task<void> {
    ProxyRouter router;
    for (const char* p : {"/", "/api", "/api/users", "/xyz"}) {
      Route r;
      r.service = p;
      r.path = p;
      r.port = 80;
      co_await router.add_route(std::move(r));
    }
    std::vector<std::string> order;
    for (const auto& r : router.routes()) order.push_back(r.path);
    EXPECT_EQ(order, (std::vector<std::string>{"/api/users", "/api", "/xyz", "/"}));
    EXPECT_EQ(router.match(80, std::nullopt, "/xyz/1", true)->route.service, "/xyz");
    EXPECT_EQ(router.match(81, std::nullopt, "/xyz/1", true), nullptr) << "routes belong to their port";
    // Internal routes (the default) are not offered on a public connection.
    EXPECT_EQ(router.match(80, std::nullopt, "/", false), nullptr);
  }());
}

// A failed accept, whatever its reason but a shutdown, leaves the listener
// accepting: the next client is proxied.
TEST_F(ProxyServerTest, AcceptFailuresOtherThanAShutdownNeverEndTheListener) {
  const auto port = listen();
  auto b = backend("b");
  route("b", port, "/", {b->addr()});
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"descriptor limit of the system", ENFILE}, {"descriptor limit of the process", EMFILE},
      {"protocol error", EPROTO},                 {"refused by a firewall hook", EPERM},
      {"network down", ENETDOWN},                 {"connection aborted", ECONNABORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Met by the tries after the accept already waiting, which takes a first
    // client that sends nothing. At a descriptor limit that idle client may
    // be the one shed to free a descriptor, which is the policy, so it
    // carries no request of the test's.
    core::inject_accept_failures_for_test({c.error, c.error});
    const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(first, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(first, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(korvan::testing::wait_until([] { return core::pending_accept_failures_for_test() == 0; },
                                            std::chrono::seconds(20)));
    EXPECT_EQ(request(port, get("/")).status, 200);
    EXPECT_EQ(request(port, get("/")).status, 200);
    ::close(first);
  }
}

}  // namespace
}  // namespace korvan::proxy::server_test
