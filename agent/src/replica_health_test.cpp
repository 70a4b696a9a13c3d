// The service manager's view of its replicas' health: every verdict is
// readable per replica, and an unhealthy replica leaves the proxy's backend
// set until it is healthy again.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/src/proxy_manager.hpp"
#include "agent/src/service.hpp"
#include "agent/testing/supervise_test_support.hpp"
#include "agent/testing/test_util.hpp"
#include "proxy/src/lb.hpp"
#include "proxy/src/routing.hpp"

namespace asio = boost::asio;

namespace korvan::agent {
namespace {

using core::Task;
using std::chrono::seconds;

spec::ServiceSpec web(std::optional<spec::HealthCheck> check) {
  spec::ServiceSpec s;
  s.image.name = "registry.local/web:1";
  spec::EndpointSpec ep;
  ep.name = "http";
  ep.protocol = spec::Protocol::Http;
  ep.port = 8080;
  s.endpoints.push_back(ep);
  if (check) {
    s.health.check = *check;
    s.health.interval = core::Duration::from_secs(10);
    s.health.start_grace = core::Duration::from_secs(5);
    s.health.retries = 2;
    s.health.timeout = core::Duration::from_secs(3);
  }
  return s;
}

// Waits (without sleeping) until `cond` holds; false after many rounds of
// every other task on the executor having had its turn. `cond` is the
// caller's named object: g++ 12 destroys temporaries with members to destroy
// twice when they are made inside a co_await expression.
Task<bool> settle(const std::function<Task<bool>()>& cond) {
  for (int i = 0; i < 10'000; ++i) {
    if (co_await cond()) co_return true;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return false;
}

Task<std::optional<proxy::BackendHealth>> health_of(ProxyManager* proxy, std::string service) {
  auto lb = co_await proxy->router()->find_service(service, 8080);
  if (!lb) co_return std::nullopt;
  auto backends = co_await lb->backends();
  if (backends.size() != 1) co_return std::nullopt;
  co_return backends[0].health;
}

TEST(ReplicaHealth, VerdictsAreReadableAndSteerTheProxy) {
  auto rt = std::make_shared<fakes::CrashableRuntime>();
  // Probe answers: fail, fail (unhealthy at the 2nd), pass (healthy again).
  rt->script_exec({1, 1, 0});
  auto clock = std::make_shared<core::ManualClock>();
  auto proxy = std::make_shared<ProxyManager>();
  auto m = std::make_shared<ServiceManager>(rt);
  m->with_proxy_manager(proxy).with_clock(clock);
  core::block_on([](std::shared_ptr<ServiceManager> m, std::shared_ptr<core::ManualClock> clock,
                    std::shared_ptr<ProxyManager> proxy) -> Task<void> {
    spec::HealthCheck probe;
    probe.value = spec::HealthCheck::Command{"test -f /tmp/ready"};
    const auto checked = web(probe);
    const auto unchecked = web(std::nullopt);
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("web", checked)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->upsert_service("plain", unchecked)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 1)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("plain", 1)).has_value());
    using H = ReplicaHealth;
    auto verdict = [m](std::string service) -> Task<std::optional<H>> {
      auto all = co_await m->replica_health(service);
      if (!all || all->size() != 1) co_return std::nullopt;
      co_return all->front().health;
    };

    EXPECT_EQ(co_await verdict("plain"), H::Healthy) << "no health section: healthy once started";
    EXPECT_EQ(co_await verdict("web"), H::Starting);
    EXPECT_FALSE((co_await m->replica_health("ghost")).has_value());

    const auto t0 = clock->now();
    co_await clock->wait_for_deadline(t0 + seconds(5));  // the start grace
    clock->advance(core::Duration::from_secs(5));
    co_await clock->wait_for_deadline(t0 + seconds(15));  // one failure: not yet unhealthy
    EXPECT_EQ(co_await verdict("web"), H::Starting);
    clock->advance(core::Duration::from_secs(10));
    co_await clock->wait_for_deadline(t0 + seconds(25));
    EXPECT_EQ(co_await verdict("web"), H::Unhealthy);
    const std::function<Task<bool>()> proxy_unhealthy = [proxy]() -> Task<bool> {
      co_return co_await health_of(proxy.get(), "web") == proxy::BackendHealth::Unhealthy;
    };
    EXPECT_TRUE(co_await settle(proxy_unhealthy)) << "an unhealthy replica receives no requests";

    clock->advance(core::Duration::from_secs(10));
    co_await clock->wait_for_deadline(t0 + seconds(35));
    EXPECT_EQ(co_await verdict("web"), H::Healthy);
    const std::function<Task<bool>()> proxy_healthy = [proxy]() -> Task<bool> {
      co_return co_await health_of(proxy.get(), "web") == proxy::BackendHealth::Healthy;
    };
    EXPECT_TRUE(co_await settle(proxy_healthy)) << "back in the backend set once healthy";

    KORVAN_CO_ASSERT_TRUE((co_await m->scale_service("web", 0)).has_value());
    EXPECT_TRUE((co_await m->replica_health("web"))->empty()) << "a removed replica has no verdict";
  }(m, clock, proxy));
}

}  // namespace
}  // namespace korvan::agent
