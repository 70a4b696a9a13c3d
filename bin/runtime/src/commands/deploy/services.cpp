// The deploy run's second stage: every service in dependency order, each
// registered, given its overlay, routes and listeners, and scaled once the
// services it depends on meet their conditions; then the wait for the
// replica counts to settle and the summary.

#include <chrono>
#include <map>

#include "agent/src/error.hpp"
#include "agent/src/health.hpp"
#include "agent/src/runtimes/docker.hpp"
#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "observability/src/log.hpp"
#include "spec/src/enums.hpp"

namespace korvan::cli {

namespace {

constexpr const char* kOverlayTarget = "korvan_agent::overlay_manager";
constexpr const char* kProxyTarget = "korvan_agent::proxy_manager";

bool is_http_like(spec::Protocol protocol) {
  return protocol == spec::Protocol::Http || protocol == spec::Protocol::Https ||
         protocol == spec::Protocol::Websocket;
}

const char* condition_word(spec::DependencyCondition condition) {
  switch (condition) {
    case spec::DependencyCondition::Started: return "started";
    case spec::DependencyCondition::Healthy: return "healthy";
    case spec::DependencyCondition::Ready: return "ready";
  }
  return "ready";
}

void fail_service(DeployContext& ctx, const std::string& name, std::string text, const char* log_message) {
  // The progress output shows the failure and the command's report ends
  // with it: a console warning would be a third copy.
  KORVAN_INFO(kDeployTarget, log_message, {{"service", name}, {"error", text}});
  ctx.send(DeployEvent::ServiceFailed{name, text});
  ctx.failures.emplace_back(name, std::move(text));
}

std::optional<std::uint32_t> target_of(const DeployContext& ctx, const std::string& service) {
  for (const auto& [name, target] : ctx.targets)
    if (name == service) return target;
  return std::nullopt;
}

bool has_failed(const DeployContext& ctx, const std::string& service) {
  for (const auto& [name, error] : ctx.failures)
    if (name == service) return true;
  return false;
}

// Whether `dep`'s condition holds now. A dependency that is not (yet)
// deployed holds no condition.
core::Task<bool> condition_met(DeployContext& ctx, const spec::DependsSpec& dep) {
  const auto target = target_of(ctx, dep.service);
  if (!target) co_return false;
  switch (dep.condition) {
    case spec::DependencyCondition::Started: {
      auto count = co_await running_count(ctx, dep.service);
      co_return count.has_value() && *count >= *target;
    }
    case spec::DependencyCondition::Healthy: {
      auto healthy = co_await ctx.platform.healthy_replicas(*ctx.service_manager, dep.service, ctx.spec.services.at(dep.service));
      co_return healthy.has_value() && *healthy >= 1;
    }
    case spec::DependencyCondition::Ready: {
      auto healthy = co_await ctx.platform.healthy_replicas(*ctx.service_manager, dep.service, ctx.spec.services.at(dep.service));
      co_return healthy.has_value() && *healthy >= *target;
    }
  }
  co_return false;
}

enum class DependencyOutcome { Go, Fail, Interrupted };

// Waits for each dependency's condition up to its timeout, then applies its
// on_timeout. A dependency that already failed cannot meet any condition, so
// its on_timeout applies at once instead of after a pointless wait.
core::Task<DependencyOutcome> await_dependencies(DeployContext& ctx, const std::string& name,
                                                 const spec::ServiceSpec& service) {
  const auto poll = ctx.platform.timings().dependency_poll;
  for (const auto& dep : service.depends) {
    if (dep.service == name || !ctx.spec.services.count(dep.service)) continue;
    const auto start = std::chrono::steady_clock::now();
    bool met = false;
    while (true) {
      if (ctx.interrupted()) co_return DependencyOutcome::Interrupted;
      if (co_await condition_met(ctx, dep)) {
        met = true;
        break;
      }
      if (has_failed(ctx, dep.service)) break;
      if (dep.timeout && std::chrono::steady_clock::now() - start >= dep.timeout->to_chrono()) break;
      if (co_await sleep_unless_interrupted(ctx, poll)) co_return DependencyOutcome::Interrupted;
    }
    if (met) {
      KORVAN_INFO(kDeployTarget, "Dependency condition met",
                  {{"service", name}, {"dependency", dep.service}, {"condition", condition_word(dep.condition)}});
      continue;
    }
    std::string text = "Dependency '" + dep.service + "' of service '" + name + "' was not " +
                       condition_word(dep.condition);
    if (has_failed(ctx, dep.service))
      text += " (it failed to deploy)";
    else if (dep.timeout)
      text += " within " + core::format_duration(*dep.timeout);
    switch (dep.on_timeout) {
      case spec::TimeoutAction::Fail:
        fail_service(ctx, name, text, "Dependency not met");
        co_return DependencyOutcome::Fail;
      case spec::TimeoutAction::Warn:
        KORVAN_WARN(kDeployTarget, "Dependency not met, continuing", {{"service", name}, {"dependency", dep.service}});
        ctx.send(DeployEvent::Log{text + "; continuing", DeployLogLevel::Warn});
        break;
      case spec::TimeoutAction::Continue:
        KORVAN_INFO(kDeployTarget, "Dependency not met, continuing", {{"service", name}, {"dependency", dep.service}});
        break;
    }
  }
  co_return DependencyOutcome::Go;
}

core::Task<void> service_overlay(DeployContext& ctx, const std::string& name) {
  // The write guard is held across the interface creation: the teardown
  // takes the same guard, so it never removes the overlay mid-creation.
  auto guard = co_await ctx.overlay_manager->write();
  auto created = co_await ctx.platform.create_service_overlay(**guard, name);
  if (!created) {
    KORVAN_WARN(kOverlayTarget, "WireGuard overlay unavailable, using direct networking",
                {{"service", name}, {"error", agent::display(created.error())}});
    co_return;
  }
  KORVAN_INFO(kDeployTarget, "Service overlay created", {{"service", name}, {"interface", *created}});
}

// Routes and listeners of one service. A listener that cannot bind fails the
// service: an endpoint that nothing serves must not look deployed.
core::Task<core::Status> proxy_routes(DeployContext& ctx, const std::string& name, const spec::ServiceSpec& service) {
  std::optional<core::IpAddr> overlay_addr;
  if (ctx.overlay_manager) {
    auto overlay = co_await ctx.overlay_manager->read();
    if (auto global = (*overlay)->global_address()) overlay_addr = core::IpAddr(*global);
  }
  auto routed = co_await ctx.platform.add_routes(*ctx.proxy_manager, name, service);
  if (!routed)
    KORVAN_WARN(kProxyTarget, "Failed to add proxy routes", {{"service", name}, {"error", agent::display(routed.error())}});
  for (const auto& endpoint : service.endpoints) {
    // tcp and udp endpoints are not HTTP: they are reached by overlay
    // address and service name, never through an HTTP listener.
    if (!is_http_like(endpoint.protocol)) continue;
    auto listening = co_await ctx.platform.ensure_listener(*ctx.proxy_manager, endpoint, overlay_addr);
    if (!listening) co_return std::move(listening).error();
  }
  co_return core::ok();
}

}  // namespace

core::Task<core::Result<std::uint32_t>> running_count(const DeployContext& ctx, const std::string& service) {
  auto running = co_await ctx.service_manager->running_replicas(service);
  if (!running) co_return std::move(running).error();
  co_return static_cast<std::uint32_t>(running->size());
}

bool has_health_check(const DeployContext& ctx, const std::string& service) {
  auto it = ctx.spec.services.find(service);
  return it != ctx.spec.services.end() && agent::HealthChecker::has_probe(it->second.health);
}

core::Task<ReplicaCounts> replica_counts(const DeployContext& ctx, const std::string& service) {
  ReplicaCounts counts;
  auto running = co_await running_count(ctx, service);
  counts.running = running ? *running : 0;
  if (has_health_check(ctx, service)) {
    auto healthy = co_await ctx.platform.healthy_replicas(*ctx.service_manager, service, ctx.spec.services.at(service));
    counts.healthy = healthy ? *healthy : 0;
  }
  co_return counts;
}

core::Task<bool> deploy_services_in_order(DeployContext& ctx) {
  for (const auto& name : ctx.order) {
    if (ctx.interrupted()) co_return false;
    ctx.send(DeployEvent::ServiceDeployStarted{name});
    spec::ServiceSpec service = ctx.spec.services.at(name);
    if (ctx.cli.host_network) service.host_network = true;

    auto registered = co_await ctx.service_manager->upsert_service(name, service);
    if (!registered) {
      fail_service(ctx, name, "Failed to register service: " + agent::display(registered.error()),
                   "Failed to register service");
      continue;
    }
    ctx.send(DeployEvent::ServiceRegistered{name});

    if (ctx.overlay_manager) co_await service_overlay(ctx, name);
    // Under host networking a replica binds its endpoints' ports on the host
    // itself, so a proxy listener there would only take the port first.
    // (Loading the spec for such a run refused more than one replica.) The
    // Docker back-end keeps its replicas on its bridge: the proxy reaches them.
    const bool on_host_ports = ctx.cli.host_network && !agent::is_docker_runtime(*ctx.runtime);
    if (!on_host_ports) {
      auto listening = co_await proxy_routes(ctx, name, service);
      if (!listening) {
        fail_service(ctx, name, agent::display(listening.error()), "Failed to start proxy listener");
        continue;
      }
    }

    const auto dependencies = co_await await_dependencies(ctx, name, service);
    if (dependencies == DependencyOutcome::Interrupted) co_return false;
    if (dependencies == DependencyOutcome::Fail) continue;

    const std::uint32_t target = target_replicas(service.scale);
    if (target == 0) {
      ctx.send(DeployEvent::ServiceDeployComplete{name, 0});
      ctx.send(DeployEvent::Log{"  " + name + " registered (manual scaling - 0 replicas)", DeployLogLevel::Info});
      ctx.targets.emplace_back(name, 0);
      continue;
    }
    ctx.send(DeployEvent::ServiceScaling{name, target});
    auto outcome = co_await unless_interrupted(ctx, ctx.service_manager->scale_service(name, target));
    if (!outcome) co_return false;
    auto& scaled = *outcome;
    if (!scaled) {
      fail_service(ctx, name, "Failed to scale service: " + agent::display(scaled.error()), "Failed to scale service");
      continue;
    }
    KORVAN_INFO(kDeployTarget, "Service scaled successfully", {{"service", name}, {"replicas", target}});
    ctx.targets.emplace_back(name, target);
    ctx.send(DeployEvent::ServiceDeployComplete{name, target, has_health_check(ctx, name)});
  }
  co_return !ctx.interrupted();
}

core::Task<bool> stabilize(DeployContext& ctx) {
  if (ctx.targets.empty()) co_return true;
  const auto timings = ctx.platform.timings();
  ctx.send(DeployEvent::Log{"Waiting for services to stabilize...", DeployLogLevel::Info});
  const auto start = std::chrono::steady_clock::now();
  const auto limit = timings.stabilize_limit.to_chrono();
  // A service is settled when its replicas run and, with a health check,
  // pass it. Each change of its counts is reported once.
  std::map<std::string, std::pair<std::uint32_t, std::optional<std::uint32_t>>> reported;
  while (std::chrono::steady_clock::now() - start < limit) {
    if (ctx.interrupted()) co_return false;
    bool ready = true;
    for (const auto& [name, target] : ctx.targets) {
      if (target == 0) continue;
      auto count = co_await running_count(ctx, name);
      if (!count) {
        ready = false;
        continue;
      }
      std::optional<std::uint32_t> healthy;
      if (has_health_check(ctx, name)) {
        auto passing = co_await ctx.platform.healthy_replicas(*ctx.service_manager, name, ctx.spec.services.at(name));
        healthy = passing ? *passing : 0;
      }
      if (*count != target || (healthy && *healthy != target)) {
        const std::pair<std::uint32_t, std::optional<std::uint32_t>> now{*count, healthy};
        auto [it, first] = reported.try_emplace(name, now);
        if (first || it->second != now) {
          it->second = now;
          ctx.send(DeployEvent::ServiceReplicaUpdate{name, static_cast<std::uint32_t>(*count), target, healthy});
        }
        ready = false;
      }
    }
    if (ready) co_return true;
    if (co_await sleep_unless_interrupted(ctx, timings.stabilize_poll)) co_return false;
  }
  KORVAN_WARN(kDeployTarget, "Timeout waiting for all services to stabilize");
  ctx.send(DeployEvent::Log{"Timeout waiting for all services to reach desired state", DeployLogLevel::Warn});
  co_return true;
}

core::Task<core::Status> summarize(DeployContext& ctx) {
  for (const auto& [name, target] : ctx.targets) {
    const auto counts = co_await replica_counts(ctx, name);
    const auto actual = counts.running;
    ctx.final_counts.push_back(RunningService{name, actual, target, counts.healthy});
    if (target > 0 && actual != target)
      KORVAN_WARN(kDeployTarget, "Service replica count mismatch",
                  {{"service", name}, {"actual", actual}, {"expected", target}});
  }
  // Each failure was sent when it happened; sending it again would print it
  // twice.

  auto names = co_await ctx.service_manager->list_services();
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
  KORVAN_INFO(kDeployTarget, "Deployment complete",
              {{"services", "[" + listed + "]"}, {"deployed", ctx.targets.size()}, {"failed", ctx.failures.size()}});
  if (ctx.failures.empty()) co_return core::ok();

  std::string text = "Deployment completed with " + std::to_string(ctx.failures.size()) + " failed service(s)";
  // Plain progress (the run without a view: no view shutdown request) has
  // printed each failure with its reason, and those lines stay: the report
  // names the services only. The view's lines are gone once it closes, so
  // after a view the report carries the reasons.
  if (!ctx.shutdown_notify) {
    text += ": ";
    for (std::size_t i = 0; i < ctx.failures.size(); ++i) text += (i > 0 ? ", " : "") + ctx.failures[i].first;
    co_return core::Error::make(std::move(text));
  }
  text += ":\n";
  for (std::size_t i = 0; i < ctx.failures.size(); ++i) {
    if (i > 0) text += "\n";
    text += "  - " + ctx.failures[i].first + ": " + ctx.failures[i].second;
  }
  co_return core::Error::make(std::move(text));
}

}  // namespace korvan::cli
