#pragma once
// The container supervisor: watches every replica container the service
// manager has started and, when one has stopped, applies its service's panic
// policy: restart it, give up on it (shutdown), or set it aside (isolate).
//
// The service manager registers each replica its scaling started and
// unregisters each one it removed. The loop (`run`) starts a check pass every
// `poll_interval`; a pass polls the records in state Running or
// CrashLoopBackOff through `Runtime::container_state`. Each replica's check
// (its state query and what follows from the answer, a restart included) is a
// task of its own: one slow answer holds up no other replica's check, and a
// replica whose check is still under way is left out of later passes until it
// has ended. The loop does not wait for a pass before it starts the next; at
// shutdown it waits for the checks under way (each runtime question has its
// own time limit).
//
// Restarts go through the `ReplicaRestarter` (the service manager), which
// re-creates the replica under the same id with its networking renewed; a
// back-end whose stopped containers cannot simply be started again (a new
// namespace and process on the OCI back-end) needs exactly that. Without a
// restarter the supervisor falls back to `Runtime::start_container`.
//
// Crash loops: a restart is recorded with its time; when more than
// `max_restarts` lie within `restart_window`, the restart waits
// `crash_loop_delay` first. A container has at most one restart pending; the
// pending restart looks its record up again when its delay is over and is
// dropped when the replica was unregistered or registered anew meanwhile, so
// a replica that was scaled down is never revived. A restart that fails puts
// the record back under supervision (state Running after an immediate
// attempt, CrashLoopBackOff after a delayed one): no record is left
// unsupervised in Restarting. A container the back-end no longer knows is
// handled like one that failed (exit code -1): a failed re-creation leaves no
// container behind, and it must be retried, not reported forever.
//
// Unknown states: a state query that fails (no descriptor left, the
// runtime's own error, a time-out) says nothing about the container. It is
// logged (WARN "Container state unknown, asking again later") and the
// container is asked again after a back-off (one poll interval, doubling
// with each failure in a row, at most kMaxQueryBackoff); the other containers
// of the pass are still checked. Only a container the runtime reports as
// exited or failed, or as gone (NotFound), is handled as stopped.
//
// Events: every decision is also published as a SupervisorEvent into a
// buffer of `kEventCapacity`; when the buffer is full the event is dropped
// (counted) so that publishing never makes supervision wait.
//
// Guard: the record map sits behind an asynchronous read-write lock, held only
// for a lookup or an update, never across a runtime call, a restart, a sleep
// or a publication. Records are looked up again by id after every pause.
// The supervisor must be owned by a std::shared_ptr (delayed restarts keep it
// alive); time and sleeps come from the injected clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/clock.hpp"
#include "core/src/duration.hpp"
#include "spec/src/enums.hpp"

namespace korvan::agent {

struct SupervisorConfig {
  core::Duration restart_window = core::Duration::from_secs(300);
  core::Duration poll_interval = core::Duration::from_secs(5);
  std::uint32_t max_restarts = 5;
  core::Duration crash_loop_delay = core::Duration::from_secs(30);
};

enum class SupervisionState : std::uint8_t {
  Running,
  Restarting,
  CrashLoopBackOff,
  Isolated,
  ShutDown,
  Completed,
};

std::string_view to_string(SupervisionState s);

struct SupervisedContainer {
  ContainerId id;
  std::string service_name;
  spec::PanicAction panic_action = spec::PanicAction::Restart;
  SupervisionState state = SupervisionState::Running;
  std::vector<core::Clock::TimePoint> restart_times;  // inside the window, oldest first
  std::uint32_t restart_count = 0;                    // since registration; never decreases
  bool restart_pending = false;                       // a delayed restart is waiting
  std::uint64_t generation = 0;                       // distinguishes registrations of one id
  // State queries that failed in a row, and when the next one is due: an
  // unanswered question is asked again later, never taken for an exit.
  std::uint32_t unknown_states = 0;
  std::optional<core::Clock::TimePoint> next_query;
  // A check of this record is under way: no other pass starts one.
  bool checking = false;

  // Records one restart at `now` and answers whether the container is in a
  // crash loop (more than `max_restarts` restarts younger than `window`).
  bool record_restart(core::Clock::TimePoint now, core::Duration window, std::uint32_t max_restarts);
};

struct SupervisorEvent {
  struct ContainerRestarted {
    std::int32_t exit_code = 0;
    std::uint32_t restart_count = 0;
  };
  struct CrashLoopDetected {
    std::uint32_t restart_count = 0;
  };
  struct ContainerIsolated {
    std::int32_t exit_code = 0;
  };
  struct ShutdownRequested {
    std::int32_t exit_code = 0;
  };
  struct ContainerCompleted {};
  std::variant<ContainerRestarted, CrashLoopDetected, ContainerIsolated, ShutdownRequested, ContainerCompleted> kind;
  ContainerId container;
  std::string service;
};

// Re-creates a replica under the same id (remove, create, start, networking
// renewed). Fails with agent NotFound when the replica is no longer part of
// its service; the supervisor then drops its record.
class ReplicaRestarter {
 public:
  virtual ~ReplicaRestarter() = default;
  virtual core::Task<core::Status> restart_replica(ContainerId id) = 0;
};

// Called when a container is isolated.
class IsolationHook {
 public:
  virtual ~IsolationHook() = default;
  virtual void isolate(const ContainerId& id) = 0;
};

class ContainerSupervisor : public std::enable_shared_from_this<ContainerSupervisor> {
 public:
  static constexpr std::size_t kEventCapacity = 100;
  static constexpr core::Duration kMaxQueryBackoff = core::Duration::from_secs(60);

  ContainerSupervisor(RuntimeSharedPtr runtime, SupervisorConfig config,
                      core::ClockPtr clock = core::steady_clock());

  // Set-up; the restarter is held weakly (the service manager owns the
  // supervisor, not the other way round).
  void set_restarter(std::weak_ptr<ReplicaRestarter> restarter);
  void set_isolation_hook(std::shared_ptr<IsolationHook> hook);

  // Starts watching `id` in state Running; a record already stored under it
  // is replaced (its history is lost, a pending restart of it is dropped).
  core::Task<void> register_container(ContainerId id, std::string service_name, spec::PanicAction panic_action);
  // Stops watching `id`; an unknown id is no error.
  core::Task<void> unregister(ContainerId id);

  // The loop: check passes until `shutdown`. A pass in progress is finished
  // first; a shutdown given before the loop waits is kept.
  core::Task<void> run();
  void shutdown();

  // One check pass: the due containers are checked side by side, and the
  // pass ends when all their checks have; the first error among them (a
  // failed restart), else success.
  core::Task<core::Status> check_pass();
  // The policy step for one stopped container.
  core::Task<core::Status> handle_failure(ContainerId id, std::int32_t exit_code, spec::PanicAction panic_action);

  core::Task<std::optional<SupervisedContainer>> find(ContainerId id);
  core::Task<std::size_t> size();
  // Takes the buffered events, oldest first.
  std::vector<SupervisorEvent> drain_events();
  std::size_t dropped_events() const;

  const SupervisorConfig& config() const { return config_; }
  const RuntimeSharedPtr& runtime() const { return runtime_; }
  const core::ClockPtr& clock() const { return clock_; }

 private:
  using Map = std::unordered_map<ContainerId, SupervisedContainer, ContainerIdHash>;

  core::Task<core::Status> restart(const ContainerId& id);
  // One container's check: its state, then the policy step when it stopped.
  core::Task<core::Status> check_container(ContainerId id, spec::PanicAction action);
  static core::Task<void> run_check(std::shared_ptr<ContainerSupervisor> self, ContainerId id,
                                    spec::PanicAction action, std::uint64_t generation,
                                    std::shared_ptr<std::vector<core::Error>> failures);
  static core::Task<void> run_pass(std::shared_ptr<ContainerSupervisor> self);
  // Logs how a stopped container ended, at WARN when the OOM killer ended it.
  core::Task<void> note_end(const ContainerId& id, const std::string& service);
  // Logs a failed state query and sets the container's back-off.
  core::Task<void> note_unknown_state(const ContainerId& id, std::string error);
  core::Task<void> delayed_restart(ContainerId id, std::uint64_t generation);
  core::Task<void> set_state(const ContainerId& id, std::uint64_t generation, SupervisionState state);
  void publish(SupervisorEvent event);

  SupervisorConfig config_;
  RuntimeSharedPtr runtime_;
  core::ClockPtr clock_;
  std::shared_ptr<core::AsyncRwLock<Map>> containers_;
  std::atomic<std::uint64_t> next_generation_{1};
  core::AsyncEvent shutdown_;

  mutable std::mutex mu_;  // guards the fields below
  std::weak_ptr<ReplicaRestarter> restarter_;
  std::shared_ptr<IsolationHook> isolation_hook_;
  std::deque<SupervisorEvent> events_;
  std::size_t dropped_events_ = 0;
};

using ContainerSupervisorSharedPtr = std::shared_ptr<ContainerSupervisor>;

}  // namespace korvan::agent
