#pragma once
// What the scheduler's metrics source learns from the agent: which replicas a
// service has (the service manager's listing) and each replica container's
// counters (the runtime's statistics).

#include <memory>
#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "agent/src/service.hpp"
#include "scheduler/src/metrics.hpp"

namespace korvan::agent {

// The service manager's container lister: the ids of the service's current
// replicas, empty for an unknown service; never fails.
class ServiceContainerProvider final : public scheduler::ContainerLister {
 public:
  explicit ServiceContainerProvider(ServiceManagerSharedPtr manager) : manager_(std::move(manager)) {}
  // scheduler::ContainerLister
  core::Task<std::vector<scheduler::ContainerRef>> list_containers(std::string service) override;

 private:
  ServiceManagerSharedPtr manager_;
};

// One container's statistics from the runtime, unchanged; on failure the
// error's display text.
class RuntimeStatsProvider final : public scheduler::StatsProvider {
 public:
  explicit RuntimeStatsProvider(RuntimeSharedPtr runtime) : runtime_(std::move(runtime)) {}
  // scheduler::StatsProvider
  core::Task<Outcome> stats(scheduler::ContainerRef container) override;

 private:
  RuntimeSharedPtr runtime_;
};

}  // namespace korvan::agent
