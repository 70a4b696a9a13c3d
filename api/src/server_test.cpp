// The HTTP server itself: connections, request framing, limits and graceful
// shutdown, on real sockets.

#include "api/src/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "api/src/router.hpp"
#include "api/testing/h2_client.hpp"
#include "api/testing/server_fixture.hpp"
#include "api/testing/specs.hpp"
#include "core/src/accept_loop.hpp"
#include "observability/testing/log_capture.hpp"
#include "testing/src/misframed_requests.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::api::server_test {
namespace {

namespace asio = boost::asio;
using testing::Connection;
using testing::make_request;
using testing::Response;
using testing::test_config;
using testing::TestServer;

const std::pair<std::string, std::string> kJson{"Content-Type", "application/json"};

TEST(ApiServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  TestServer server;
  Connection c(server.port());
  for (int i = 0; i < 20; ++i) {
    Response r = c.request(make_request("GET", i % 2 ? "/health/live" : "/nowhere"));
    EXPECT_EQ(r.status, i % 2 ? 200 : 404);
    EXPECT_NE(r.header("date"), nullptr);
  }
  // Two requests sent back to back are answered in order.
  Response first = c.request(make_request("GET", "/health/ready") + make_request("GET", "/nowhere"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(c.read_response().status, 404);
}

TEST(ApiServerTest, ConnectionEndsWhenTheClientAsksOrSpeaksHttp10) {
  TestServer server;
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"Connection: close", "GET /health/live HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /health/live HTTP/1.0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    Response r = conn.request(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok","version":"0.1.0"})");
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

TEST(ApiServerTest, MalformedAndOversizeHeadsAreRefused) {
  TestServer server;
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"headers beyond 64 KiB",
       "GET /health/live HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    Response r = conn.request(c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.closed_by_peer());
  }
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
}

TEST(ApiServerTest, LongBearerTokenFitsInTheHead) {
  TestServer server;
  std::string token =
      create_token(std::string(8 * 1024, 's'), {"admin"}, 3600, server.config().jwt_secret).value();
  ASSERT_GT(token.size(), 8u * 1024);
  Response r = server.request("GET", "/api/v1/deployments", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
}

TEST(ApiServerTest, SharedListBodyIsSentWholeAndHeadAnnouncesItsLength) {
  TestServer server;
  for (const char* name : {"alpha", "beta", "gamma"}) {
    std::string spec = std::string("version: v1\ndeployment: ") + name +
                       "\nservices:\n  web:\n    image:\n      name: nginx:latest\n";
    ASSERT_EQ(server.request("POST", "/api/v1/deployments", {kJson, server.bearer()}, testing::create_body(spec))
                  .status,
              201);
  }
  // The second answer comes from the list cache, whose body the server sends
  // without copying; both must be the same whole bytes.
  Connection c(server.port());
  Response first = c.request(make_request("GET", "/api/v1/deployments", {server.bearer()}));
  Response second = c.request(make_request("GET", "/api/v1/deployments", {server.bearer()}));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(nlohmann::json::parse(first.body).size(), 3u);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(second.header_or("content-length"), std::to_string(first.body.size()));
  Response head = c.request(make_request("HEAD", "/api/v1/deployments", {server.bearer()}), true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header_or("content-length"), std::to_string(first.body.size()));
  EXPECT_TRUE(head.body.empty());
  // The connection is still in step: the next answer is read whole.
  EXPECT_EQ(c.request(make_request("GET", "/health/live")).status, 200);
}

TEST(ApiServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  TestServer server;
  Connection c(server.port());
  std::string body = testing::create_body(testing::kShopSpec);
  c.send("POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer " + server.token() + "\r\nExpect: 100-continue\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  Response interim = c.read_response();
  EXPECT_EQ(interim.status, 100);
  c.send(body);
  Response r = c.read_response();
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST(ApiServerTest, DeclaredOversizeBodyIsAnsweredWithoutWaitingForIt) {
  TestServer server;
  Connection c(server.port());
  // Only the head and a few bytes are sent; the answer does not wait for the
  // rest of a body that is over the limit anyway.
  c.send("POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Authorization: Bearer " + server.token() + "\r\n"
         "Content-Length: 10000000\r\n\r\n{\"spec\"");
  Response r = c.read_response();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body.substr(0, 33), "Failed to buffer the request body");
}

// Waits until `pred` holds, up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return korvan::testing::wait_until(pred, limit);
}

TEST(ApiServerTest, ClientsThatSendNothingOrTooLittleAreClosedByTheirTimeouts) {
  ApiConfig config = test_config();
  config.limits.head_timeout = std::chrono::milliseconds(300);
  config.limits.idle_timeout = std::chrono::milliseconds(300);
  TestServer server(config);
  struct Case {
    const char* name;
    std::string sent;  // before going quiet
    bool answered;     // one answer comes before the quiet
  };
  const Case cases[] = {
      {"idle after connecting", "", false},
      {"half a request line", "GET /health/li", false},
      {"head without its blank line", "GET /health/live HTTP/1.1\r\nHost: x\r\n", false},
      {"keep-alive after one request", make_request("GET", "/health/live"), true},
  };
  std::vector<std::unique_ptr<Connection>> open;
  for (const auto& c : cases) {
    for (int i = 0; i < 10; ++i) {
      open.push_back(std::make_unique<Connection>(server.port()));
      if (!c.sent.empty()) open.back()->send(c.sent);
    }
  }
  auto started = std::chrono::steady_clock::now();
  size_t k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 10; ++i, ++k) {
      if (c.answered) EXPECT_EQ(open[k]->read_response().status, 200);
      EXPECT_TRUE(open[k]->closed_by_peer()) << "still open";
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
  // The server itself is unharmed.
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
}

TEST(ApiServerTest, ManyClientsAtOnceAreServedByEveryLoopAndAllConnectionsEnd) {
  ApiConfig config = test_config();
  config.limits.event_loops = 3;
  TestServer server(config);
  ASSERT_EQ(server.server().event_loops(), 3u);
  // Clients on threads of their own, each with a few keep-alive connections
  // that stay open together, so that every loop holds several at once.
  constexpr int kClients = 6, kConnections = 4, kRounds = 25;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<Connection>> conns;
      for (int i = 0; i < kConnections; ++i) conns.push_back(std::make_unique<Connection>(server.port()));
      for (int r = 0; r < kRounds; ++r) {
        for (auto& c : conns) {
          bool live = (r + t) % 2 == 0;
          Response res = live ? c->request(make_request("GET", "/health/live"))
                              : c->request(make_request("GET", "/api/v1/deployments", {server.bearer()}));
          bool ok = res.status == 200 && res.body == (live ? R"({"status":"ok","version":"0.1.0"})" : "[]");
          (ok ? answered : wrong)++;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), kClients * kConnections * kRounds);
  EXPECT_EQ(wrong.load(), 0);
  // Every closed connection is accounted for on whichever loop served it.
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 0; }));
}

TEST(ApiServerTest, EventLoopsDefaultToOnePerCore) {
  TestServer server;
  EXPECT_EQ(server.server().event_loops(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(ApiServerTest, AtTheConnectionCapTheConnectionIdleLongestMakesRoom) {
  ApiConfig config = test_config();
  config.limits.max_connections = 4;
  // One loop starts its connections in the order they came, so the first
  // is the one idle longest.
  config.limits.event_loops = 1;
  TestServer server(config);
  ASSERT_EQ(server.server().connection_cap(), 4u);
  // Four connections that send nothing fill the cap, the first one oldest.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(eventually([&] { return server.server().open_connections() == static_cast<std::size_t>(i + 1); }));
  }
  // A fifth is served at once: the one idle longest is closed for it.
  Connection fresh(server.port());
  EXPECT_EQ(fresh.request(make_request("GET", "/health/live")).status, 200);
  EXPECT_TRUE(idle[0]->closed_by_peer());
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(idle[i]->readable_within(0)) << i;
  // The shed connection ends a moment after the fresh one was taken.
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() == 4; }));
}

TEST(ApiServerTest, AtTheConnectionCapBusyConnectionsAreKeptAndNewOnesWait) {
  ApiConfig config = test_config();
  config.limits.max_connections = 4;
  TestServer server(config);
  // Four requests whose bodies are still to come: none of them is idle.
  std::vector<std::unique_ptr<Connection>> busy;
  const std::string head = "POST /auth/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 2\r\n\r\n";
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<Connection>(server.port()));
    busy.back()->send(head);
  }
  ASSERT_TRUE(eventually([&] { return server.server().open_connections() == 4; }));
  // The fifth connects (the kernel queues it) but is not served while every
  // place holds a request in progress.
  Connection waiting(server.port());
  ASSERT_TRUE(waiting.connected());
  waiting.send(make_request("GET", "/health/live"));
  EXPECT_FALSE(waiting.readable_within(300));
  EXPECT_EQ(server.server().open_connections(), 4u);
  // One request completes and its connection ends: the fifth is served.
  busy.back()->send("{}");
  EXPECT_NE(busy.back()->read_response().status, 0);
  busy.pop_back();
  EXPECT_EQ(waiting.read_response().status, 200);
  EXPECT_TRUE(eventually([&] { return server.server().open_connections() <= 4; }));
  for (auto& b : busy) EXPECT_FALSE(b->readable_within(0));
}

// Each misframed request gets exactly one error answer, and the connection
// closes: nothing behind it is read as a second request.
TEST(ApiServerTest, MisframedRequestsGetOneErrorAndTheConnectionCloses) {
  TestServer server;
  for (const auto& c : korvan::testing::misframed_requests("/api/v1/deployments", "x", "/api/v1/deployments")) {
    SCOPED_TRACE(c.name);
    auto got = korvan::testing::send_raw("127.0.0.1", static_cast<std::uint16_t>(server.port()), c.raw);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << got.text;
    EXPECT_TRUE(got.closed) << got.text;
  }
  // A well-framed chunked body is still read whole.
  Connection ok(server.port());
  Response r = ok.request("POST /auth/token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_NE(r.status, 400) << r.body;
  EXPECT_FALSE(ok.readable_within(0));
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
}

// A client that waits for "100 Continue" before its body is told at once
// when the answer needs no body; the body is never asked for.
TEST(ApiServerTest, ExpectContinueIsAnsweredWithoutTheBodyWhenTheHeadDecides) {
  TestServer server;
  const std::string body = korvan::api::testing::create_body(
      "version: v1\ndeployment: cont\nservices:\n  web:\n    image:\n      name: nginx:latest\n");
  struct Case {
    std::string name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // the answer, before any body (0: "100 Continue" comes first)
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/api/v1/deployments", {kJson}, 401},
      {"token that does not verify", "POST", "/api/v1/deployments",
       {kJson, {"Authorization", "Bearer a.b.c"}}, 401},
      {"scale without a token", "POST", "/api/v1/deployments/d/services/s/scale", {kJson}, 401},
      {"no such path", "POST", "/nowhere", {kJson}, 404},
      {"method not served", "PUT", "/api/v1/deployments", {kJson}, 405},
      {"valid token", "POST", "/api/v1/deployments", {kJson, server.bearer()}, 0},
      {"token route", "POST", "/auth/token", {kJson}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.headers;
    headers.emplace_back("Expect", "100-continue");
    Connection conn(server.port());
    std::string req = make_request(c.method, c.target, headers, body);
    conn.send(req.substr(0, req.size() - body.size()));  // the head alone
    ASSERT_TRUE(conn.readable_within(5000));
    Response first = conn.read_response();
    if (c.status != 0) {
      EXPECT_EQ(first.status, c.status) << first.body;
      // The body was never read: the connection closes after the answer.
      EXPECT_TRUE(conn.closed_by_peer());
      continue;
    }
    EXPECT_EQ(first.status, 100);
    conn.send(body);
    EXPECT_NE(conn.read_response().status, 100);
  }
  EXPECT_EQ(server.request("GET", "/api/v1/deployments/cont", {server.bearer()}).status, 200);
}

TEST(ApiServerTest, ConnectionCapFitsTheDescriptorLimit) {
  ApiConfig config = test_config();
  config.limits.max_connections = 1u << 30;
  TestServer server(config);
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur != RLIM_INFINITY) EXPECT_LT(server.server().connection_cap(), nofile.rlim_cur);
}

TEST(ApiServerTest, RateLimitsAreKeptPerClientAddress) {
  ApiConfig config = test_config();
  config.rate_limit_enabled = true;
  config.rate_limit_rps = 1;
  config.rate_limit_burst = 2;
  TestServer server(config);
  auto status_from = [&](const char* source) {
    Connection c(server.port(), 10, source);
    return c.request(make_request("GET", "/api/v1/deployments", {server.bearer()})).status;
  };
  // The first client spends its budget; the second still has all of its own.
  EXPECT_EQ(status_from("127.0.0.1"), 200);
  EXPECT_EQ(status_from("127.0.0.1"), 200);
  EXPECT_EQ(status_from("127.0.0.1"), 429);
  EXPECT_EQ(status_from("127.0.0.2"), 200);
  EXPECT_EQ(status_from("127.0.0.2"), 200);
  EXPECT_EQ(status_from("127.0.0.2"), 429);
  EXPECT_EQ(status_from("127.0.0.3"), 200);
}

TEST(ApiServerTest, SecondListenerOnTheSameAddressFails) {
  TestServer server;
  auto rt = core::AsyncRuntime::create(1).value();
  auto router = build_router(test_config()).value();
  auto bind = SocketAddress::parse("127.0.0.1:" + std::to_string(server.port())).value();
  auto second = ApiServer::listen(bind, router);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Address already in use (os error 98)");
  EXPECT_TRUE(second.error().causes().empty());

  // serve_api_with_shutdown reports the same error, without context.
  ApiConfig config = test_config();
  config.bind = bind;
  auto never = []() -> core::Task<void> { co_return; };
  auto status = rt->block_on(serve_api_with_shutdown(config, router, never()));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "Address already in use (os error 98)");
}

// A server that listened but never ran, or ran and stopped, stops its loops
// and frees its port when destroyed, with no connection left open.
TEST(ApiServerTest, DestroyingTheServerFreesItsPortWhetherItRanOrNot) {
  auto router = build_router(test_config()).value();
  auto any_port = SocketAddress::parse("127.0.0.1:0").value();
  for (const bool ran : {false, true}) {
    SCOPED_TRACE(ran ? "ran" : "never ran");
    auto server = ApiServer::listen(any_port, router).value();
    const auto bound = server->local_address();
    if (ran) {
      auto rt = core::AsyncRuntime::create(1).value();
      std::thread serving([&] { EXPECT_TRUE(rt->block_on(server->run()).has_value()); });
      {
        Connection c(bound.port);
        EXPECT_EQ(c.request(make_request("GET", "/health/live")).status, 200);
      }
      server->shutdown();
      serving.join();
    }
    server.reset();
    EXPECT_FALSE(Connection(bound.port).connected());
    EXPECT_TRUE(ApiServer::listen(bound, router).has_value());
  }
}

// Holds every scale request until released, so a test can keep a request in
// flight.
class GatedServices final : public ServiceControl {
 public:
  core::Task<core::Result<std::uint32_t>> replica_count(std::string, std::string) override {
    co_return std::uint32_t{1};
  }
  core::Task<core::Status> upsert_service(std::string, std::string, spec::ServiceSpec) override {
    co_return core::ok();
  }
  core::Task<core::Status> scale_service(std::string, std::string, std::uint32_t) override {
    entered_.set_value();
    co_await core::run_blocking([this] { release_.get_future().wait(); });
    co_return core::ok();
  }
  std::future<void> entered() { return entered_.get_future(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(ApiServerTest, ShutdownFinishesRequestsInFlightAndRefusesNewConnections) {
  auto gate = std::make_shared<GatedServices>();
  TestServer server(test_config(), std::make_shared<InMemoryStorage>(), gate);
  ASSERT_EQ(server.request("POST", "/api/v1/deployments", {kJson, server.bearer()},
                           testing::create_body(testing::kShopSpec))
                .status,
            201);

  // An idle keep-alive connection, already served once.
  Connection idle(server.port());
  ASSERT_EQ(idle.request(make_request("GET", "/health/live")).status, 200);

  // A request held inside its handler.
  Connection busy(server.port());
  auto entered = gate->entered();
  busy.send(make_request("POST", "/api/v1/deployments/shop/services/web/scale",
                         {kJson, server.bearer()}, R"({"replicas":2})"));
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  auto stopped = std::async(std::launch::async, [&] { return server.stop(); });
  // The idle connection is closed, and no new connection is accepted.
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(Connection(server.port()).connected());
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  gate->release();
  Response r = busy.read_response();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header_or("connection"), "close");
  EXPECT_EQ(nlohmann::json::parse(r.body)["desired_replicas"], 2);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
}

TEST(ApiServerTest, ServeWithShutdownStopsWhenTheSignalCompletes) {
  auto rt = core::AsyncRuntime::create(2).value();
  ApiConfig config = test_config();
  int port = korvan::testing::free_port();
  config.bind = SocketAddress::parse("127.0.0.1:" + std::to_string(port)).value();
  auto router = build_router(config).value();

  auto timer = std::make_shared<asio::steady_timer>(rt->executor(),
                                                    asio::steady_timer::time_point::max());
  auto signal = [](std::shared_ptr<asio::steady_timer> t) -> core::Task<void> {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto done = asio::co_spawn(rt->executor(), serve_api_with_shutdown(config, router, signal(timer)),
                             asio::use_future);
  // Serving: wait until the listener answers.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    Connection c(port);
    up = c.connected() && c.request(make_request("GET", "/health/live")).status == 200;
  }
  ASSERT_TRUE(up);
  asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  EXPECT_FALSE(Connection(port).connected());
}

std::size_t accept_warnings(const obs::testing::LogCapture& capture) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.target == "korvan_api::server" && e.message == "Failed to accept connection") ++n;
  return n;
}

// An accept that fails for any reason but a shutdown is warned about (once
// per interval, with its count) and retried: the server serves the next
// client, and a shutdown still ends it cleanly.
TEST(ApiServerTest, AcceptFailuresOtherThanAShutdownNeverEndTheServer) {
  obs::testing::LogCapture capture;
  TestServer server;
  struct Case {
    const char* name;
    int error;
  };
  const Case cases[] = {
      {"descriptor limit of the process", EMFILE}, {"descriptor limit of the system", ENFILE},
      {"no buffer space", ENOBUFS},                {"no memory", ENOMEM},
      {"protocol error", EPROTO},                  {"refused by a firewall hook", EPERM},
      {"network down", ENETDOWN},                  {"connection aborted", ECONNABORTED},
      {"unreachable", EHOSTUNREACH},               {"timed out", ETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Met by the tries after the accept already waiting, which takes a first
    // client that sends nothing. At a descriptor limit that idle client may
    // be the one shed to free a descriptor, which is the policy, so it
    // carries no request of the test's.
    core::inject_accept_failures_for_test({c.error, c.error, c.error});
    Connection first(server.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(korvan::testing::wait_until([] { return core::pending_accept_failures_for_test() == 0; },
                                            std::chrono::seconds(20)));
    EXPECT_EQ(server.request("GET", "/health/live").status, 200);
    EXPECT_EQ(server.request("GET", "/health/live").status, 200);
  }
  // Thirty failures of two kinds, well within the interval: a warning per
  // kind, not per failure.
  EXPECT_GE(accept_warnings(capture), 2u);
  EXPECT_LE(accept_warnings(capture), 4u);
  EXPECT_TRUE(server.stop().has_value());
}

// Out of descriptors, the server closes the connection that has waited
// longest for a request, so that the client queued behind it gets in.
TEST(ApiServerTest, AtTheDescriptorLimitTheConnectionIdleLongestIsShed) {
  TestServer server;
  Connection idle(server.port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(korvan::testing::wait_until([&] { return server.server().open_connections() == 1; },
                                          std::chrono::seconds(10)));
  core::inject_accept_failures_for_test({EMFILE});
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
}

// A throw from inside a request (a handler's bad_alloc or length_error)
// ends only its own connection: the session leaves its loop's lists and
// gives its place back, others are served, and a shutdown ends cleanly
// instead of waiting for a connection that is gone.
TEST(ApiServerTest, AThrowInsideARequestLosesNoSlotAndShutdownStaysClean) {
  TestServer server(test_config(), std::make_shared<InMemoryStorage>(), nullptr,
                    [](ApiServer& s) { s.throw_on_path_for_test("/boom"); });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Connection c(server.port());
    c.send(make_request("GET", "/boom"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    testing::h2::Client c(server.port());
    c.send(testing::h2::get(1, "/boom"));
    EXPECT_TRUE(c.read_until_end().closed);
  }
  ASSERT_TRUE(korvan::testing::wait_until([&] { return server.server().open_connections() == 0; },
                                          std::chrono::seconds(10)));
  // An idle connection beside them is closed by the shutdown as ever.
  Connection idle(server.port());
  EXPECT_EQ(idle.request(make_request("GET", "/health/live")).status, 200);
  EXPECT_EQ(server.request("GET", "/health/live").status, 200);
  EXPECT_TRUE(server.stop().has_value());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_EQ(server.server().open_connections(), 0u);
}

}  // namespace
}  // namespace korvan::api::server_test
