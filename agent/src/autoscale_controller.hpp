#pragma once
// The autoscale controller: carries out adaptive scaling for one running
// deployment. Every `interval` (first tick at once; ticks missed during a
// long evaluation follow at once) it evaluates each registered service: skip
// it within its cooldown after a scaling step made here, collect its metrics
// (CPU and memory of its replica containers), ask the Autoscaler for a
// decision and, on ScaleUp or ScaleDown, have the service manager scale it
// to the decision's target. A failed scaling starts no cooldown, so the next
// tick may try again. No failure stops the loop.
//
// The deploy command builds a controller only when `services_need_autoscaling`
// says so, registers every service before spawning `run`, and calls
// `shutdown` (then waits for `run` to end) at teardown before it scales the
// services to zero. A shutdown given during an evaluation lets it finish.
//
// Guards: `registered` and `last_scaled` each sit behind their own
// asynchronous read-write lock (the Autoscaler guards itself), held only for a
// lookup or an update, never across a metrics collection or a scaling, and
// never two at once. Services are evaluated one after another.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "agent/src/service.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/clock.hpp"
#include "scheduler/src/autoscaler.hpp"
#include "scheduler/src/metrics.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

inline constexpr core::Duration kAutoscaleInterval = core::Duration::from_secs(10);
inline constexpr core::Duration kMetricsCacheTtl = core::Duration::from_secs(5);

// True when at least one service scales adaptively.
bool services_need_autoscaling(const std::unordered_map<std::string, spec::ServiceSpec>& services);

class AutoscaleController {
 public:
  // Builds the collector with the cgroups source over the service manager's
  // replica listing and the runtime's statistics.
  AutoscaleController(ServiceManagerSharedPtr manager, RuntimeSharedPtr runtime, core::Duration interval,
                      core::ClockPtr clock = core::steady_clock());
  // The same with another metrics source in place of the cgroups one.
  AutoscaleController(ServiceManagerSharedPtr manager, scheduler::MetricsSourcePtr source, core::Duration interval,
                      core::ClockPtr clock = core::steady_clock());

  // Registers an adaptive service (others are skipped with a debug event).
  core::Task<void> register_service(std::string service, spec::ScaleSpec spec, std::uint32_t initial_replicas);

  core::Task<void> run();
  void shutdown();

  // One evaluation of every registered service (one tick's work).
  core::Task<void> evaluate_all();
  // Whether the usage of a registered service can be read now (its
  // replicas' CPU and memory): fails naming the cause when no figure came.
  // A failure is warned about once by the collector; this says it to the
  // caller, which then does not report the service's autoscaling as enabled.
  core::Task<core::Status> check_usage(std::string service);

  // One service's evaluation; fails only when its scaling failed.
  core::Task<core::Status> evaluate_service(std::string service);

  scheduler::Autoscaler& autoscaler() { return autoscaler_; }
  scheduler::MetricsCollector& collector() { return collector_; }

 private:
  ServiceManagerSharedPtr manager_;
  core::Duration interval_;
  core::ClockPtr clock_;
  scheduler::MetricsCollector collector_;
  scheduler::Autoscaler autoscaler_;
  core::AsyncRwLock<std::map<std::string, spec::ScaleSpec>> registered_;
  core::AsyncRwLock<std::unordered_map<std::string, core::Clock::TimePoint>> last_scaled_;
  core::AsyncEvent shutdown_;
};

using AutoscaleControllerSharedPtr = std::shared_ptr<AutoscaleController>;

}  // namespace korvan::agent
