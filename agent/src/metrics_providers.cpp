#include "agent/src/metrics_providers.hpp"

namespace korvan::agent {

core::Task<std::vector<scheduler::ContainerRef>> ServiceContainerProvider::list_containers(std::string service) {
  const auto ids = co_await manager_->get_service_containers(std::move(service));
  std::vector<scheduler::ContainerRef> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back({id.service, id.replica, id.deployment});
  co_return out;
}

core::Task<RuntimeStatsProvider::Outcome> RuntimeStatsProvider::stats(scheduler::ContainerRef container) {
  // The runtime names a deployment's containers after it: an id without the
  // deployment names no container (and no cgroup) at all.
  const ContainerId id(container.deployment, container.service, container.replica);
  auto got = co_await runtime_->get_container_stats(id);
  if (!got.has_value()) co_return Outcome{std::nullopt, display(got.error())};
  co_return Outcome{scheduler::ContainerSample{got->cpu_usage_usec, got->memory_bytes, got->memory_limit,
                                               got->timestamp, got->cpu_limit},
                    {}};
}

}  // namespace korvan::agent
