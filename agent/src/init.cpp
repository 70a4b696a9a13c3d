#include "agent/src/init.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>

#include "init-actions/src/action.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {

constexpr const char* kTarget = "korvan_agent::init";

// The built-in actions ("init.wait_tcp", "init.wait_http", "init.run",
// "init.s3_push", "init.s3_pull"). Errors carry the action error's display
// text and code.
class BuiltinInitActions final : public InitActions {
 public:
  core::Status parse(const spec::InitStep& step) const override {
    auto parsed = init_actions::parse_init_action(step.uses, step.with);
    if (auto* error = std::get_if<init_actions::InitActionError>(&parsed)) return error->to_error();
    return core::ok();
  }
  core::Task<core::Status> execute(const spec::InitStep& step) const override {
    co_return co_await execute_resolving(step, {});
  }
  core::Task<core::Status> execute_resolving(const spec::InitStep& step, HostLookup lookup) const override {
    auto parsed = init_actions::parse_init_action(step.uses, step.with);
    if (auto* error = std::get_if<init_actions::InitActionError>(&parsed)) co_return error->to_error();
    auto failed = co_await init_actions::execute_init_action(std::get<init_actions::InitAction>(std::move(parsed)),
                                                             std::move(lookup));
    if (failed) co_return failed->to_error();
    co_return core::ok();
  }
};

core::Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

InitActionsSharedPtr builtin_init_actions() {
  static const InitActionsSharedPtr actions = std::make_shared<BuiltinInitActions>();
  return actions;
}

core::Duration BackoffConfig::delay(std::uint32_t n) const {
  const double initial = static_cast<double>(initial_delay.secs) + initial_delay.nanos / 1e9;
  const double max = static_cast<double>(max_delay.secs) + max_delay.nanos / 1e9;
  double secs = initial * std::pow(multiplier, static_cast<double>(n));
  if (std::isnan(secs) || secs > max) return max_delay;
  if (secs < 0) secs = 0;
  return core::Duration::from_nanos(static_cast<std::uint64_t>(std::llround(secs * 1e9)));
}

core::Task<core::Status> run_init_steps(const InitRunner& runner) {
  using namespace asio::experimental::awaitable_operators;
  const std::string id = runner.container_id.to_string();
  for (const auto& step : runner.steps) {
    if (auto parsed = runner.actions->parse(step); !parsed.has_value())
      co_return agent_error::init_action_failed(id, display(parsed.error()));
    const core::Duration limit = step.timeout.value_or(InitRunner::kDefaultStepTimeout);

    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit.to_chrono());
    auto outcome = co_await core::on_own_strand(runner.actions->execute_resolving(step, runner.lookup) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
      switch (step.on_failure) {
        case spec::FailureAction::Fail: co_return agent_error::timeout(limit.to_chrono());
        case spec::FailureAction::Warn:
          KORVAN_WARN(kTarget, "Init step timed out (continuing due to warn policy)",
                      {{"container", id}, {"step", step.id}, {"timeout_secs", limit.secs}});
          break;
        case spec::FailureAction::Continue: break;
      }
      continue;
    }
    auto& result = std::get<0>(outcome);
    if (result.has_value()) continue;
    auto step_error = agent_error::init_action_failed(id, display(result.error()));
    switch (step.on_failure) {
      case spec::FailureAction::Fail:
        co_return agent_error::init_action_failed(
            id, "step '" + step.id + "' failed: " + display(step_error));
      case spec::FailureAction::Warn:
        KORVAN_WARN(kTarget, "Init step failed (continuing due to warn policy)",
                    {{"container", id}, {"step", step.id}, {"error", display(step_error)}});
        break;
      case spec::FailureAction::Continue: break;
    }
  }
  co_return core::ok();
}

core::Task<core::Status> run_init_steps_with_retry(const InitRunner& runner, bool use_backoff) {
  const std::string id = runner.container_id.to_string();
  std::optional<core::Error> last;
  for (std::uint32_t attempt = 0; attempt <= runner.max_retries; ++attempt) {
    if (attempt > 0) {
      const std::chrono::nanoseconds pause =
          use_backoff ? runner.backoff.delay(attempt - 1).to_chrono()
                      : std::chrono::nanoseconds(InitRunner::kRestartPause);
      KORVAN_INFO(kTarget, "Retrying init steps after failure",
                  {{"container", id},
                   {"attempt", attempt},
                   {"max_retries", runner.max_retries},
                   {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()}});
      if (runner.sleep) co_await runner.sleep(pause);
      else co_await sleep_for(pause);
    }
    auto result = co_await run_init_steps(runner);
    if (result.has_value()) {
      if (attempt > 0)
        KORVAN_INFO(kTarget, "Init steps succeeded after retry", {{"container", id}, {"attempt", attempt}});
      co_return core::ok();
    }
    KORVAN_WARN(kTarget, "Init steps failed",
                {{"container", id},
                 {"attempt", attempt},
                 {"max_retries", runner.max_retries},
                 {"error", display(result.error())}});
    last = std::move(result).error();
  }
  co_return std::move(*last);
}

core::Task<core::Status> init_runner_entry(const InitRunner& runner) {
  switch (runner.error_policy.on_init_failure.action) {
    case spec::InitFailureAction::Fail: co_return co_await run_init_steps(runner);
    case spec::InitFailureAction::Restart: co_return co_await run_init_steps_with_retry(runner, false);
    case spec::InitFailureAction::Backoff: co_return co_await run_init_steps_with_retry(runner, true);
  }
  co_return co_await run_init_steps(runner);
}

}  // namespace korvan::agent
