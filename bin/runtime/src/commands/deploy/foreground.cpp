// The deploy run's foreground stage: the autoscaler for adaptive services, a
// status report every interval, and the wait for Ctrl+C or the view's
// shutdown request.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "core/src/own_strand.hpp"
#include "observability/src/log.hpp"
#include "spec/src/validate.hpp"

namespace korvan::cli {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;  // NOLINT: operator|| only

core::Task<void> wait_event(std::shared_ptr<core::AsyncEvent> event) { co_await event->wait(); }

core::Task<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// The races below run their operands as sibling coroutines; their callers
// await them on a strand of their own (see core/src/own_strand.hpp).

core::Task<void> sleep_or_stop(core::Duration d, std::shared_ptr<core::AsyncEvent> interrupt,
                               std::shared_ptr<core::AsyncEvent> view) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d.to_chrono());
  auto view_request = view ? wait_event(std::move(view)) : never();
  co_await (timer.async_wait(asio::use_awaitable) || wait_event(std::move(interrupt)) || std::move(view_request));
}

// Whether `operation` finished (its outcome) before a stop request.
core::Task<std::optional<core::Status>> operation_or_stop(core::Task<core::Status> operation,
                                                          std::shared_ptr<core::AsyncEvent> interrupt,
                                                          std::shared_ptr<core::AsyncEvent> view) {
  auto view_request = view ? wait_event(std::move(view)) : never();
  auto outcome = co_await (std::move(operation) || wait_event(std::move(interrupt)) || std::move(view_request));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

core::Task<void> start_autoscaler(DeployContext& ctx) {
  std::vector<AutoscaleRegistration> adaptive;
  for (const auto& name : ctx.order) {
    const auto& scale = ctx.spec.services.at(name).scale;
    if (!std::holds_alternative<spec::ScaleSpec::Adaptive>(scale.value)) continue;
    auto count = co_await ctx.service_manager->service_replica_count(name);
    adaptive.push_back(AutoscaleRegistration{name, scale, static_cast<std::uint32_t>(count ? *count : 0)});
  }
  if (adaptive.empty()) co_return;
  for (const auto& unused : spec::unused_scale_targets(ctx.spec)) {
    KORVAN_WARN(kDeployTarget, "Unused scale target", {{"target", unused}});
    ctx.send(DeployEvent::Log{"Warning: " + unused, DeployLogLevel::Warn});
  }
  const auto interval = ctx.platform.timings().autoscale_interval;
  ctx.autoscaler = co_await ctx.platform.start_autoscaler(ctx.service_manager, ctx.runtime, std::move(adaptive), interval);
  if (!ctx.autoscaler) co_return;
  const auto secs = interval.secs;
  KORVAN_INFO(kDeployTarget, "Autoscale controller configured",
              {{"count", ctx.autoscaler->registered}, {"interval_secs", secs}});
  for (const auto& why : ctx.autoscaler->unreadable)
    ctx.send(DeployEvent::Log{"Autoscaling not enabled: " + why, DeployLogLevel::Warn});
  if (ctx.autoscaler->registered > 0)
    ctx.send(DeployEvent::Log{"Autoscaling enabled for " + std::to_string(ctx.autoscaler->registered) +
                                  " service(s) (interval: " + std::to_string(secs) + "s)",
                              DeployLogLevel::Info});
}

}  // namespace

core::Task<bool> sleep_unless_interrupted(const DeployContext& ctx, core::Duration d) {
  if (ctx.interrupted()) co_return true;
  co_await core::on_own_strand(sleep_or_stop(d, ctx.interrupt, ctx.shutdown_notify));
  co_return ctx.interrupted();
}

core::Task<std::optional<core::Status>> unless_interrupted(const DeployContext& ctx,
                                                           core::Task<core::Status> operation) {
  if (ctx.interrupted()) co_return std::nullopt;
  co_return co_await core::on_own_strand(operation_or_stop(std::move(operation), ctx.interrupt, ctx.shutdown_notify));
}

core::Task<void> run_foreground(DeployContext& ctx) {
  co_await start_autoscaler(ctx);
  ctx.send(DeployEvent::DeploymentRunning{ctx.final_counts});
  // Ticks keep a fixed beat: the time a tick takes (its replica-count reads)
  // comes out of the pause before the next one, not on top of it.
  const auto interval = ctx.platform.timings().status_interval.to_chrono();
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    const auto left = next - std::chrono::steady_clock::now();
    if (co_await sleep_unless_interrupted(ctx, core::Duration::from_chrono(left))) break;
    std::vector<ServiceSnapshot> snapshots;
    for (const auto& [name, target] : ctx.targets) {
      const auto counts = co_await replica_counts(ctx, name);
      snapshots.push_back(ServiceSnapshot{name, counts.running, target,
                                          service_health(target, counts.running, counts.healthy), counts.healthy});
    }
    ctx.send(DeployEvent::StatusTick{std::move(snapshots)});
  }
}

}  // namespace korvan::cli
