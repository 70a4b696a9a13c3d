#pragma once
// Service metrics for the autoscaler: per-container samples from metrics
// sources, folded into one aggregate per service, published on four gauges
// and cached for a short time.
//
// `MetricsCollector::collect(service)` answers from its cache while the
// service's entry is younger than the cache lifetime; otherwise it asks every
// source in order (a failing source is logged and skipped), aggregates what
// they returned, sets the gauges and caches the result. With no sample at all
// it fails with MetricsCollection "No metrics available for service: {name}".
//
// `CgroupsMetricsSource` reads each replica container's CPU and memory
// counters through a `StatsProvider` and turns the cumulative CPU time into a
// percentage by comparing with the previous sample of the same container
// (the first sample of a container is 0 %): of the container's CPU limit
// when it has one (100 = its whole limit busy, so a target is reachable
// whatever the host's size), else of all usable CPUs. When no container of
// the service could be read, its error names the first container's cause.
// There is no request-rate source: `rps` stays absent unless a source
// supplies it.
//
// Guards: the collector's cache and the source's previous samples each sit
// behind an asynchronous read-write lock, held for one lookup or one store,
// never across a call into a source or provider. Entries of services and
// containers that no longer exist are dropped on the next collection that
// sees their absence (`forget_service`, and the source's pruning of
// containers its lister no longer names), so the maps do not grow without
// bound as replicas come and go.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/clock.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::scheduler {

struct ContainerMetrics {
  double cpu_percent = 0;           // of the container's CPU limit, else of all usable CPUs (100 = all busy)
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_limit = 0;   // 0 counts as no limit
  std::optional<double> rps;        // requests per second; never set by the cgroups source
  core::Clock::TimePoint timestamp{};
};

struct AggregatedServiceMetrics {
  double cpu_percent = 0;
  double memory_percent = 0;
  std::optional<double> rps;
  std::size_t instance_count = 0;
  bool operator==(const AggregatedServiceMetrics&) const = default;
};

// Mean CPU, mean memory percentage of limit (a sample without limit counts
// as 0 % and still counts), summed request rates (absent when no sample has
// one) and the number of samples; all zero for no samples.
AggregatedServiceMetrics aggregate_service_metrics(const std::vector<ContainerMetrics>& samples);

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The samples of the service's containers, or a MetricsCollection error.
  virtual core::Task<core::Result<std::vector<ContainerMetrics>>> collect(std::string service) = 0;
  virtual std::string name() const = 0;
};

using MetricsSourcePtr = std::shared_ptr<MetricsSource>;

// One replica as the scheduler sees it: service name and replica number.
struct ContainerRef {
  std::string service;
  std::uint32_t replica = 0;
  // The deployment the container belongs to (part of its runtime name);
  // empty for none.
  std::string deployment{};
  // "{service}-{replica}": the key of the source's previous-sample map.
  std::string key() const { return service + "-" + std::to_string(replica); }
};

// One counter sample of a container.
struct ContainerSample {
  std::uint64_t cpu_usage_usec = 0;  // cumulative CPU time
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_limit = 0;
  core::Clock::TimePoint timestamp{};
  // The container's CPU limit in CPUs; 0 for none.
  double cpu_limit = 0;
};

// Lists a service's current replicas (empty for an unknown service); never fails.
class ContainerLister {
 public:
  virtual ~ContainerLister() = default;
  virtual core::Task<std::vector<ContainerRef>> list_containers(std::string service) = 0;
};

// Reads one container's counters, or says why it could not (an error text).
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  struct Outcome {
    std::optional<ContainerSample> sample;
    std::string error;  // set when `sample` is absent
  };
  virtual core::Task<Outcome> stats(ContainerRef container) = 0;
};

// The CPUs this process may use: the control group's CPU quota when one is
// set (rounded up), else the affinity mask, else the online processors; at
// least 1.
std::uint32_t available_cpus();

// The CPU quota, as a CPU count rounded up, of the control group that
// `proc_self_cgroup` (the text of /proc/self/cgroup) names under the cgroup
// file systems mounted at `cgroup_root`: the smallest quota set on that group
// or any of its ancestors (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us"), or
// nothing when none is set.
std::optional<std::uint32_t> cgroup_quota_cpus(const std::string& cgroup_root, const std::string& proc_self_cgroup);

class CgroupsMetricsSource final : public MetricsSource {
 public:
  CgroupsMetricsSource(std::shared_ptr<ContainerLister> lister, std::shared_ptr<StatsProvider> stats,
                       std::uint32_t cpu_count);

  // MetricsSource
  core::Task<core::Result<std::vector<ContainerMetrics>>> collect(std::string service) override;
  std::string name() const override { return "cgroups"; }

  // The number of containers with a remembered sample (for tests).
  core::Task<std::size_t> remembered_samples();

 private:
  struct Previous {
    std::uint64_t cpu_usage_usec = 0;
    core::Clock::TimePoint timestamp{};
  };
  std::shared_ptr<ContainerLister> lister_;
  std::shared_ptr<StatsProvider> stats_;
  std::uint32_t cpu_count_;
  // Keyed by service, then container key: a service's listing replaces its
  // whole inner map, so replaced and removed containers leave no entries.
  core::AsyncRwLock<std::map<std::string, std::map<std::string, Previous>>> previous_;
};

// The collector's four gauges, labelled by service, in a registry of their own.
class SchedulerMetrics {
 public:
  static constexpr const char* kCpu = "korvan_service_cpu_percent";
  static constexpr const char* kMemory = "korvan_service_memory_percent";
  static constexpr const char* kRps = "korvan_service_rps";
  static constexpr const char* kInstances = "korvan_service_instances";

  void publish(const std::string& service, const AggregatedServiceMetrics& m);
  void forget(const std::string& service);
  // The gauge's value for the service, absent when never set.
  std::optional<double> value(const std::string& gauge, const std::string& service) const;
  // Prometheus text exposition of the four families.
  std::string render() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, double>> gauges_;  // gauge -> service -> value
};

class MetricsCollector {
 public:
  explicit MetricsCollector(core::Duration cache_ttl, core::ClockPtr clock = core::steady_clock());

  // Set-up before the collector is shared.
  void add_source(MetricsSourcePtr source) { sources_.push_back(std::move(source)); }

  core::Task<core::Result<AggregatedServiceMetrics>> collect(std::string service);
  // Drops the cached aggregate and the gauges of a service that is gone.
  core::Task<void> forget_service(std::string service);

  const SchedulerMetrics& metrics() const { return metrics_; }
  core::Duration cache_ttl() const { return cache_ttl_; }
  // Why the last collection of `service` got nothing from its sources: the
  // failure of each source that failed ("{source}: {error}", joined by
  // "; "), nothing when none failed since its last success.
  std::optional<std::string> failure_of(const std::string& service);

 private:
  struct Cached {
    AggregatedServiceMetrics value;
    core::Clock::TimePoint at;
  };
  std::vector<MetricsSourcePtr> sources_;
  core::AsyncRwLock<std::unordered_map<std::string, Cached>> cache_;
  // The failure last warned about, per service and source: a failure is
  // warned about once, and again only when it changes or after a recovery.
  std::mutex warned_mu_;
  std::map<std::pair<std::string, std::string>, std::string> warned_;
  core::Duration cache_ttl_;
  core::ClockPtr clock_;
  SchedulerMetrics metrics_;
};

}  // namespace korvan::scheduler
