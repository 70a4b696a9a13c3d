#include "agent/src/reconcile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "agent/testing/service_test_support.hpp"

namespace korvan::agent {
namespace {

using fakes::RecordingRuntime;

// Leftovers of an earlier run are ended; another deployment's are not; one
// that cannot be removed is reported while the others are still ended.
TEST(ReconcileDeployment, EndsTheLeftoversOfOneDeployment) {
  struct Case {
    const char* name;
    std::set<std::uint32_t> remove_faults;
    std::size_t removed;
    bool ok;
  };
  const Case cases[] = {
      {"all ended", {}, 3, true},
      {"one stays and is reported", {2}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRuntime rt;
    spec::ServiceSpec s;
    for (const ContainerId& id : {ContainerId("shop", "web", 1), ContainerId("shop", "web", 2),
                                  ContainerId("shop", "db", 1), ContainerId("blog", "web", 1)}) {
      ASSERT_TRUE(core::block_on(rt.inner.create_container(id, s)).has_value());
      ASSERT_TRUE(core::block_on(rt.inner.start_container(id)).has_value());
    }
    rt.faults.remove = c.remove_faults;
    auto outcome = core::block_on(reconcile_deployment(rt, "shop", core::Duration::from_secs(1)));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().flat();
    EXPECT_EQ(outcome->found.size(), 3u);
    EXPECT_EQ(outcome->removed.size(), c.removed);
    EXPECT_EQ(outcome->status.has_value(), c.ok);
    EXPECT_EQ(core::block_on(rt.inner.list_containers("blog"))->size(), 1u) << "another deployment's replica stays";
    EXPECT_EQ(core::block_on(rt.inner.list_containers("shop"))->size(), 3u - c.removed);
  }
}

// A back-end that cannot list its containers: nothing is ended, and the
// caller hears of it rather than taking silence for "nothing there".
class UnlistableRuntime : public Runtime {
 public:
  core::Task<core::Status> pull_image_with_policy(const std::string&, spec::PullPolicy) override { co_return core::ok(); }
  core::Task<core::Status> create_container(const ContainerId&, const spec::ServiceSpec&) override { co_return core::ok(); }
  core::Task<core::Status> start_container(const ContainerId&) override { co_return core::ok(); }
  core::Task<core::Status> stop_container(const ContainerId&, core::Duration) override { co_return core::ok(); }
  core::Task<core::Status> remove_container(const ContainerId&) override { co_return core::ok(); }
  core::Task<core::Result<ContainerState>> container_state(const ContainerId&) override { co_return ContainerState::running(); }
  core::Task<core::Result<std::string>> container_logs(const ContainerId&, std::size_t) override { co_return std::string(); }
  core::Task<core::Result<ExecOutput>> exec(const ContainerId&, const std::vector<std::string>&) override { co_return ExecOutput{}; }
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId&) override { co_return ContainerStats{}; }
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId&) override { co_return 0; }
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId&) override { co_return std::vector<std::string>{}; }
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId&) override { co_return std::nullopt; }
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId&) override { co_return std::nullopt; }
};

// Stops that end only once all `expected` of them have begun (or fail after
// ten seconds): stopped one after another, every one of them would fail.
class OverlapOnlyRuntime final : public UnlistableRuntime {
 public:
  explicit OverlapOnlyRuntime(int expected) : expected_(expected) {}
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration) override {
    ++begun_;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 1000 && begun_.load() < expected_; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    if (begun_.load() < expected_) co_return agent_error::internal("stopped alone: " + id.name());
    co_return core::ok();
  }
  core::Task<core::Status> remove_container(const ContainerId& id) override {
    std::lock_guard lock(mu_);
    removed_.push_back(id.name());
    co_return core::ok();
  }
  std::vector<std::string> removed() const {
    std::lock_guard lock(mu_);
    return removed_;
  }

 private:
  const int expected_;
  std::atomic<int> begun_{0};
  mutable std::mutex mu_;
  std::vector<std::string> removed_;
};

// Several containers ending together share one stop period: their stops
// run side by side (the back-end's default), and the removals follow in
// the order given.
TEST(StopAndRemoveContainers, StopsOverlapAndRemovalsKeepTheirOrder) {
  std::vector<ContainerId> ids;
  for (std::uint32_t r = 1; r <= 4; ++r) ids.emplace_back("shop", "web", r);
  {
    OverlapOnlyRuntime rt(4);
    const auto stopped = core::block_on(rt.stop_containers(ids, core::Duration::from_secs(30)));
    ASSERT_EQ(stopped.size(), 4u);
    for (const auto& status : stopped) EXPECT_TRUE(status.has_value()) << status.error().flat();
  }
  OverlapOnlyRuntime rt(4);
  const auto ended = core::block_on(stop_and_remove_containers(rt, ids, core::Duration::from_secs(30)));
  ASSERT_EQ(ended.size(), 4u);
  for (const auto& status : ended) EXPECT_TRUE(status.has_value());
  EXPECT_EQ(rt.removed(), (std::vector<std::string>{"korvan.shop.web.1", "korvan.shop.web.2", "korvan.shop.web.3",
                                                    "korvan.shop.web.4"}));
}

TEST(ReconcileDeployment, ABackEndThatCannotListIsAnError) {
  UnlistableRuntime rt;
  auto outcome = core::block_on(reconcile_deployment(rt, "shop", core::Duration::from_secs(1)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().flat().rfind("Failed to list the containers of deployment 'shop'", 0), 0u) << outcome.error().flat();
  EXPECT_FALSE(core::block_on(reconcile_deployment(rt, "", core::Duration::from_secs(1))).has_value());
}

}  // namespace
}  // namespace korvan::agent
