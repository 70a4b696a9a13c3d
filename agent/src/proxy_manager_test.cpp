#include "agent/src/proxy_manager.hpp"

#include <gtest/gtest.h>

#include "observability/testing/log_capture.hpp"
#include "proxy/testing/http_peers.hpp"
#include "spec/src/types.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent {
namespace {

namespace asio = boost::asio;
using proxy::testing::fetch;
using proxy::testing::get;
using proxy::testing::TestBackend;
using P = spec::Protocol;

spec::EndpointSpec endpoint(std::string name, P protocol, std::uint16_t port,
                            spec::ExposeType expose = spec::ExposeType::Internal) {
  spec::EndpointSpec ep;
  ep.name = std::move(name);
  ep.protocol = protocol;
  ep.port = port;
  ep.expose = expose;
  return ep;
}

core::SocketAddr at(const std::string& ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

class ProxyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where a namespace can be made (root), the test runs in one of its own,
    // the runtime's workers included: a port picked free stays free for it
    // (no other test's listener or connection takes it between the pick and
    // the bind), and the listeners on every address stay off the host.
    if (korvan::testing::is_root()) {
      netns_.emplace();
      if (!netns_->ok()) netns_.reset();
    }
    auto rt = core::AsyncRuntime::create(2);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    manager_ = std::make_shared<ProxyManager>();
  }
  void TearDown() override {
    run(manager_->stop_listeners());
    for (auto& b : backends_) b->stop();
  }
  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }
  // Two replicas of one endpoint: the same port on two loopback addresses,
  // the port free on 127.0.0.1 for the proxy's internal listener.
  std::uint16_t replicas_on_one_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const auto port = static_cast<std::uint16_t>(korvan::testing::free_port());
      auto a = TestBackend::start(rt_->executor(), "r2", "127.0.0.2", port);
      auto b = a ? TestBackend::start(rt_->executor(), "r3", "127.0.0.3", port) : nullptr;
      if (a && b) {
        backends_ = {a, b};
        return port;
      }
      if (a) a->stop();
    }
    ADD_FAILURE() << "no port free on 127.0.0.2 and 127.0.0.3";
    return 0;
  }
  std::string answer(std::uint16_t port) {
    auto r = run(fetch(port, get("/")));
    if (!r.ok) return "no answer: " + r.error;
    return r.status == 200 ? r.body.substr(0, r.body.find('\n')) : std::to_string(r.status);
  }

  std::optional<korvan::testing::PrivateNetns> netns_;
  std::unique_ptr<core::AsyncRuntime> rt_;
  ProxyManagerSharedPtr manager_;
  std::vector<std::shared_ptr<TestBackend>> backends_;
};

TEST_F(ProxyManagerTest, ServesAServiceOnItsEndpointPortThroughItsReplicas) {
  const auto port = replicas_on_one_port();
  ASSERT_NE(port, 0);
  spec::ServiceSpec web;
  web.endpoints = {endpoint("main", P::Http, port), endpoint("db", P::Tcp, 5432)};
  spec::ServiceSpec cache;
  cache.endpoints = {endpoint("redis", P::Tcp, 6379)};
  run(manager_->add_routes("web", web));
  run(manager_->add_routes("cache", cache));
  EXPECT_EQ(manager_->routed_endpoints("web"), std::vector<std::string>{"main"});
  EXPECT_TRUE(manager_->routed_endpoints("cache").empty());
  EXPECT_EQ(manager_->router()->services_named("web").size(), 1u);
  EXPECT_TRUE(manager_->router()->services_named("cache").empty()) << "no backend set without HTTP endpoints";

  // Bound when the call returns; a second call for the port changes nothing.
  ASSERT_TRUE(run(manager_->ensure_listener(port, {spec::ExposeType::Internal, {}})).has_value());
  ASSERT_TRUE(run(manager_->ensure_listener(port, {spec::ExposeType::Internal, {}})).has_value());
  EXPECT_EQ(run(manager_->listener_addrs(port)), std::vector<core::SocketAddr>{at("127.0.0.1", port)});
  EXPECT_EQ(answer(port), "503") << "routes exist, replicas not yet";

  run(manager_->add_backend("web", at("127.0.0.2", port)));
  run(manager_->add_backend("web", at("127.0.0.3", port)));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(answer(port));
  EXPECT_EQ(seen, (std::vector<std::string>{"r2", "r3", "r2", "r3"}));

  run(manager_->update_backend_health("web", at("127.0.0.2", port), false));
  EXPECT_EQ(answer(port), "r3");
  EXPECT_EQ(answer(port), "r3");
  run(manager_->update_backend_health("web", at("127.0.0.2", port), true));
  run(manager_->remove_backend("web", at("127.0.0.3", port)));
  EXPECT_EQ(answer(port), "r2");
  EXPECT_EQ(answer(port), "r2");

  run(manager_->stop_listeners());
  EXPECT_TRUE(run(manager_->listener_addrs(port)).empty());
  EXPECT_EQ(answer(port).rfind("no answer", 0), 0u) << "nothing listens after the stop";
}

// Each endpoint's event names it; `path` is there only when the endpoint
// gives one (a route without one serves "/").
TEST_F(ProxyManagerTest, RouteEventsCarryAPathOnlyWhenTheEndpointHasOne) {
  obs::testing::LogCapture capture;
  spec::ServiceSpec web;
  web.endpoints = {endpoint("main", P::Http, 8080), endpoint("adm", P::Websocket, 8080, spec::ExposeType::Public),
                   endpoint("db", P::Tcp, 5432)};
  web.endpoints[1].path = "/adm";
  run(manager_->add_routes("web", web));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Fields>> seen;
  for (const auto& e : capture.events())
    if (e.target == "korvan_agent::proxy_manager") seen.emplace_back(e.message, e.fields);
  const std::vector<std::pair<std::string, Fields>> expected = {
      {"Added proxy route for service", {{"service", "web"}, {"endpoint", "main"}, {"expose", "Internal"}}},
      {"Added proxy route for service",
       {{"service", "web"}, {"endpoint", "adm"}, {"path", "/adm"}, {"expose", "Public"}}},
      {"Skipping non-HTTP endpoint", {{"service", "web"}, {"endpoint", "db"}, {"protocol", "Tcp"}}},
  };
  EXPECT_EQ(seen, expected);
  std::vector<std::string> paths;
  for (const auto& r : manager_->router()->routes()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/adm", "/"}));
}

TEST_F(ProxyManagerTest, ListenScopesAndBindFailures) {
  // A port held by another program: the call fails with the bind text and
  // the port is tried again by a later call.
  auto holder = TestBackend::start(rt_->executor(), "holder");
  ASSERT_TRUE(holder);
  backends_.push_back(holder);
  auto failed = run(manager_->ensure_listener(holder->port(), {spec::ExposeType::Internal, {}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Failed to bind to 127.0.0.1:" + std::to_string(holder->port()) + ": Address already in use");
  EXPECT_TRUE(run(manager_->listener_addrs(holder->port())).empty());

  struct Case {
    std::string name;
    std::vector<ListenScope> calls;
    std::vector<std::string> ips;  // where the port ends up listening
  };
  const std::vector<Case> cases = {
      {"public: every address", {{spec::ExposeType::Public, {}}}, {"0.0.0.0"}},
      {"internal: loopback and the overlay address",
       {{spec::ExposeType::Internal, asio::ip::make_address("127.0.0.5")}},
       {"127.0.0.1", "127.0.0.5"}},
      {"internal under host networking: loopback only", {{spec::ExposeType::Internal, {}}}, {"127.0.0.1"}},
      {"an internal listener widens for a public endpoint",
       {{spec::ExposeType::Internal, {}}, {spec::ExposeType::Public, {}}},
       {"0.0.0.0"}},
      {"a public listener stays public", {{spec::ExposeType::Public, {}}, {spec::ExposeType::Internal, {}}}, {"0.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = static_cast<std::uint16_t>(korvan::testing::free_port());
    for (const auto& scope : c.calls) ASSERT_TRUE(run(manager_->ensure_listener(port, scope)).has_value());
    std::vector<std::string> ips;
    for (const auto& a : run(manager_->listener_addrs(port))) {
      EXPECT_EQ(a.port, port);
      ips.push_back(a.ip.to_string());
    }
    EXPECT_EQ(ips, c.ips);
  }
}

// Widening binds the listener on every address while the internal one still
// listens: a failed bind leaves the internal listener serving, and a
// connection opened before a successful widening is served after it.
TEST_F(ProxyManagerTest, WideningKeepsTheNarrowListenerUntilTheWideOneIsBound) {
  const auto port = static_cast<std::uint16_t>(korvan::testing::free_port());
  ASSERT_TRUE(run(manager_->ensure_listener(port, {spec::ExposeType::Internal, asio::ip::make_address("127.0.0.5")}))
                  .has_value());
  auto holder = TestBackend::start(rt_->executor(), "holder", "127.0.0.2", port);
  ASSERT_TRUE(holder);
  auto failed = run(manager_->ensure_listener(port, {spec::ExposeType::Public, {}}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Failed to bind to 0.0.0.0:" + std::to_string(port) + ": Address already in use");
  EXPECT_EQ(run(manager_->listener_addrs(port)),
            (std::vector<core::SocketAddr>{at("127.0.0.1", port), at("127.0.0.5", port)}));
  EXPECT_EQ(answer(port), "404") << "the internal listener still serves";

  holder->stop();
  auto open = std::make_shared<proxy::testing::RawClient>(rt_->executor());
  ASSERT_TRUE(run(open->connect("127.0.0.1", port)));
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] { return run(manager_->ensure_listener(port, {spec::ExposeType::Public, {}})).has_value(); },
      std::chrono::seconds(10)));
  EXPECT_EQ(run(manager_->listener_addrs(port)), std::vector<core::SocketAddr>{at("0.0.0.0", port)});
  EXPECT_EQ(answer(port), "404");
  auto r = run(open->exchange(get("/")));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.status, 404u);
}

}  // namespace
}  // namespace korvan::agent
