// The deploy run's teardown: whatever the run started is taken down, in the
// reverse order of the bring-up. It runs after Ctrl+C (or the view's
// request) in the foreground, and after any failure or interrupt once the
// bring-up has begun; each step skips what was never started.

#include <algorithm>

#include "agent/src/error.hpp"
#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

core::Task<void> stop_filter_guard(DeployContext& ctx) {
  if (!ctx.filter_guard) co_return;
  ctx.filter_guard->abort();
  co_await ctx.filter_guard->join();
  ctx.filter_guard.reset();
}

core::Task<void> teardown(DeployContext& ctx) {
  ctx.send(DeployEvent::ShutdownStarted{});
  KORVAN_INFO(kDeployTarget, "Received shutdown signal");

  co_await stop_filter_guard(ctx);

  if (ctx.autoscaler) {
    ctx.autoscaler->shutdown->set();
    co_await ctx.autoscaler->task.join();
    if (auto failure = ctx.autoscaler->task.failure())
      KORVAN_WARN(kDeployTarget, "Autoscale handle join error", {{"error", *failure}});
    KORVAN_INFO(kDeployTarget, "Autoscale controller stopped");
    ctx.autoscaler.reset();
  }

  // The supervisor goes before the replicas: a supervisor still running
  // would see the stopped replicas as crashed and start them again.
  if (ctx.supervisor_task) {
    ctx.supervisor_shutdown->set();
    co_await ctx.supervisor_task->join();
    ctx.supervisor_task.reset();
  }

  if (ctx.service_manager) {
    // Dependents first, the reverse of the deploy order, so that no service
    // outlives a service it depends on while it still takes requests. Only
    // services the manager holds (a bring-up cut short registered some); one
    // outside that order (none, normally) goes last.
    const auto registered = co_await ctx.service_manager->list_services();
    auto held = [&registered](const std::string& name) {
      return std::find(registered.begin(), registered.end(), name) != registered.end();
    };
    std::vector<std::string> stopping;
    for (auto it = ctx.order.rbegin(); it != ctx.order.rend(); ++it)
      if (held(*it)) stopping.push_back(*it);
    for (const auto& name : registered)
      if (std::find(stopping.begin(), stopping.end(), name) == stopping.end()) stopping.push_back(name);
    for (const auto& name : stopping) {
      ctx.send(DeployEvent::ServiceStopping{name});
      auto stopped = co_await ctx.service_manager->scale_service(name, 0);
      if (!stopped)
        KORVAN_WARN(kDeployTarget, "Failed to stop service", {{"service", name}, {"error", agent::display(stopped.error())}});
      ctx.send(DeployEvent::ServiceStopped{name});
    }
  }
  if (ctx.runtime) {
    // A replica whose start was cut short is in no record; the runtime
    // still knows it by the deployment's name.
    const auto swept = co_await ctx.platform.sweep_containers(*ctx.runtime, ctx.spec.deployment);
    if (swept > 0) KORVAN_INFO(kDeployTarget, "Removed unrecorded containers", {{"count", swept}});
  }

  if (ctx.api_task) {
    ctx.api_shutdown->set();
    co_await ctx.api_task->join();
    ctx.api_task.reset();
  }

  if (ctx.proxy_manager) co_await ctx.platform.stop_listeners(*ctx.proxy_manager);

  if (ctx.overlay_manager) {
    auto guard = co_await ctx.overlay_manager->write();
    auto removed = co_await ctx.platform.remove_overlay(**guard);
    if (!removed) KORVAN_WARN(kDeployTarget, "Failed to cleanup overlay networks: " + agent::display(removed.error()));
  }
  // Whatever the steps above could not take down is still on the record.
  co_await ctx.platform.clear_record(ctx.runtime.get());

  ctx.send(DeployEvent::ShutdownComplete{});
  KORVAN_INFO(kDeployTarget, "Shutdown complete");
}

}  // namespace korvan::cli
