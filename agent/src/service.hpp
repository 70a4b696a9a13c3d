#pragma once
// The service manager: the agent's in-memory registry of one deployment's
// services and their replica sets.
//
// Commands build one manager around the shared Runtime, attach the optional
// components (overlay manager, proxy manager, DNS server, supervisor, ...)
// with the setters, share it, register every service with upsert_service and
// change replica counts with scale_service. A service stays registered for
// the life of the manager; stopping a service is scaling it to zero.
//
// Guards and their order: the manager's `services` lock (fair read-write) is
// taken before an instance's `containers` lock and released after it, never
// the other way round. scale_service holds one of 10 scale permits for its
// whole run but the `services` guard only to look the service up: it scales a
// copy of the instance, which shares the replica map and the scale lock with
// the registered one (a registration meanwhile replaces the spec for later
// scale operations, not for the running one). Scaling of one service is
// serialised by the instance's own scale lock: the autoscaler and the API may
// scale the same service at once. The scale lock is the only lock held across
// a runtime call, so a long scale of one service never stops status queries,
// registrations or other services' scaling.
//
// Replica containers are named after the manager's deployment
// (ContainerId::deployment), so two deployments never share a container.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/src/container_supervisor.hpp"
#include "agent/src/cron_scheduler.hpp"
#include "agent/src/health.hpp"
#include "agent/src/init.hpp"
#include "agent/src/job.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/src/proxy_manager.hpp"
#include "agent/src/runtime.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/socket_addr.hpp"
#include "overlay/src/dns.hpp"
#include "proxy/src/service.hpp"
#include "proxy/src/stream/registry.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

using ServiceRegistrySharedPtr = std::shared_ptr<proxy::ServiceRegistry>;
using StreamRegistrySharedPtr = std::shared_ptr<proxy::StreamRegistry>;
using DnsServerSharedPtr = overlay::DnsServerSharedPtr;

// Fixed values of the replica life cycle.
inline constexpr core::Duration kReplicaStopTimeout = core::Duration::from_secs(30);
inline constexpr core::Duration kDefaultHealthInterval = core::Duration::from_secs(10);
inline constexpr std::uint16_t kDefaultBackendPort = 8080;
inline constexpr std::size_t kScalePermits = 10;

// The port of the first http, https or websocket endpoint; 8080 without one.
std::uint16_t backend_port(const spec::ServiceSpec& spec);
// The distinct ports of the http, https and websocket endpoints, in order: a
// replica is a proxy backend on each of them.
std::vector<std::uint16_t> proxy_ports(const spec::ServiceSpec& spec);
std::string service_dns_name(const std::string& service);                          // "{service}.service.local"
std::string replica_dns_name(const std::string& service, std::uint32_t replica);  // "{replica}.{service}.service.local"
// Every name a service's replicas answer under, relative to the zone
// "{deployment}.local.": the forms above and the short "{service}" (so
// "{service}.{deployment}.local." and, with the replicas' search domain, plain
// "{service}" resolve).
std::vector<std::string> service_dns_names(const std::string& service);
std::vector<std::string> replica_dns_names(const std::string& service, std::uint32_t replica);

// The callback a replica's health checker gets when the replica is a proxy
// backend: it logs each verdict change and hands it to the proxy manager in
// a task of its own. Verdicts of one backend are applied in the order the
// checker reported them (one queue per backend, drained by one task at a time).
HealthCallback health_status_callback(core::Executor ex, std::string service, core::SocketAddr backend,
                                      ProxyManagerSharedPtr proxy);
// The same for a replica that is a backend on several endpoint ports: each
// verdict marks all of them.
HealthCallback health_status_callback(core::Executor ex, std::string service,
                                      std::vector<core::SocketAddr> backends, ProxyManagerSharedPtr proxy);

using ReplicaMap = std::unordered_map<ContainerId, Container, ContainerIdHash>;

// The last health verdict of a replica. A replica is Starting from its start
// until its checker's first verdict; one of a service without a health check
// is Healthy once started.
enum class ReplicaHealth { Starting, Healthy, Unhealthy };
std::string_view to_string(ReplicaHealth h);

struct ReplicaHealthRecord {
  ContainerId id;
  ReplicaHealth health = ReplicaHealth::Starting;
  bool operator==(const ReplicaHealthRecord&) const = default;
};

// The verdicts of one service's replicas, written by their checkers'
// callbacks (any thread) and read by whoever waits on the service's health.
// Each start of a replica gets a new generation, so a late verdict of a
// replaced checker never lands on its successor. Guard: its own mutex.
class HealthBook {
 public:
  // A new entry for a replica just started; returns its generation.
  std::uint64_t started(std::uint32_t replica, ReplicaHealth initial);
  // Stores a verdict when `generation` is still the replica's current one.
  void report(std::uint32_t replica, std::uint64_t generation, bool healthy);
  void forget(std::uint32_t replica);
  std::vector<ReplicaHealthRecord> snapshot(const std::string& service) const;

 private:
  struct Entry {
    std::uint64_t generation = 0;
    ReplicaHealth health = ReplicaHealth::Starting;
  };
  mutable std::mutex mu_;
  std::map<std::uint32_t, Entry> entries_;
  std::uint64_t next_generation_ = 1;
};

class ServiceInstance {
 public:
  ServiceInstance(std::string service_name, spec::ServiceSpec spec, RuntimeSharedPtr runtime,
                  SharedOverlayManager overlay_manager);

  ServiceInstance with_proxy_manager(ProxyManagerSharedPtr proxy) &&;
  ServiceInstance with_dns_server(DnsServerSharedPtr dns) &&;

  // What one scale operation did: the replicas it started and removed, in
  // the order it handled them, and its outcome (the first error met).
  struct ScaleOutcome {
    std::vector<ContainerId> started;
    std::vector<ContainerId> removed;
    core::Status status;
  };

  // Brings the replica set to `replicas` under the instance's scale lock.
  // New replicas take the lowest free numbers, one after another; a scale-down
  // keeps the `replicas` lowest numbers and removes the others, lowest first,
  // their containers stopped within one stop period together.
  core::Task<core::Status> scale_to(std::uint32_t replicas) const;
  // The same, for a caller that already holds the scale lock.
  core::Task<ScaleOutcome> scale_to_locked(std::uint32_t replicas) const;
  // Serialises scale operations of this service.
  core::Task<core::AsyncMutex::Guard> lock_scaling() const;

  // Re-creates a replica under the same id, under the scale lock: the old
  // container and its backend, DNS records and overlay attachment go, a new
  // container is created and started (init steps are not run again) and
  // attached like a new replica. NotFound when the replica is no longer part
  // of the service (scaled down meanwhile). A failed re-creation keeps the
  // replica in the set (without container), so that the supervisor tries
  // again.
  core::Task<core::Status> restart_replica(ContainerId id) const;
  // The replicas' last verdicts, in replica-number order.
  std::vector<ReplicaHealthRecord> replica_health() const;

  // The replicas recorded, running or not.
  core::Task<std::size_t> replica_count() const;
  // The replicas whose container runs now, as the runtime reports it, in
  // replica-number order. A replica without container (its re-creation
  // failed) or whose container has stopped or not yet started is left out.
  core::Task<std::vector<ContainerId>> running_replicas() const;
  // Ids in replica-number order.
  core::Task<std::vector<ContainerId>> container_ids() const;
  core::Task<ReplicaMap> replicas() const;
  // The recorded addresses with `port`, in replica-number order, and the
  // number of replicas.
  core::Task<std::pair<std::vector<core::SocketAddr>, std::size_t>> backend_addresses(
      std::uint16_t port) const;

  const std::string& service_name() const { return service_name_; }
  const spec::ServiceSpec& spec() const { return spec_; }
  // Only under the manager's `services` write guard.
  void set_spec(spec::ServiceSpec spec) { spec_ = std::move(spec); }
  void set_dns_server(DnsServerSharedPtr dns) { dns_server_ = std::move(dns); }

  const RuntimeSharedPtr& runtime() const { return runtime_; }
  const SharedOverlayManager& overlay_manager() const { return overlay_manager_; }
  const ProxyManagerSharedPtr& proxy_manager() const { return proxy_manager_; }
  const DnsServerSharedPtr& dns_server() const { return dns_server_; }

  // The init actions new replicas run.
  void set_init_actions(InitActionsSharedPtr actions) { init_actions_ = std::move(actions); }
  // The clock the replicas' health checkers pause on.
  void set_clock(core::ClockPtr clock) { clock_ = std::move(clock); }

  // The deployment whose name the replicas' ids carry (empty: none); set
  // before the first replica starts.
  void set_deployment(std::string deployment) { deployment_ = std::move(deployment); }
  const std::string& deployment() const { return deployment_; }
  // The id of replica `replica` of this service.
  ContainerId replica_id(std::uint32_t replica) const { return ContainerId(deployment_, service_name_, replica); }

 private:
  core::Task<core::Status> start_replica(std::uint32_t replica, bool run_init = true) const;
  // `for_good`: the replica leaves its service (its data goes with it);
  // false for one about to be created again under the same id.
  core::Task<core::Status> remove_replica(ContainerId id, bool for_good) const;
  // Removes the replicas of `ids` that are in the map, their containers
  // stopped within one stop period together; the first failure, after all
  // were tried (a replica whose container may remain stays in the map, and
  // keeps its data).
  core::Task<core::Status> remove_replicas(std::vector<ContainerId> ids, bool for_good = true) const;
  // Takes back what a replica's start registered: probes, proxy backends,
  // DNS names.
  core::Task<void> withdraw_replica(const ContainerId& id, const Container& record) const;
  core::Task<void> discard_container(ContainerId id) const;
  // When the replica's process has already ended (during its start): how,
  // and its last lines of output, for the failed start's message; nothing
  // while it runs. Asked before the container is discarded.
  core::Task<std::optional<std::string>> ended_during_start(ContainerId id) const;

  std::string service_name_;
  spec::ServiceSpec spec_;
  RuntimeSharedPtr runtime_;
  std::shared_ptr<core::AsyncRwLock<ReplicaMap>> containers_;
  SharedOverlayManager overlay_manager_;
  ProxyManagerSharedPtr proxy_manager_;
  DnsServerSharedPtr dns_server_;
  std::shared_ptr<core::AsyncMutex> scale_lock_;
  InitActionsSharedPtr init_actions_ = builtin_init_actions();
  std::shared_ptr<HealthBook> health_ = std::make_shared<HealthBook>();
  core::ClockPtr clock_ = core::steady_clock();
  std::string deployment_;
};

class ServiceManager : public ReplicaRestarter {
 public:
  explicit ServiceManager(RuntimeSharedPtr runtime);
  ServiceManager(RuntimeSharedPtr runtime, SharedOverlayManager overlay_manager);

  // Set-up before the manager is shared; each replaces a value already there.
  ServiceManager& with_deployment_name(std::string name);
  ServiceManager& with_proxy_manager(ProxyManagerSharedPtr proxy);
  ServiceManager& with_dns_server(DnsServerSharedPtr dns);
  ServiceManager& with_supervisor(ContainerSupervisorSharedPtr supervisor);
  ServiceManager& with_route_registry(ServiceRegistrySharedPtr registry);
  ServiceManager& with_stream_registry(StreamRegistrySharedPtr registry);
  ServiceManager& with_job_executor(JobExecutorSharedPtr executor);
  ServiceManager& with_cron_scheduler(CronSchedulerSharedPtr scheduler);
  ServiceManager& with_init_actions(InitActionsSharedPtr actions);
  // The clock health checkers pause on (tests move it by hand).
  ServiceManager& with_clock(core::ClockPtr clock);

  // Registers a service by its kind: a "service" gets or keeps its instance
  // (a repeated registration replaces the spec and keeps the replicas), a
  // "job" goes to the job executor, a "cron" service to the cron scheduler.
  core::Task<core::Status> upsert_service(std::string name, spec::ServiceSpec spec);
  // The registered names, in no particular order.
  core::Task<std::vector<std::string>> list_services();
  // The number of replicas recorded, running or not (what scaling works
  // on); NotFound for an unknown service.
  core::Task<core::Result<std::size_t>> service_replica_count(std::string name);
  // The replicas whose container runs now (ServiceInstance::running_replicas):
  // what status, summaries and dependency conditions count. NotFound for an
  // unknown service.
  core::Task<core::Result<std::vector<ContainerId>>> running_replicas(std::string name);
  // The ids of the service's replicas; empty for an unknown service.
  core::Task<std::vector<ContainerId>> get_service_containers(std::string name);
  // Brings the service to `replicas`, refreshes its proxy backends and keeps
  // the supervisor up to date. NotFound for an unknown service; otherwise the
  // scaling's own error, after the replicas it did start have been handed to
  // the proxy and the supervisor.
  core::Task<core::Status> scale_service(std::string name, std::uint32_t replicas);

  // ReplicaRestarter: the supervisor's way to restart a stopped replica
  // (ServiceInstance::restart_replica). NotFound for an unknown service or
  // a replica no longer part of it.
  core::Task<core::Status> restart_replica(ContainerId id) override;
  // The last health verdict of each replica of the service, in replica
  // order; absent for an unknown service.
  core::Task<std::optional<std::vector<ReplicaHealthRecord>>> replica_health(std::string name);

  void register_proxy_routes(proxy::ServiceRegistry& registry, const std::string& name,
                             const spec::ServiceSpec& spec);
  void update_http_backends(const std::string& name, std::vector<core::SocketAddr> backends);
  void update_stream_backends(const spec::ServiceSpec& spec, const std::vector<core::SocketAddr>& backends);

  const RuntimeSharedPtr& runtime() const { return runtime_; }
  const std::optional<std::string>& deployment_name() const { return deployment_name_; }
  const ContainerSupervisorSharedPtr& supervisor() const { return supervisor_; }
  const ProxyManagerSharedPtr& proxy_manager() const { return proxy_manager_; }
  const DnsServerSharedPtr& dns_server() const { return dns_server_; }

  // A snapshot of one instance's replica records (for tests and status).
  core::Task<std::optional<ReplicaMap>> replicas_of(std::string name);

 private:
  ServiceInstance make_instance(const std::string& name, spec::ServiceSpec spec) const;

  RuntimeSharedPtr runtime_;
  std::shared_ptr<core::AsyncRwLock<std::map<std::string, ServiceInstance>>> services_;
  std::shared_ptr<core::AsyncSemaphore> scale_permits_;
  SharedOverlayManager overlay_manager_;
  ServiceRegistrySharedPtr route_registry_;
  StreamRegistrySharedPtr stream_registry_;
  ProxyManagerSharedPtr proxy_manager_;
  DnsServerSharedPtr dns_server_;
  std::optional<std::string> deployment_name_;
  JobExecutorSharedPtr job_executor_;
  CronSchedulerSharedPtr cron_scheduler_;
  ContainerSupervisorSharedPtr supervisor_;
  InitActionsSharedPtr init_actions_ = builtin_init_actions();
  core::ClockPtr clock_ = core::steady_clock();
};

using ServiceManagerSharedPtr = std::shared_ptr<ServiceManager>;

}  // namespace korvan::agent
