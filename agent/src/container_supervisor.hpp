#pragma once
// The container supervisor's registry of the replicas it watches. The service
// manager registers every replica its scaling started and unregisters every
// replica it removed; the supervision loop polls the registered replicas and
// applies each service's panic policy.
//
// Guard: the map of supervised containers sits behind an asynchronous
// read-write lock, held only for a lookup or an update.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/duration.hpp"
#include "spec/src/enums.hpp"

namespace korvan::agent {

struct SupervisorConfig {
  core::Duration restart_window = core::Duration::from_secs(300);
  core::Duration poll_interval = core::Duration::from_secs(5);
  std::uint32_t max_restarts = 5;
};

enum class SupervisionState : std::uint8_t {
  Running,
  Restarting,
  CrashLoopBackOff,
  Isolated,
  ShutDown,
  Completed,
};

struct SupervisedContainer {
  ContainerId id;
  std::string service_name;
  spec::PanicAction panic_action = spec::PanicAction::Restart;
  SupervisionState state = SupervisionState::Running;
  std::vector<std::chrono::steady_clock::time_point> restart_times;
  std::uint32_t restart_count = 0;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

class ContainerSupervisor {
 public:
  ContainerSupervisor(RuntimeSharedPtr runtime, SupervisorConfig config);

  // Starts watching `id`; a record already stored under it is replaced (its
  // history is lost).
  core::Task<void> register_container(ContainerId id, std::string service_name,
                                      spec::PanicAction panic_action);
  // Stops watching `id`; an unknown id is no error.
  core::Task<void> unregister(ContainerId id);

  core::Task<std::optional<SupervisedContainer>> find(ContainerId id);
  core::Task<std::size_t> size();

  const SupervisorConfig& config() const { return config_; }
  const RuntimeSharedPtr& runtime() const { return runtime_; }

 private:
  using Map = std::unordered_map<ContainerId, SupervisedContainer, ContainerIdHash>;
  SupervisorConfig config_;
  RuntimeSharedPtr runtime_;
  std::shared_ptr<core::AsyncRwLock<Map>> containers_;
};

using ContainerSupervisorSharedPtr = std::shared_ptr<ContainerSupervisor>;

}  // namespace korvan::agent
