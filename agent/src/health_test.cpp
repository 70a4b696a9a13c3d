#include "agent/src/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "agent/testing/supervise_test_support.hpp"
#include "agent/testing/test_util.hpp"
#include "core/src/clock.hpp"
#include "core/src/async_semaphore.hpp"
#include "testing/src/support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace korvan::agent {
namespace {

using core::Task;

struct Verdicts {
  std::mutex mu;
  std::vector<bool> seen;
  core::AsyncEvent first;
  HealthCallback callback() {
    return std::make_shared<const std::function<void(ContainerId, bool)>>([this](ContainerId, bool healthy) {
      {
        std::lock_guard lock(mu);
        seen.push_back(healthy);
      }
      first.set();
    });
  }
  std::vector<bool> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

spec::HealthCheck tcp_check(std::uint16_t port) {
  spec::HealthCheck c;
  c.value = spec::HealthCheck::Tcp{port};
  return c;
}

spec::HealthCheck command_check(std::string command) {
  spec::HealthCheck c;
  c.value = spec::HealthCheck::Command{std::move(command)};
  return c;
}

const std::optional<IpAddr> kLoopback = asio::ip::make_address("127.0.0.1");


// Only the section of a service without `health` asks for no probe; an
// explicit TCP check on port 0 is probed and fails every time.
TEST(HealthChecker, PortZeroFailsEveryProbeUnlessNothingWasAsked) {
  spec::HealthSpec absent;
  EXPECT_FALSE(HealthChecker::has_probe(absent));
  spec::HealthSpec explicit_zero;
  explicit_zero.declared = true;
  EXPECT_TRUE(HealthChecker::has_probe(explicit_zero));
  spec::HealthSpec command;
  command.check = command_check("true");
  EXPECT_TRUE(HealthChecker::has_probe(command));

  Verdicts v;
  core::block_on([](Verdicts* v) -> Task<void> {
    HealthChecker zero(ContainerId("web", 1), tcp_check(0), kLoopback, core::Duration::from_millis(10), 3);
    for (int i = 0; i < 3; ++i) {
      auto r = co_await zero.check(core::Duration::from_secs(1));
      KORVAN_CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "Health check failed for 'web-rep-1': TCP connection failed: no port to probe");
    }
    auto handle = std::move(zero).with_callback(v->callback()).start(co_await asio::this_coro::executor);
    co_await v->first.wait();
    handle.abort();
    co_await handle.join();
  }(&v));
  EXPECT_EQ(v.get(), std::vector<bool>{false});
}

// The setters hand back a new checker, so assigning the result to the
// variable it came from keeps every field (a reference to the moved-from
// checker would have emptied the command and the URL).
TEST(HealthChecker, SettersAssignedBackKeepTheCheck) {
  spec::HealthCheck http;
  http.value = spec::HealthCheck::Http{"http://localhost:8080/ready", 204};
  Verdicts v;
  HealthChecker checker(ContainerId("d", "web", 3), http, kLoopback, core::Duration::from_secs(2), 4);
  checker = std::move(checker).with_timing(core::Duration::from_secs(1), core::Duration::from_millis(500));
  checker = std::move(checker).with_callback(v.callback());
  EXPECT_EQ(checker.health_check(), http);
  EXPECT_EQ(checker.id(), ContainerId("d", "web", 3));
  EXPECT_EQ(checker.target_ip(), kLoopback);
  EXPECT_EQ(checker.probe_timeout(), core::Duration::from_millis(500));
  EXPECT_EQ(checker.retries(), 4u);
  EXPECT_TRUE(checker.has_callback());
}

// A real listener on 127.0.0.1: healthy while it accepts.
TEST(HealthChecker, TcpProbeAgainstARealListener) {
  Verdicts v;
  core::block_on([](Verdicts* v) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    HealthChecker checker(ContainerId("web", 1), tcp_check(port), kLoopback, core::Duration::from_secs(1), 3);
    EXPECT_TRUE((co_await checker.check(core::Duration::from_secs(1))).has_value());

    auto handle = std::move(checker).with_callback(v->callback()).start(ex);
    co_await v->first.wait();
    handle.abort();
    co_await handle.join();
    EXPECT_EQ(v->get(), std::vector<bool>{true});

    acceptor.close();
    HealthChecker closed(ContainerId("web", 2), tcp_check(port), kLoopback, core::Duration::from_secs(1), 1);
    auto failed = co_await closed.check(core::Duration::from_secs(1));
    KORVAN_CO_ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().has(Errc::HealthCheckFailed));
    EXPECT_EQ(failed.error().message().rfind("Health check failed for 'web-rep-2': TCP connection failed: ", 0), 0u)
        << failed.error().message();
  }(&v));
}

// Verdicts from probes answered by a script of exec results (command checks
// run through the runtime), on a clock moved by hand: unhealthy after
// `retries` consecutive failures, healthy after one success, and probing
// goes on after failures.
TEST(HealthChecker, VerdictsFollowRetriesAndRecovery) {
  struct Case {
    const char* name;
    std::uint32_t retries;
    std::vector<std::optional<std::int32_t>> answers;  // nullopt: the exec itself fails
    std::vector<bool> verdicts;
  };
  const Case cases[] = {
      {"healthy at the first success, reported once", 3, {0, 0, 0}, {true}},
      {"unhealthy only at the third failure in a row", 3, {1, 1, 1, 1}, {false}},
      {"a success resets the count", 3, {1, 1, 0, 1, 1, 0}, {true}},
      {"recovers after being unhealthy", 2, {0, 1, std::nullopt, 1, 0}, {true, false, true}},
      {"0 behaves like 1", 0, {1, 0, 1}, {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdicts v;
    auto rt = std::make_shared<fakes::CrashableRuntime>();
    rt->script_exec(c.answers);
    auto clock = std::make_shared<core::ManualClock>();
    core::block_on([](Verdicts* v, const Case* c, std::shared_ptr<fakes::CrashableRuntime> rt,
                      std::shared_ptr<core::ManualClock> clock) -> Task<void> {
      auto handle = HealthChecker(ContainerId("web", 1), command_check("test -f /ready"), std::nullopt,
                                  core::Duration::from_secs(10), c->retries)
                        .with_runtime(rt)
                        .with_clock(clock)
                        .with_timing(core::Duration::from_secs(30), core::Duration::from_secs(2))
                        .with_callback(v->callback())
                        .start(co_await asio::this_coro::executor);
      // The start grace: no probe before it has passed.
      co_await clock->wait_for_deadline(clock->now() + std::chrono::seconds(30));
      EXPECT_TRUE(rt->exec_calls().empty()) << c->name;
      clock->advance(core::Duration::from_secs(30));
      for (std::size_t probe = 1; probe <= c->answers.size(); ++probe) {
        // After each probe the checker sleeps one interval.
        co_await clock->wait_for_deadline(clock->now() + std::chrono::seconds(10));
        EXPECT_EQ(rt->exec_calls().size(), probe) << c->name;
        if (probe < c->answers.size()) clock->advance(core::Duration::from_secs(10));
      }
      handle.abort();
      co_await handle.join();
    }(&v, &c, rt, clock));
    EXPECT_EQ(v.get(), c.verdicts);
    // The command runs inside the container, bounded by the probe's timeout.
    ASSERT_FALSE(rt->exec_calls().empty());
    const auto calls = rt->exec_calls();
    const auto argv = calls.front();
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(argv[0], "sh");
    EXPECT_EQ(argv[4], "test -f /ready");
    EXPECT_EQ(argv[5], "2");
  }
}

TEST(HealthChecker, HttpUrlTargetsTheReplica) {
  const std::optional<IpAddr> v4 = asio::ip::make_address("10.200.0.5");
  const std::optional<IpAddr> v6 = asio::ip::make_address("fd00::5");
  struct Case {
    std::string url;
    std::optional<IpAddr> target;
    std::string expected;
  };
  const Case cases[] = {
      {"http://localhost:8080/health", v4, "http://10.200.0.5:8080/health"},
      {"http://127.0.0.1/health", v4, "http://10.200.0.5/health"},
      {"https://[::1]:8443/x?y=localhost", v4, "https://10.200.0.5:8443/x?y=localhost"},
      {"http://LocalHost:80", v4, "http://10.200.0.5:80"},
      {"http://localhost:8080/health", v6, "http://[fd00::5]:8080/health"},
      {"http://user:pw@localhost:1/", v4, "http://user:pw@10.200.0.5:1/"},
      {"http://localhost.example.com/", v4, "http://localhost.example.com/"},
      {"http://example.com/localhost/127.0.0.1", v4, "http://example.com/localhost/127.0.0.1"},
      {"http://10.1.2.3:9000/", v4, "http://10.1.2.3:9000/"},
      {"http://localhost:8080/health", std::nullopt, "http://localhost:8080/health"},
      {"not a url localhost", v4, "not a url localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HealthChecker::target_url(c.url, c.target), c.expected);
  }
}

// An HTTP check against a real listener, with the URL's "localhost" taken to
// the replica's address.
TEST(HealthChecker, HttpProbeReachesTheReplicaAddress) {
  core::block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Answers each request with the status it is told, then closes.
    auto serve = [](asio::ip::tcp::acceptor* a, int status, int count) -> Task<void> {
      for (int i = 0; i < count; ++i) {
        auto sock = co_await a->async_accept(asio::use_awaitable);
        std::string buf(4096, '\0');
        (void)co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)co_await asio::async_write(sock, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      }
    };
    spec::HealthCheck check;
    check.value = spec::HealthCheck::Http{"http://localhost:" + std::to_string(port) + "/health", 200};
    // The replica's address is 127.0.0.1 here; "localhost" must resolve to it.
    HealthChecker checker(ContainerId("web", 1), check, kLoopback, core::Duration::from_secs(5), 1);
    core::spawn(ex, serve(&acceptor, 200, 1), "http 200");
    EXPECT_TRUE((co_await checker.check(core::Duration::from_secs(5))).has_value());
    core::spawn(ex, serve(&acceptor, 204, 1), "http 204");
    auto wrong = co_await checker.check(core::Duration::from_secs(5));
    KORVAN_CO_ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().message(), "Health check failed for 'web-rep-1': unexpected status: 204 (expected 200)");
  }());
}

TEST(HealthChecker, ProbeFailuresAndTimeouts) {
  KORVAN_REQUIRE(korvan::testing::have_program("sh"), "sh");
  core::block_on([]() -> Task<void> {
    HealthChecker failing(ContainerId("db", 2), command_check("echo broken >&2; exit 4"), std::nullopt,
                          core::Duration::from_secs(5), 1);
    auto r = co_await failing.check(core::Duration::from_secs(5));
    KORVAN_CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Health check failed for 'db-rep-2': command failed with code 4: broken\n");

    HealthChecker slow(ContainerId("db", 2), command_check("sleep 5"), std::nullopt,
                       core::Duration::from_millis(100), 1);
    auto t = co_await slow.check(core::Duration::from_millis(100));
    KORVAN_CO_ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().has(Errc::Timeout));
    EXPECT_EQ(t.error().message(), "Timeout after 100ms");

    HealthChecker ok(ContainerId("db", 2), command_check("true"), std::nullopt, core::Duration::from_secs(5), 1);
    EXPECT_TRUE((co_await ok.check(core::Duration::from_secs(5))).has_value());
  }());
}

}  // namespace
}  // namespace korvan::agent
