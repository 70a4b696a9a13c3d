#include "agent/src/mock_runtime.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "agent/testing/runtime_contract.hpp"
#include "agent/testing/test_util.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {
namespace {

using core::Task;
using Kind = ContainerState::Kind;

TEST(MockRuntime, LifecycleMovesTheRecord) {
  core::block_on([]() -> Task<void> {
    MockRuntime rt;
    const ContainerId id{"web", 1};
    spec::ServiceSpec spec;
    const auto self = static_cast<std::uint32_t>(::getpid());

    EXPECT_TRUE((co_await rt.create_container(id, spec)).has_value());
    auto state = co_await rt.container_state(id);
    EXPECT_EQ(*state, ContainerState::pending());
    auto pid = co_await rt.get_container_pid(id);
    EXPECT_EQ(*pid, std::nullopt) << "no pid before start";

    EXPECT_TRUE((co_await rt.start_container(id)).has_value());
    state = co_await rt.container_state(id);
    EXPECT_EQ(*state, ContainerState::running());
    pid = co_await rt.get_container_pid(id);
    EXPECT_EQ(*pid, self);

    EXPECT_TRUE((co_await rt.stop_container(id, core::Duration::from_secs(30))).has_value());
    state = co_await rt.container_state(id);
    EXPECT_EQ(*state, ContainerState::exited(0));
    pid = co_await rt.get_container_pid(id);
    EXPECT_EQ(*pid, self) << "stop keeps the pid";

    // Re-creating replaces the record: back to Pending without pid.
    EXPECT_TRUE((co_await rt.create_container(id, spec)).has_value());
    state = co_await rt.container_state(id);
    EXPECT_EQ(*state, ContainerState::pending());
    EXPECT_EQ(co_await rt.container_count(), 1u);

    EXPECT_TRUE((co_await rt.remove_container(id)).has_value());
    state = co_await rt.container_state(id);
    KORVAN_CO_ASSERT_FALSE(state.has_value());
    EXPECT_TRUE(state.error().has(Errc::NotFound));
    EXPECT_EQ(state.error().message(), "Container 'web-rep-1' not found: container not found");
  }());
}

TEST(MockRuntime, UnknownIdentities) {
  core::block_on([]() -> Task<void> {
    MockRuntime rt;
    const ContainerId id{"ghost", 7};
    // Changing operations succeed without effect.
    EXPECT_TRUE((co_await rt.start_container(id)).has_value());
    EXPECT_TRUE((co_await rt.stop_container(id, core::Duration::from_secs(1))).has_value());
    EXPECT_TRUE((co_await rt.remove_container(id)).has_value());
    EXPECT_EQ(co_await rt.container_count(), 0u);
    // Reading operations fail with NotFound.
    const std::string expected = "Container 'ghost-rep-7' not found: container not found";
    auto check = [&expected](const core::Error& e) {
      EXPECT_TRUE(e.has(Errc::NotFound));
      EXPECT_EQ(e.message(), expected);
    };
    auto s = co_await rt.container_state(id);
    KORVAN_CO_ASSERT_FALSE(s.has_value());
    check(s.error());
    auto st = co_await rt.get_container_stats(id);
    KORVAN_CO_ASSERT_FALSE(st.has_value());
    check(st.error());
    auto w = co_await rt.wait_container(id);
    KORVAN_CO_ASSERT_FALSE(w.has_value());
    check(w.error());
    auto l = co_await rt.get_logs(id);
    KORVAN_CO_ASSERT_FALSE(l.has_value());
    check(l.error());
    auto p = co_await rt.get_container_pid(id);
    KORVAN_CO_ASSERT_FALSE(p.has_value());
    check(p.error());
    auto ip = co_await rt.get_container_ip(id);
    KORVAN_CO_ASSERT_FALSE(ip.has_value());
    check(ip.error());
    // These two never look at the table.
    // (A braced list inside co_await does not compile with g++ 12.)
    const ContainerId api{"api", 1};
    auto logs = co_await rt.container_logs(api, 10);
    EXPECT_EQ(*logs, "Mock logs for api-rep-1");
    const std::vector<std::string> command{"echo", "hello", "world"};
    auto out = co_await rt.exec(id, command);
    EXPECT_EQ(*out, (ExecOutput{0, "echo hello world", ""}));
  }());
}

TEST(MockRuntime, AddressesFollowTheReplicaNumber) {
  struct Case {
    std::uint32_t replica;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {1, "172.17.0.3"}, {253, "172.17.0.255"}, {254, "172.17.0.0"}, {4294967295u, "172.17.0.1"}};
  core::block_on([](const std::vector<Case>* cases) -> Task<void> {
    MockRuntime rt;
    spec::ServiceSpec spec;
    for (auto c = cases->begin(); c != cases->end(); ++c) {
      ContainerId id{"svc", c->replica};
      EXPECT_TRUE((co_await rt.create_container(id, spec)).has_value());
      auto ip = co_await rt.get_container_ip(id);
      KORVAN_CO_ASSERT_TRUE(ip.has_value());
      KORVAN_CO_ASSERT_TRUE(ip->has_value());
      EXPECT_EQ((*ip)->to_string(), c->ip) << "replica " << c->replica;
    }
  }(&cases));
}

TEST(MockRuntime, LogsStatsAndWait) {
  core::block_on([]() -> Task<void> {
    MockRuntime rt;
    spec::ServiceSpec spec;
    const ContainerId id{"web", 2};
    EXPECT_TRUE((co_await rt.create_container(id, spec)).has_value());

    auto lines = co_await rt.get_logs(id);
    EXPECT_EQ(*lines, (std::vector<std::string>{"[web-rep-2] Container started",
                                                "[web-rep-2] Executing command...",
                                                "[web-rep-2] Command completed successfully"}));

    const auto before = std::chrono::steady_clock::now();
    auto stats = co_await rt.get_container_stats(id);
    EXPECT_EQ(stats->cpu_usage_usec, 1'000'000u);
    EXPECT_EQ(stats->memory_bytes, 52'428'800u);
    EXPECT_EQ(stats->memory_limit, 268'435'456u);
    EXPECT_GE(stats->timestamp, before);

    // A record that is not stopped: the wait pretends to take a moment.
    EXPECT_TRUE((co_await rt.start_container(id)).has_value());
    auto t0 = std::chrono::steady_clock::now();
    auto code = co_await rt.wait_container(id);
    EXPECT_EQ(*code, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));

    EXPECT_TRUE((co_await rt.stop_container(id, core::Duration::from_secs(30))).has_value());
    code = co_await rt.wait_container(id);
    EXPECT_EQ(*code, 0);
  }());
}

TEST(MockRuntime, PullWaitsWhateverThePolicy) {
  core::block_on([]() -> Task<void> {
    MockRuntime rt;
    for (auto policy : {spec::PullPolicy::Never, spec::PullPolicy::Always}) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE((co_await rt.pull_image_with_policy("busybox", policy)).has_value());
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
    }
    EXPECT_TRUE((co_await rt.pull_image("busybox")).has_value());
  }());
}

}  // namespace
}  // namespace korvan::agent

namespace korvan::agent {
namespace {

TEST(MockRuntime, MeetsTheRuntimeContract) {
  core::block_on([]() -> core::Task<void> {
    MockRuntime rt;
    spec::ServiceSpec spec;
    spec.image.name = "busybox:latest";
    co_await contract::check_lifecycle(rt, ContainerId("contract", 1), spec);
    co_await contract::check_unknown_identity(rt, ContainerId("contract", 99));
  }());
}

}  // namespace
}  // namespace korvan::agent
