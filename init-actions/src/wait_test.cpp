#include "init-actions/src/wait.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/src/process.hpp"
#include "testing/src/http_server.hpp"

namespace korvan::init_actions {
namespace {

using korvan::testing::TestHttpRequest;
using korvan::testing::TestHttpResponse;
using korvan::testing::TestHttpServer;

constexpr auto kShortPause = core::Duration::from_millis(20);

// A TCP socket bound to a free loopback port. Until listen() it refuses
// connections, so a test decides exactly when the port "opens".
class LoopbackPort {
 public:
  LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void listen() { EXPECT_EQ(::listen(fd_.get(), 16), 0); }
  std::uint16_t port() const { return port_; }

 private:
  core::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

WaitTcp tcp(std::string host, std::uint16_t port, core::Duration timeout) {
  WaitTcp a;
  a.host = std::move(host);
  a.port = port;
  a.timeout = timeout;
  a.interval = kShortPause;
  return a;
}

TEST(WaitTcp, AttemptsUntilThePortOpensOrTheLimit) {
  struct Case {
    const char* name;
    std::string host;
    bool listening;
    int open_after_failures;  // listen() after this many failed attempts; -1 never
    core::Duration timeout;
    std::string error;  // empty: success
    int failures;
  };
  const std::vector<Case> cases = {
      {"open at once", "127.0.0.1", true, -1, core::Duration::from_secs(30), "", 0},
      {"opens late", "127.0.0.1", false, 2, core::Duration::from_secs(30), "", 2},
      {"name with several addresses", "localhost", true, -1, core::Duration::from_secs(30), "", 0},
      {"bracketed literal", "[127.0.0.1]", true, -1, core::Duration::from_secs(30), "", -1},
      {"zero limit makes one attempt", "127.0.0.1", false, -1, core::Duration::from_secs(0),
       "TCP connection to 127.0.0.1:{port} failed: timeout after 0ns", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort port;
    if (c.listening) port.listen();
    int failures = 0;
    WaitHooks hooks;
    hooks.after_failed_attempt = [&] {
      if (++failures == c.open_after_failures) port.listen();
    };
    auto result = core::block_on(wait_tcp_action(tcp(c.host, port.port(), c.timeout), hooks));
    if (c.error.empty()) {
      EXPECT_FALSE(result.has_value()) << result->message();
    } else {
      ASSERT_TRUE(result.has_value());
      std::string expected = c.error;
      expected.replace(expected.find("{port}"), 6, std::to_string(port.port()));
      EXPECT_EQ(result->message(), expected);
      EXPECT_EQ(result->kind(), Errc::TcpFailed);
    }
    if (c.failures >= 0) EXPECT_EQ(failures, c.failures);
  }
}

TEST(WaitTcp, KeepsTryingUntilTheLimitNamingTheConfiguredLimit) {
  LoopbackPort port;  // never listens
  int failures = 0;
  WaitHooks hooks{[&] { ++failures; }};
  const auto t0 = std::chrono::steady_clock::now();
  auto result = core::block_on(wait_tcp_action(tcp("127.0.0.1", port.port(), core::Duration::from_millis(300)), hooks));
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_GT(failures, 2);
  EXPECT_EQ(result->reason, "timeout after 300ms");
}

// A deployment that knows one name, "db.service.local", at 127.0.0.1.
core::Task<std::vector<core::IpAddr>> known_names(std::string host) {
  if (host == "db.service.local") co_return std::vector<core::IpAddr>{boost::asio::ip::make_address("127.0.0.1")};
  co_return std::vector<core::IpAddr>{};
}

TEST(WaitTcp, AskTheDeploymentsNamesBeforeTheHost) {
  struct Case {
    const char* name;
    std::string host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a deployment's name", "db.service.local", true},
      {"a name it does not know goes to the host's resolver", "localhost", true},
      {"a name neither knows", "db.invalid", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPort port;
    port.listen();
    WaitHooks hooks;
    hooks.lookup = known_names;
    auto result =
        core::block_on(wait_tcp_action(tcp(c.host, port.port(), core::Duration::from_millis(c.ok ? 5000 : 200)), hooks));
    EXPECT_EQ(!result.has_value(), c.ok) << (result ? result->message() : "");
  }
}

WaitHttp http(std::string url, std::optional<std::uint16_t> expect, core::Duration timeout) {
  WaitHttp a;
  a.url = std::move(url);
  a.expect_status = expect;
  a.timeout = timeout;
  a.interval = kShortPause;
  return a;
}

TEST(WaitHttp, SucceedsOnTheExpectedStatus) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // one per attempt; the last repeats
    std::optional<std::uint16_t> expect;
    bool ok;
    std::size_t requests;  // requests seen (0: don't check)
    std::size_t body_size = 1;
    bool drip = false;  // the body trickles out one byte per second
  };
  const std::vector<Case> cases = {
      {"200", {200}, std::nullopt, true, 1},
      {"204 is a 2xx", {204}, std::nullopt, true, 1},
      {"503 until ready", {503, 503, 200}, std::nullopt, true, 3},
      {"404 expected", {404}, 404, true, 1},
      {"200 when 404 is expected", {200}, 404, false, 0},
      {"404 never succeeds", {404}, std::nullopt, false, 0},
      {"500 never succeeds", {500}, std::nullopt, false, 0},
      {"redirect to a 2xx", {301, 200}, std::nullopt, true, 2},
      {"page larger than any body limit", {200}, std::nullopt, true, 1, 3u << 20},
      {"page that never ends", {200}, std::nullopt, true, 1, 1u << 20, true},
      {"expected error page that never ends", {404}, 404, true, 1, 1u << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> seen{0};
    TestHttpServer server([&](const TestHttpRequest&) {
      auto i = std::min<std::size_t>(seen++, c.answers.size() - 1);
      if (c.answers[i] == 301) return TestHttpResponse::redirect(301, "/next");
      auto r = TestHttpResponse::text(c.answers[i], std::string(c.body_size, 'x'));
      if (c.drip) r.drip_interval = std::chrono::seconds(1);
      return r;
    });
    auto limit = c.ok ? core::Duration::from_secs(20) : core::Duration::from_millis(200);
    auto result = core::block_on(wait_http_action(http(server.url() + "/health", c.expect, limit)));
    if (c.ok) {
      EXPECT_FALSE(result.has_value()) << result->message();
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->message(), "HTTP request to " + server.url() + "/health failed: timeout after 200ms");
    }
    if (c.requests) EXPECT_EQ(seen.load(), c.requests);
    for (const auto& r : server.requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(WaitHttp, AUrlHostOfTheDeploymentIsItsAddress) {
  TestHttpServer server([](const TestHttpRequest&) { return TestHttpResponse::text(200, "ok"); });
  const std::string port = server.url().substr(server.url().rfind(':') + 1);
  WaitHooks hooks;
  hooks.lookup = known_names;
  auto result = core::block_on(
      wait_http_action(http("http://db.service.local:" + port + "/health", std::nullopt, core::Duration::from_secs(10)), hooks));
  EXPECT_FALSE(result.has_value()) << result->message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/health");
}

TEST(WaitHttp, UnusableUrlsFailOnlyAtTheLimit) {
  for (std::string url : {"127.0.0.1/health", "not a url", "http://127.0.0.1:1/"}) {
    SCOPED_TRACE(url);
    int failures = 0;
    auto result =
        core::block_on(wait_http_action(http(url, std::nullopt, core::Duration::from_millis(100)), {[&] { ++failures; }}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message(), "HTTP request to " + url + " failed: timeout after 100ms");
    EXPECT_GE(failures, 1);
  }
}

TEST(WaitHttp, AnAttemptNeverOutlivesTheLimit) {
  // The server reads the request and never answers: the attempt is cut at the
  // action's limit, not after the per-request 5 seconds.
  TestHttpServer server([](const TestHttpRequest&) {
    TestHttpResponse r;
    r.hang = true;
    return r;
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto result = core::block_on(wait_http_action(http(server.url(), std::nullopt, core::Duration::from_millis(1500))));
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_EQ(result->reason, "timeout after 1.5s");
}

}  // namespace
}  // namespace korvan::init_actions
