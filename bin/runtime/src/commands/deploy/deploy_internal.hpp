#pragma once
// The stages of one deploy run and the state they share. Private to the
// deploy body (deploy/*.cpp) and its tests.
//
// The stages run one after another on the deploying task: bring_up, then
// deploy_services_in_order, stabilize and summarize, then (foreground only)
// run_foreground, and teardown whenever the run ends early, fails or is
// stopped. Every field below is touched by the deploying task only; the
// components it points to guard themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bin/runtime/src/commands/deploy/deploy.hpp"
#include "core/src/task_handle.hpp"

namespace korvan::cli {

inline constexpr const char* kDeployTarget = "korvan_runtime::commands::deploy";

struct DeployContext {
  DeployContext(DeployPlatform& p, DeploySender e, const Cli& c, spec::DeploymentSpec s, DeployMode m,
                ViewShutdownRequest n)
      : platform(p), events(std::move(e)), cli(c), spec(std::move(s)), mode(m), shutdown_notify(std::move(n)),
        interrupt(p.interrupt()) {}

  DeployPlatform& platform;
  DeploySender events;
  const Cli& cli;
  spec::DeploymentSpec spec;
  DeployMode mode = DeployMode::Foreground;
  ViewShutdownRequest shutdown_notify;
  std::shared_ptr<core::AsyncEvent> interrupt;
  // The services in deployment order (dependencies first, ties by name).
  std::vector<std::string> order;

  agent::RuntimeSharedPtr runtime;
  agent::SharedOverlayManager overlay_manager;
  std::optional<std::string> overlay_failure;
  // Puts back the overlay's packet filter when a firewall reload takes it.
  std::optional<core::TaskHandle> filter_guard;
  overlay::DnsServerSharedPtr dns_server;
  agent::ProxyManagerSharedPtr proxy_manager;
  agent::ContainerSupervisorSharedPtr supervisor;
  std::shared_ptr<core::AsyncEvent> supervisor_shutdown;
  std::optional<core::TaskHandle> supervisor_task;
  agent::ServiceManagerSharedPtr service_manager;
  std::shared_ptr<core::AsyncEvent> api_shutdown;
  std::optional<core::TaskHandle> api_task;

  std::vector<std::pair<std::string, std::uint32_t>> targets;
  std::vector<std::pair<std::string, std::string>> failures;
  std::vector<RunningService> final_counts;
  std::optional<AutoscaleRun> autoscaler;

  void send(DeployEvent event) const { (void)events.send(std::move(event)); }
  bool interrupted() const {
    return interrupt->is_set() || (shutdown_notify && shutdown_notify->is_set());
  }
};

// Services in dependency order: every service after the services it depends
// on, services that are free to go at the same time by name. Dependencies on
// services the spec lacks are ignored; services caught in a cycle (which
// validation refuses) follow the others, by name.
std::vector<std::string> deployment_order(const spec::DeploymentSpec& spec);

// The replica count a service is first scaled to: an adaptive rule's minimum,
// a fixed rule's count, 0 for manual scaling.
std::uint32_t target_replicas(const spec::ScaleSpec& scale);

// How many of the service's replicas run now: their containers are asked, so
// a replica whose container exited, or whose re-creation failed, is not
// counted. What status, summary and dependency conditions report.
core::Task<core::Result<std::uint32_t>> running_count(const DeployContext& ctx, const std::string& service);

// What a status report says of one service: its running replicas and, for a
// service with a health check, how many of them pass it.
struct ReplicaCounts {
  std::uint32_t running = 0;
  std::optional<std::uint32_t> healthy;
};
// A count that cannot be read is 0.
core::Task<ReplicaCounts> replica_counts(const DeployContext& ctx, const std::string& service);
// Whether the service's spec asks for a health check.
bool has_health_check(const DeployContext& ctx, const std::string& service);

// The first six steps. An error ends the run (runtime not created, overlay
// required but missing, API bind text not an address).
core::Task<core::Status> bring_up(DeployContext& ctx);

// Registers, routes and scales every service in `ctx.order`, each after its
// dependencies' conditions. Returns false when stopped by an interrupt.
core::Task<bool> deploy_services_in_order(DeployContext& ctx);

// Waits until every target is reached, the limit passes or an interrupt
// comes; false on an interrupt.
core::Task<bool> stabilize(DeployContext& ctx);

// Counts what runs and reports it; the failed-services error when any failed.
core::Task<core::Status> summarize(DeployContext& ctx);

// Autoscaler, status ticks and the wait for Ctrl+C or the view's request.
core::Task<void> run_foreground(DeployContext& ctx);

// Takes down everything the run started, in reverse order of the bring-up:
// autoscaler, services (scaled to zero), leftover containers of the
// deployment, supervisor, API server, proxy listeners, overlay.
core::Task<void> teardown(DeployContext& ctx);
// Ends the packet filter's guard, when it runs (first thing of a teardown,
// and of a detached run's exit).
core::Task<void> stop_filter_guard(DeployContext& ctx);

// Completes after `d`, or earlier (returning true) once `ctx` is interrupted.
core::Task<bool> sleep_unless_interrupted(const DeployContext& ctx, core::Duration d);

// Runs `operation` to its end, or cancels it once `ctx` is interrupted
// (nothing is returned then). A cancelled operation may leave a container it
// was creating outside every record; the teardown's sweep removes those.
core::Task<std::optional<core::Status>> unless_interrupted(const DeployContext& ctx,
                                                           core::Task<core::Status> operation);

}  // namespace korvan::cli
