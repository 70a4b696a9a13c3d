#pragma once
// What the autoscaler's metrics sources learn from the agent: which containers
// a service has (ContainerProvider) — answered by the service manager.

#include <memory>
#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "agent/src/service.hpp"

namespace korvan::agent {

class ContainerProvider {
 public:
  virtual ~ContainerProvider() = default;
  // The ids of the service's current replicas; empty for an unknown service.
  // Never fails.
  virtual core::Task<std::vector<ContainerId>> get_containers(std::string service) = 0;
};

// The service manager's container lister.
class ServiceContainerProvider final : public ContainerProvider {
 public:
  explicit ServiceContainerProvider(ServiceManagerSharedPtr manager) : manager_(std::move(manager)) {}
  // ContainerProvider
  core::Task<std::vector<ContainerId>> get_containers(std::string service) override {
    co_return co_await manager_->get_service_containers(std::move(service));
  }

 private:
  ServiceManagerSharedPtr manager_;
};

}  // namespace korvan::agent
