#pragma once
// What the service routes need of the agent's service manager. The API holds
// at most one, shared; the commands of this program attach none, so replica
// counts then read 0 and scaling answers 503.
//
// A service is always named by its deployment and its service name together:
// two deployments may each have a service "web", and a request about one must
// never count or scale the other. An implementation over the agent's manager
// keys its services accordingly.

#include <cstdint>
#include <memory>
#include <string>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::api {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // The number of replicas held for the service; fails (the agent's NotFound)
  // when the manager has no such service.
  virtual core::Task<core::Result<std::uint32_t>> replica_count(std::string deployment,
                                                                std::string service) = 0;
  // Registers the service, or replaces the spec of one already registered.
  virtual core::Task<core::Status> upsert_service(std::string deployment, std::string service,
                                                  spec::ServiceSpec spec) = 0;
  // Brings the service's replica set to `replicas`. Replicas started or
  // stopped before a failure stay so.
  virtual core::Task<core::Status> scale_service(std::string deployment, std::string service,
                                                 std::uint32_t replicas) = 0;
};

using ServiceControlPtr = std::shared_ptr<ServiceControl>;

}  // namespace korvan::api
