#include "agent/src/health.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "agent/src/test_util.hpp"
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

TEST(HealthChecker, PortZeroMeansNoProbeAndNoVerdict) {
  EXPECT_FALSE(HealthChecker::has_probe(tcp_check(0)));
  EXPECT_TRUE(HealthChecker::has_probe(tcp_check(1)));
  EXPECT_TRUE(HealthChecker::has_probe(command_check("true")));
  Verdicts v;
  core::block_on([](Verdicts* v) -> Task<void> {
    auto handle = HealthChecker(ContainerId("web", 1), tcp_check(0), kLoopback, core::Duration::from_millis(10), 3)
                      .with_callback(v->callback())
                      .start(co_await asio::this_coro::executor);
    co_await handle.join();
    EXPECT_FALSE(handle.is_aborted());
  }(&v));
  EXPECT_TRUE(v.get().empty()) << "the default check never reports unhealthy";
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

TEST(HealthChecker, FailingProbeReportsOnceAndStopsAfterRetries) {
  KORVAN_REQUIRE(korvan::testing::have_program("sh"), "sh");
  struct Case {
    std::string command;
    std::uint32_t retries;
    std::vector<bool> verdicts;
  };
  const std::vector<Case> cases = {
      {"exit 3", 3, {false}},
      {"exit 3", 0, {false}},  // 0 behaves like 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retries);
    Verdicts v;
    core::block_on([](Verdicts* v, const Case* c) -> Task<void> {
      auto handle = HealthChecker(ContainerId("web", 1), command_check(c->command), std::nullopt,
                                  core::Duration::from_millis(20), c->retries)
                        .with_callback(v->callback())
                        .start(co_await asio::this_coro::executor);
      co_await handle.join();  // ends on its own after the last failure
    }(&v, &c));
    EXPECT_EQ(v.get(), c.verdicts);
  }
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
