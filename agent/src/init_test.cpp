#include "agent/src/init.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/src/test_util.hpp"

namespace korvan::agent {
namespace {

using core::Task;

TEST(BackoffConfig, DelaysDoubleUpToTheCap) {
  const BackoffConfig b;
  struct Case {
    std::uint32_t n;
    std::uint64_t secs;
  };
  const std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 4}, {5, 32}, {6, 60}, {100, 60}, {4000000000u, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(b.delay(c.n), core::Duration::from_secs(c.secs));
  }
}

// Actions whose outcome the test scripts: each run of a step pops the next
// outcome ("ok", "fail", "hang"); "unknown" steps fail to parse.
class ScriptedActions final : public InitActions {
 public:
  explicit ScriptedActions(std::vector<std::string> outcomes) : outcomes_(std::move(outcomes)) {}
  core::Status parse(const spec::InitStep& step) const override {
    if (step.uses == "unknown") return core::Error::make("Unknown init action: unknown");
    return core::ok();
  }
  core::Task<core::Status> execute(const spec::InitStep& step) const override {
    const auto i = runs_++;
    const std::string outcome = i < outcomes_.size() ? outcomes_[i] : "ok";
    if (outcome == "fail") co_return core::Error::make("Connection refused");
    if (outcome == "hang") {
      // Only the step's time limit ends this.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return core::ok();
  }
  std::size_t runs() const { return runs_; }

 private:
  std::vector<std::string> outcomes_;
  mutable std::atomic<std::size_t> runs_{0};
};

spec::InitStep step(std::string id, spec::FailureAction on_failure = spec::FailureAction::Fail,
                    std::string uses = "init.wait_tcp") {
  spec::InitStep s;
  s.id = std::move(id);
  s.uses = std::move(uses);
  s.on_failure = on_failure;
  s.timeout = core::Duration::from_millis(200);
  return s;
}

struct RunnerCase {
  std::string name;
  spec::InitFailureAction action;
  std::vector<spec::InitStep> steps;
  std::vector<std::string> outcomes;
  bool ok;
  std::string message;  // of the error, when !ok
  std::size_t runs;
};

TEST(InitRunner, PoliciesAndRetries) {
  using FA = spec::FailureAction;
  using IA = spec::InitFailureAction;
  const std::string step_failed =
      "Init action failed for 'web-rep-1': step 'db' failed: Init action failed for 'web-rep-1': "
      "Connection refused";
  const std::vector<RunnerCase> cases = {
      {"no steps", IA::Fail, {}, {}, true, "", 0},
      {"fail runs once", IA::Fail, {step("db")}, {"fail"}, false, step_failed, 1},
      {"restart: four passes", IA::Restart, {step("db")}, {"fail", "fail", "fail", "fail", "ok"}, false,
       step_failed, 4},
      {"restart: third pass succeeds", IA::Restart, {step("db")}, {"fail", "fail", "ok"}, true, "", 3},
      {"continue goes on", IA::Fail, {step("db", FA::Continue), step("cache")}, {"fail", "ok"}, true, "", 2},
      {"warn goes on", IA::Fail, {step("db", FA::Warn), step("cache")}, {"fail", "ok"}, true, "", 2},
      {"time limit with fail", IA::Fail, {step("db")}, {"hang"}, false, "Timeout after 200ms", 1},
      {"time limit with warn", IA::Fail, {step("db", FA::Warn), step("cache")}, {"hang", "ok"}, true, "", 2},
      {"parse failure ignores warn", IA::Fail, {step("x", FA::Warn, "unknown"), step("cache")}, {}, false,
       "Init action failed for 'web-rep-1': Unknown init action: unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto actions = std::make_shared<ScriptedActions>(c.outcomes);
    InitRunner runner;
    runner.container_id = ContainerId("web", 1);
    runner.steps = c.steps;
    runner.error_policy.on_init_failure.action = c.action;
    runner.actions = actions;
    auto result = core::block_on(init_runner_entry(runner));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok && !result.has_value()) {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(actions->runs(), c.runs);
  }
}

TEST(InitRunner, BackoffWaitsBetweenPasses) {
  auto actions = std::make_shared<ScriptedActions>(std::vector<std::string>{"fail", "ok"});
  InitRunner runner;
  runner.container_id = ContainerId("web", 1);
  runner.steps = {step("db")};
  runner.error_policy.on_init_failure.action = spec::InitFailureAction::Backoff;
  runner.backoff.initial_delay = core::Duration::from_millis(150);
  runner.actions = actions;
  const auto t0 = std::chrono::steady_clock::now();
  auto result = core::block_on(init_runner_entry(runner));
  EXPECT_TRUE(result.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  EXPECT_EQ(actions->runs(), 2u);
}

TEST(InitRunner, BuildWithoutActionsRefusesEveryStep) {
  InitRunner runner;
  runner.container_id = ContainerId("api", 3);
  runner.steps = {step("wait")};
  auto result = core::block_on(init_runner_entry(runner));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().has(Errc::InitActionFailed));
  EXPECT_EQ(result.error().message(), "Init action failed for 'api-rep-3': Unknown init action: init.wait_tcp");
}

}  // namespace
}  // namespace korvan::agent
