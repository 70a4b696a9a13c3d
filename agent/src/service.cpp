#include "agent/src/service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <set>

#include "agent/src/reconcile.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {

constexpr const char* kTarget = "korvan_agent::service";
// The lines of output a failed start quotes from a replica that ended.
constexpr std::size_t kStartFailureOutputLines = 5;

bool is_http_like(spec::Protocol p) {
  return p == spec::Protocol::Http || p == spec::Protocol::Https || p == spec::Protocol::Websocket;
}

// The deployment's names as an init step may write them: "db", "2.db",
// "db.service.local", "2.db.service.local", each also in the zone's full
// form ("db.service.local.shop.local", with or without the final dot).
// Other names give nothing and are left to the host's resolver.
core::Task<std::vector<IpAddr>> lookup_deployment_name(DnsServerSharedPtr dns, std::string host) {
  std::vector<IpAddr> out;
  std::string name = host;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) co_return out;
  std::string zone = dns->zone();
  while (!zone.empty() && zone.back() == '.') zone.pop_back();
  // A name inside the zone is asked for absolute; any other as relative
  // to the zone, so a name outside the deployment finds no record.
  if (!zone.empty() && name.size() > zone.size() + 1 && name.ends_with("." + zone)) name += '.';
  for (const auto& ip : co_await dns->lookup(std::move(name))) out.emplace_back(ip);
  co_return out;
}

HostLookup deployment_names(DnsServerSharedPtr dns) {
  // The lookup's coroutine owns its arguments, not the lambda's captures.
  return [dns = std::move(dns)](std::string host) { return lookup_deployment_name(dns, std::move(host)); };
}

// Takes a replica's backends out of the balancer, and its address out of its
// DNS names (the service's and its own), as soon as its container has
// stopped, whatever its exit code, so that no request or lookup lands on a
// replica that is gone; whether it comes back is the supervisor's decision (a
// restart re-creates the replica and adds its backends and names anew, at
// its new address). A wait that returns while the container still runs (or
// fails) is tried again after a pause. The task ends with the container, also
// when the replica is removed (its backends and names are then already out);
// a watch that outlives a re-creation under the same id watches the new
// container, which is harmless: only this container's address is taken out.
struct ExitWatch {
  RuntimeSharedPtr runtime;
  ContainerId id;
  std::string service;
  std::vector<core::SocketAddr> backends;
  ProxyManagerSharedPtr proxy;
  DnsServerSharedPtr dns;
  std::vector<std::string> dns_names;  // the service's and the replica's
  std::optional<boost::asio::ip::address_v4> dns_address;
};

core::Task<void> watch_exit(ExitWatch w) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    co_await w.runtime->wait_container(w.id);
    auto state = co_await w.runtime->container_state(w.id);
    const bool stopped = state.has_value() ? state->kind() == ContainerState::Kind::Exited ||
                                                 state->kind() == ContainerState::Kind::Failed
                                           : state.error().has(Errc::NotFound);
    if (stopped) break;
    pause.expires_after(std::chrono::milliseconds(250));
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  if (w.proxy && !w.backends.empty()) {
    for (const auto& b : w.backends) co_await w.proxy->remove_backend(w.service, b);
    KORVAN_INFO(kTarget, "Replica stopped, its backends left the balancer",
                {{"container", w.id.to_string()}, {"service", w.service}});
  }
  if (w.dns && w.dns_address) {
    for (const auto& name : w.dns_names) {
      auto dropped = co_await w.dns->remove_address(name, *w.dns_address);
      if (!dropped.has_value())
        KORVAN_WARN(kTarget, "failed to remove a stopped replica's address from DNS",
                    {{"hostname", name}, {"error", display(dropped.error())}});
    }
    KORVAN_INFO(kTarget, "Replica stopped, its DNS records were removed",
                {{"container", w.id.to_string()}, {"service", w.service}, {"ip", w.dns_address->to_string()}});
  }
}

// The pending verdicts of one backend and whether a task is draining them.
struct HealthUpdateQueue {
  core::Executor ex;
  std::string service;
  std::vector<core::SocketAddr> backends;  // one per HTTP-like endpoint port
  ProxyManagerSharedPtr proxy;
  std::mutex mu;
  std::deque<bool> pending;
  bool draining = false;
};

// Applies the queued verdicts one at a time, in arrival order; ends when the
// queue is empty (the next verdict starts a new drain).
core::Task<void> drain_health_updates(std::shared_ptr<HealthUpdateQueue> q) {
  for (;;) {
    bool healthy = false;
    {
      std::lock_guard lock(q->mu);
      if (q->pending.empty()) {
        q->draining = false;
        co_return;
      }
      healthy = q->pending.front();
      q->pending.pop_front();
    }
    for (const auto& backend : q->backends) co_await q->proxy->update_backend_health(q->service, backend, healthy);
  }
}

std::vector<ContainerId> sorted_ids(const ReplicaMap& map) {
  std::vector<ContainerId> ids;
  ids.reserve(map.size());
  for (const auto& [id, record] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](const ContainerId& a, const ContainerId& b) {
    return a.replica < b.replica;
  });
  return ids;
}

}  // namespace

std::uint16_t backend_port(const spec::ServiceSpec& spec) {
  for (const auto& ep : spec.endpoints)
    if (is_http_like(ep.protocol)) return ep.port;
  return kDefaultBackendPort;
}

std::vector<std::uint16_t> proxy_ports(const spec::ServiceSpec& spec) {
  std::vector<std::uint16_t> ports;
  for (const auto& ep : spec.endpoints)
    if (is_http_like(ep.protocol) && std::find(ports.begin(), ports.end(), ep.port) == ports.end())
      ports.push_back(ep.port);
  return ports;
}

std::string service_dns_name(const std::string& service) { return service + ".service.local"; }

std::string replica_dns_name(const std::string& service, std::uint32_t replica) {
  return std::to_string(replica) + "." + service + ".service.local";
}

std::vector<std::string> service_dns_names(const std::string& service) {
  return {service_dns_name(service), service};
}

std::vector<std::string> replica_dns_names(const std::string& service, std::uint32_t replica) {
  return {replica_dns_name(service, replica), std::to_string(replica) + "." + service};
}

HealthCallback health_status_callback(core::Executor ex, std::string service, core::SocketAddr backend,
                                      ProxyManagerSharedPtr proxy) {
  return health_status_callback(std::move(ex), std::move(service), std::vector<core::SocketAddr>{std::move(backend)},
                                std::move(proxy));
}

HealthCallback health_status_callback(core::Executor ex, std::string service,
                                      std::vector<core::SocketAddr> backends, ProxyManagerSharedPtr proxy) {
  auto q = std::make_shared<HealthUpdateQueue>();
  q->ex = std::move(ex);
  q->service = std::move(service);
  q->backends = std::move(backends);
  q->proxy = std::move(proxy);
  return std::make_shared<const std::function<void(ContainerId, bool)>>([q](ContainerId id, bool healthy) {
    KORVAN_INFO(kTarget, "health status changed, updating proxy backend",
                {{"container", id.to_string()},
                 {"service", q->service},
                 {"backend", q->backends.empty() ? std::string() : q->backends.front().to_string()},
                 {"healthy", healthy}});
    bool start_drain = false;
    {
      std::lock_guard lock(q->mu);
      q->pending.push_back(healthy);
      if (!q->draining) q->draining = start_drain = true;
    }
    if (start_drain) core::spawn(q->ex, drain_health_updates(q), "health-update " + q->service);
  });
}

std::string_view to_string(ReplicaHealth h) {
  switch (h) {
    case ReplicaHealth::Starting: return "starting";
    case ReplicaHealth::Healthy: return "healthy";
    case ReplicaHealth::Unhealthy: return "unhealthy";
  }
  return "unknown";
}

std::uint64_t HealthBook::started(std::uint32_t replica, ReplicaHealth initial) {
  std::lock_guard lock(mu_);
  const std::uint64_t generation = next_generation_++;
  entries_[replica] = Entry{generation, initial};
  return generation;
}

void HealthBook::report(std::uint32_t replica, std::uint64_t generation, bool healthy) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(replica);
  if (it == entries_.end() || it->second.generation != generation) return;
  it->second.health = healthy ? ReplicaHealth::Healthy : ReplicaHealth::Unhealthy;
}

void HealthBook::forget(std::uint32_t replica) {
  std::lock_guard lock(mu_);
  entries_.erase(replica);
}

std::vector<ReplicaHealthRecord> HealthBook::snapshot(const std::string& service) const {
  std::lock_guard lock(mu_);
  std::vector<ReplicaHealthRecord> out;
  out.reserve(entries_.size());
  for (const auto& [replica, entry] : entries_) out.push_back({ContainerId(service, replica), entry.health});
  return out;
}

// ---- ServiceInstance -----------------------------------------------------------

ServiceInstance::ServiceInstance(std::string service_name, spec::ServiceSpec spec, RuntimeSharedPtr runtime,
                                 SharedOverlayManager overlay_manager)
    : service_name_(std::move(service_name)),
      spec_(std::move(spec)),
      runtime_(std::move(runtime)),
      containers_(std::make_shared<core::AsyncRwLock<ReplicaMap>>()),
      overlay_manager_(std::move(overlay_manager)),
      scale_lock_(std::make_shared<core::AsyncMutex>()) {}

ServiceInstance ServiceInstance::with_proxy_manager(ProxyManagerSharedPtr proxy) && {
  proxy_manager_ = std::move(proxy);
  return std::move(*this);
}

ServiceInstance ServiceInstance::with_dns_server(DnsServerSharedPtr dns) && {
  dns_server_ = std::move(dns);
  return std::move(*this);
}

core::Task<core::AsyncMutex::Guard> ServiceInstance::lock_scaling() const {
  auto lock = scale_lock_;
  co_return co_await lock->lock();
}

core::Task<core::Status> ServiceInstance::scale_to(std::uint32_t replicas) const {
  auto guard = co_await lock_scaling();
  auto outcome = co_await scale_to_locked(replicas);
  co_return std::move(outcome.status);
}

core::Task<ServiceInstance::ScaleOutcome> ServiceInstance::scale_to_locked(std::uint32_t replicas) const {
  ScaleOutcome out;
  std::vector<ContainerId> present;
  {
    auto map = co_await containers_->read();
    present = sorted_ids(*map);
  }
  const std::size_t count = present.size();
  if (replicas == count) co_return out;

  if (replicas > count) {
    auto pulled = co_await runtime_->pull_image_with_policy(spec_.image.name, spec_.image.pull_policy);
    if (!pulled.has_value()) {
      // A back-end's own pull failure already names the image: pass it on
      // rather than saying "Failed to pull image" twice.
      if (pulled.error().code() == make_error_code(Errc::PullFailed))
        out.status = std::move(pulled).error();
      else
        out.status = agent_error::pull_failed(spec_.image.name, display(pulled.error()));
      co_return out;
    }
    // The lowest free numbers: after a gap a new replica fills it instead of
    // landing on (and overwriting) a surviving replica's number.
    std::set<std::uint32_t> used;
    for (const auto& id : present) used.insert(id.replica);
    std::vector<std::uint32_t> numbers;
    for (std::uint32_t candidate = 1; numbers.size() < replicas - count; ++candidate)
      if (!used.contains(candidate)) numbers.push_back(candidate);
    for (std::uint32_t r : numbers) {
      auto started = co_await start_replica(r);
      if (!started.has_value()) {
        out.status = std::move(started);
        co_return out;
      }
      out.started.push_back(replica_id(r));
    }
    co_return out;
  }

  out.removed.assign(present.begin() + replicas, present.end());
  out.status = co_await remove_replicas(out.removed);
  co_return out;
}

core::Task<core::Status> ServiceInstance::start_replica(std::uint32_t replica, bool run_init) const {
  const ContainerId id = replica_id(replica);
  const std::string id_text = id.to_string();
  auto ex = co_await asio::this_coro::executor;

  // The replica's resolver points at the deployment's DNS server on the
  // global overlay, which the replica reaches once attached.
  if (overlay_manager_ && dns_server_) {
    auto overlay = co_await overlay_manager_->read();
    if (auto nameserver = (*overlay)->global_address())
      runtime_->set_replica_network(id, ReplicaNetwork{IpAddr(*nameserver), (*overlay)->deployment_name() + ".local"});
  }

  auto created = co_await runtime_->create_container(id, spec_);
  if (!created.has_value()) co_return agent_error::create_failed(id_text, display(created.error()));

  InitRunner runner;
  runner.container_id = id;
  // A restart re-creates the container of a replica whose init steps ran at
  // its first start; they are not run again.
  if (run_init) runner.steps = spec_.init.steps;
  runner.error_policy = spec_.errors;
  runner.actions = init_actions_;
  // Steps run on the host: the deployment's service names resolve through
  // its DNS records to replica addresses the host reaches on the overlay.
  if (dns_server_) runner.lookup = deployment_names(dns_server_);
  auto init = co_await init_runner_entry(runner);
  if (!init.has_value()) {
    co_await discard_container(id);
    co_return std::move(init).error();
  }

  auto started = co_await runtime_->start_container(id);
  if (!started.has_value()) {
    auto ended = co_await ended_during_start(id);
    co_await discard_container(id);
    co_return agent_error::start_failed(id_text, ended ? *ended : display(started.error()));
  }

  std::optional<IpAddr> address;
  std::optional<IpAddr> dns_address;
  if (overlay_manager_) {
    auto pid = co_await runtime_->get_container_pid(id);
    if (pid.has_value() && pid->has_value()) {
      // Held across the attachment and the DNS names, so the overlay is not
      // torn down under a replica being put on it.
      auto overlay = co_await overlay_manager_->read();
      auto attached = co_await (*overlay)->attach_service_container(**pid, service_name_);
      if (attached.has_value()) {
        const auto ip = *attached;
        KORVAN_INFO(kTarget, "attached container to overlay network",
                    {{"container", id_text}, {"overlay_ip", ip.to_string()}});
        address = IpAddr(ip);
        if (dns_server_) {
          // Named, not temporaries: a range-for temporary does not survive a
          // suspension under this compiler.
          const auto service_names = service_dns_names(service_name_);
          const auto replica_names = replica_dns_names(service_name_, replica);
          for (const auto& service_name : service_names) {
            auto added = co_await dns_server_->add_record(service_name, ip);
            if (added.has_value()) {
              dns_address = IpAddr(ip);
              KORVAN_DEBUG(kTarget, "registered DNS for service", {{"hostname", service_name}, {"ip", ip.to_string()}});
            } else {
              KORVAN_WARN(kTarget, "failed to register DNS for service",
                          {{"hostname", service_name}, {"error", display(added.error())}});
            }
          }
          for (const auto& replica_name : replica_names) {
            auto added_replica = co_await dns_server_->add_record(replica_name, ip);
            if (added_replica.has_value())
              KORVAN_DEBUG(kTarget, "registered DNS for replica", {{"hostname", replica_name}, {"ip", ip.to_string()}});
            else
              KORVAN_WARN(kTarget, "failed to register replica DNS",
                          {{"hostname", replica_name}, {"error", display(added_replica.error())}});
          }
        }
      } else if ((*overlay)->service_interface(service_name_)) {
        // The service has its overlay: a replica that cannot be put on it
        // would run without network, out of DNS and the proxy. Its start
        // failed, and is retried like any other. A process that has ended
        // already is what failed, not the network: its end is the reason.
        auto ended = co_await ended_during_start(id);
        co_await discard_container(id);
        co_return agent_error::start_failed(
            id_text, ended ? *ended : "Failed to attach to the overlay network: " + display(attached.error()));
      } else {
        KORVAN_WARN(kTarget, "failed to attach container to overlay network",
                    {{"container", id_text}, {"error", display(attached.error())}});
      }
    } else {
      // No process to put on the network: one that ended this early is a
      // start that failed, with its end as the reason; running on without
      // it would record a replica that is not there.
      if (auto ended = co_await ended_during_start(id)) {
        co_await discard_container(id);
        co_return agent_error::start_failed(id_text, *ended);
      }
      KORVAN_DEBUG(kTarget, "skipping overlay attachment - no PID available", {{"container", id_text}});
    }
  }

  if (!address) {
    auto ip = co_await runtime_->get_container_ip(id);
    if (!ip.has_value()) {
      KORVAN_WARN(kTarget, "failed to get container IP from runtime",
                  {{"container", id_text}, {"error", display(ip.error())}});
    } else if (ip->has_value()) {
      address = **ip;
      KORVAN_INFO(kTarget, "using runtime container IP for proxy (overlay unavailable)",
                  {{"container", id_text}, {"ip", address->to_string()}});
    } else {
      KORVAN_WARN(kTarget, "no container IP available from runtime, proxy routing will be unavailable",
                  {{"container", id_text}});
    }
  }

  std::optional<core::SocketAddr> backend;
  HealthCallback proxy_callback;
  ExitWatch watch;
  // One backend per HTTP-like endpoint port (none without such endpoints);
  // the record keeps the first, its address standing for all of them.
  if (const auto ports = proxy_ports(spec_); proxy_manager_ && address && !ports.empty()) {
    std::vector<core::SocketAddr> backends;
    for (const auto port : ports) {
      backends.emplace_back(*address, port);
      co_await proxy_manager_->add_backend(service_name_, backends.back());
    }
    backend = backends.front();
    watch.backends = backends;
    proxy_callback = health_status_callback(ex, service_name_, std::move(backends), proxy_manager_);
  }
  if (!watch.backends.empty() || dns_address) {
    watch.runtime = runtime_;
    watch.id = id;
    watch.service = service_name_;
    watch.proxy = proxy_manager_;
    if (dns_address && dns_address->is_v4()) {
      watch.dns = dns_server_;
      watch.dns_address = dns_address->to_v4();
      watch.dns_names = service_dns_names(service_name_);
      for (auto& name : replica_dns_names(service_name_, replica)) watch.dns_names.push_back(std::move(name));
    }
    core::spawn(ex, watch_exit(std::move(watch)), "exit watch " + id_text);
  }
  // Every verdict is recorded for readers of the service's health, then
  // handed to the proxy when the replica is one of its backends. A service
  // without a health section gets no checker: its replicas are healthy
  // while they run.
  const bool probed = HealthChecker::has_probe(spec_.health);
  const std::uint64_t health_generation =
      health_->started(replica, probed ? ReplicaHealth::Starting : ReplicaHealth::Healthy);
  std::optional<core::TaskHandle> monitor;
  if (probed) {
    auto callback = std::make_shared<const std::function<void(ContainerId, bool)>>(
        [book = health_, replica, health_generation, proxy_callback](ContainerId cid, bool healthy) {
          book->report(replica, health_generation, healthy);
          if (proxy_callback) (*proxy_callback)(std::move(cid), healthy);
        });
    monitor = HealthChecker(id, spec_.health.check, address, spec_.health.interval.value_or(kDefaultHealthInterval),
                            spec_.health.retries)
                  .with_timing(spec_.health.start_grace, spec_.health.timeout)
                  .with_runtime(runtime_)
                  .with_clock(clock_)
                  .with_callback(std::move(callback))
                  .start(ex);
  }

  Container record;
  record.id = id;
  record.state = ContainerState::running();
  record.health_monitor = std::move(monitor);
  record.overlay_ip = address;
  record.proxy_backend = backend;
  record.dns_address = dns_address;
  {
    auto map = co_await containers_->write();
    (*map)[id] = std::move(record);
  }
  co_return core::ok();
}

core::Task<std::optional<std::string>> ServiceInstance::ended_during_start(ContainerId id) const {
  auto end = co_await runtime_->container_end(id);
  if (!end) co_return std::nullopt;
  std::string text = "the replica ended before its start was complete: " + end->describe();
  auto logs = co_await runtime_->get_logs(id);
  if (logs && !logs->empty()) {
    const std::size_t first = logs->size() > kStartFailureOutputLines ? logs->size() - kStartFailureOutputLines : 0;
    text += "; its last output:";
    for (std::size_t i = first; i < logs->size(); ++i) text += "\n  " + (*logs)[i];
  } else {
    text += "; it wrote no output";
  }
  co_return text;
}

core::Task<void> ServiceInstance::discard_container(ContainerId id) const {
  // A replica whose start failed is not recorded; leaving its container
  // behind would leave it running with nobody tracking it.
  auto ended = co_await stop_and_remove_container(*runtime_, id, kReplicaStopTimeout);
  if (!ended.has_value())
    KORVAN_WARN(kTarget, "failed to remove container of a failed replica start",
                {{"container", id.to_string()}, {"error", display(ended.error())}});
}

core::Task<core::Status> ServiceInstance::remove_replica(ContainerId id, bool for_good) const {
  std::vector<ContainerId> ids{std::move(id)};
  co_return co_await remove_replicas(std::move(ids), for_good);
}

core::Task<core::Status> ServiceInstance::remove_replicas(std::vector<ContainerId> ids, bool for_good) const {
  // Each replica leaves the map, its probes, the balancer and the names, in
  // order; then all their containers stop within one stop period together,
  // and are removed in order.
  std::vector<std::pair<ContainerId, Container>> taken;
  for (const auto& id : ids) {
    std::optional<Container> record;
    {
      auto map = co_await containers_->write();
      auto it = map->find(id);
      if (it == map->end()) continue;
      record = std::move(it->second);
      map->erase(it);
    }
    co_await withdraw_replica(id, *record);
    taken.emplace_back(id, std::move(*record));
  }
  if (taken.empty()) co_return core::ok();

  std::vector<ContainerId> stopping;
  for (const auto& entry : taken) stopping.push_back(entry.first);
  // A replica whose re-creation failed has no container: the stop finds it
  // gone, which counts as stopped, and the removal clears any leftover.
  auto ended = co_await stop_and_remove_containers(*runtime_, std::move(stopping), kReplicaStopTimeout);
  core::Status first = core::ok();
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const ContainerId& id = taken[i].first;
    Container& record = taken[i].second;
    if (!ended[i].has_value()) {
      // The container may still exist: keep it on the record (without the
      // backend, names and probes already taken back) so a later scale or
      // the teardown tries again instead of leaving it untracked. It keeps
      // its overlay addresses until it is really gone.
      record.health_monitor.reset();
      record.proxy_backend.reset();
      record.dns_address.reset();
      {
        auto map = co_await containers_->write();
        map->emplace(id, std::move(record));
      }
      if (first.has_value()) first = std::move(ended[i]);
      continue;
    }
    // The overlay attachment (host end, routes, addresses) goes once the
    // container is gone.
    if (overlay_manager_ && record.overlay_ip && record.overlay_ip->is_v4()) {
      auto overlay = co_await overlay_manager_->read();
      co_await (*overlay)->detach_service_container(service_name_, record.overlay_ip->to_v4());
    }
    if (!for_good) continue;
    // The replica's data outlives every re-creation, not its leaving. One
    // that cannot be removed stays on the deployment's record for the
    // teardown or `down` to try again.
    auto dropped = co_await runtime_->remove_replica_data(id);
    if (!dropped.has_value()) {
      KORVAN_WARN(kTarget, "failed to remove the data of a removed replica",
                  {{"container", id.to_string()}, {"error", display(dropped.error())}});
      if (first.has_value()) first = std::move(dropped);
    }
  }
  co_return first;
}

core::Task<void> ServiceInstance::withdraw_replica(const ContainerId& id, const Container& record) const {
  if (record.health_monitor) record.health_monitor->abort();
  health_->forget(id.replica);
  // Out of the balancer before the container stops: requests already
  // forwarded finish, no new one reaches a stopping replica.
  if (proxy_manager_ && record.proxy_backend)
    for (const auto port : proxy_ports(spec_))
      co_await proxy_manager_->remove_backend(service_name_, core::SocketAddr(record.proxy_backend->ip, port));
  if (dns_server_) {
    const auto replica_names = replica_dns_names(service_name_, id.replica);
    for (const auto& replica_name : replica_names) {
      auto removed = co_await dns_server_->remove_record(replica_name);
      if (removed.has_value())
        KORVAN_DEBUG(kTarget, "removed replica DNS record", {{"hostname", replica_name}});
      else
        KORVAN_WARN(kTarget, "failed to remove replica DNS record",
                    {{"hostname", replica_name}, {"error", display(removed.error())}});
    }
    if (record.dns_address && record.dns_address->is_v4()) {
      // Only this replica's address leaves the shared service names.
      const auto service_names = service_dns_names(service_name_);
      for (const auto& service_name : service_names) {
        auto dropped = co_await dns_server_->remove_address(service_name, record.dns_address->to_v4());
        if (!dropped.has_value())
          KORVAN_WARN(kTarget, "failed to remove replica address from service DNS",
                      {{"hostname", service_name}, {"error", display(dropped.error())}});
      }
    }
  }
}

core::Task<core::Status> ServiceInstance::restart_replica(ContainerId id) const {
  auto scaling = co_await lock_scaling();
  {
    // Looked up under the scale lock: a scale-down that removed the replica
    // while the restart waited has the last word.
    auto map = co_await containers_->read();
    if (!map->contains(id))
      co_return agent_error::not_found(id.to_string(), "replica is no longer part of its service");
  }
  // The old container goes with everything its start registered (backend,
  // DNS records, overlay attachment). Its container may already be gone or
  // refuse to stop: neither keeps the replica from being created anew.
  auto removed = co_await remove_replica(id, /*for_good=*/false);
  if (!removed.has_value()) {
    KORVAN_WARN(kTarget, "failed to remove stopped replica before its restart",
                {{"container", id.to_string()}, {"error", display(removed.error())}});
    (void)co_await runtime_->remove_container(id);
  }
  auto started = co_await start_replica(id.replica, /*run_init=*/false);
  if (!started.has_value()) {
    // Still a replica of the service, without a container: the supervisor
    // finds it missing and tries again; a scale-down removes it as usual.
    Container placeholder;
    placeholder.id = id;
    placeholder.state = ContainerState::failed(display(started.error()));
    health_->started(id.replica, ReplicaHealth::Unhealthy);
    auto map = co_await containers_->write();
    map->emplace(id, std::move(placeholder));
    co_return started;
  }
  KORVAN_INFO(kTarget, "replica re-created", {{"container", id.to_string()}});
  co_return core::ok();
}

std::vector<ReplicaHealthRecord> ServiceInstance::replica_health() const { return health_->snapshot(service_name_); }

core::Task<std::size_t> ServiceInstance::replica_count() const {
  auto map = co_await containers_->read();
  co_return map->size();
}

core::Task<std::vector<ContainerId>> ServiceInstance::running_replicas() const {
  std::vector<ContainerId> candidates;
  {
    auto map = co_await containers_->read();
    for (const auto& id : sorted_ids(*map))
      if (!map->at(id).state.is_stopped()) candidates.push_back(id);
  }
  // Asked without the map's guard: the runtime may take a while, and a
  // replica removed meanwhile simply reports no running container.
  std::vector<ContainerId> running;
  for (const auto& id : candidates) {
    auto state = co_await runtime_->container_state(id);
    if (state.has_value() && state->kind() == ContainerState::Kind::Running) running.push_back(id);
  }
  co_return running;
}

core::Task<std::vector<ContainerId>> ServiceInstance::container_ids() const {
  auto map = co_await containers_->read();
  co_return sorted_ids(*map);
}

core::Task<ReplicaMap> ServiceInstance::replicas() const {
  auto map = co_await containers_->read();
  co_return *map;
}

core::Task<std::pair<std::vector<core::SocketAddr>, std::size_t>> ServiceInstance::backend_addresses(
    std::uint16_t port) const {
  auto map = co_await containers_->read();
  std::vector<core::SocketAddr> list;
  for (const auto& id : sorted_ids(*map)) {
    const auto& record = map->at(id);
    if (record.overlay_ip) list.emplace_back(*record.overlay_ip, port);
  }
  co_return std::make_pair(std::move(list), map->size());
}

// ---- ServiceManager -------------------------------------------------------------

ServiceManager::ServiceManager(RuntimeSharedPtr runtime) : ServiceManager(std::move(runtime), nullptr) {}

ServiceManager::ServiceManager(RuntimeSharedPtr runtime, SharedOverlayManager overlay_manager)
    : runtime_(std::move(runtime)),
      services_(std::make_shared<core::AsyncRwLock<std::map<std::string, ServiceInstance>>>()),
      scale_permits_(std::make_shared<core::AsyncSemaphore>(kScalePermits)),
      overlay_manager_(std::move(overlay_manager)) {}

ServiceManager& ServiceManager::with_deployment_name(std::string name) {
  deployment_name_ = std::move(name);
  return *this;
}
ServiceManager& ServiceManager::with_proxy_manager(ProxyManagerSharedPtr proxy) {
  proxy_manager_ = std::move(proxy);
  return *this;
}
ServiceManager& ServiceManager::with_dns_server(DnsServerSharedPtr dns) {
  dns_server_ = std::move(dns);
  return *this;
}
ServiceManager& ServiceManager::with_supervisor(ContainerSupervisorSharedPtr supervisor) {
  supervisor_ = std::move(supervisor);
  return *this;
}
ServiceManager& ServiceManager::with_route_registry(ServiceRegistrySharedPtr registry) {
  route_registry_ = std::move(registry);
  return *this;
}
ServiceManager& ServiceManager::with_stream_registry(StreamRegistrySharedPtr registry) {
  stream_registry_ = std::move(registry);
  return *this;
}
ServiceManager& ServiceManager::with_job_executor(JobExecutorSharedPtr executor) {
  job_executor_ = std::move(executor);
  return *this;
}
ServiceManager& ServiceManager::with_cron_scheduler(CronSchedulerSharedPtr scheduler) {
  cron_scheduler_ = std::move(scheduler);
  return *this;
}
ServiceManager& ServiceManager::with_clock(core::ClockPtr clock) {
  clock_ = std::move(clock);
  return *this;
}
ServiceManager& ServiceManager::with_init_actions(InitActionsSharedPtr actions) {
  init_actions_ = std::move(actions);
  return *this;
}

ServiceInstance ServiceManager::make_instance(const std::string& name, spec::ServiceSpec spec) const {
  ServiceInstance instance(name, std::move(spec), runtime_, overlay_manager_);
  if (proxy_manager_) instance = std::move(instance).with_proxy_manager(proxy_manager_);
  if (dns_server_) instance = std::move(instance).with_dns_server(dns_server_);
  instance.set_init_actions(init_actions_);
  instance.set_clock(clock_);
  if (deployment_name_) instance.set_deployment(*deployment_name_);
  return instance;
}

core::Task<core::Status> ServiceManager::upsert_service(std::string name, spec::ServiceSpec spec) {
  switch (spec.rtype) {
    case spec::ResourceType::Service: break;
    case spec::ResourceType::Job: {
      if (job_executor_) {
        co_await job_executor_->register_job(name, std::move(spec));
        KORVAN_INFO(kTarget, "Registered job spec", {{"job", name}});
        co_return core::ok();
      }
      KORVAN_WARN(kTarget, "Job executor not configured, storing as service for reference", {{"job", name}});
      break;  // kept like a service: updated in place, replicas kept
    }
    case spec::ResourceType::Cron: {
      if (!cron_scheduler_)
        co_return agent_error::configuration("Cron scheduler not configured for cron job '" + name + "'");
      if (!spec.schedule) co_return agent_error::invalid_spec("Cron job missing schedule field");
      auto schedule = CronSchedule::parse(*spec.schedule);
      if (!schedule.has_value())
        co_return agent_error::invalid_spec("Invalid cron schedule '" + *spec.schedule +
                                            "': " + display(schedule.error()));
      co_await cron_scheduler_->register_job(name, std::move(spec), std::move(*schedule));
      KORVAN_INFO(kTarget, "Registered cron job with scheduler", {{"cron", name}});
      co_return core::ok();
    }
  }

  if (route_registry_ && spec.rtype == spec::ResourceType::Service)
    register_proxy_routes(*route_registry_, name, spec);

  auto services = co_await services_->write();
  if (auto it = services->find(name); it != services->end()) {
    it->second.set_spec(std::move(spec));
    if (dns_server_) it->second.set_dns_server(dns_server_);
  } else {
    services->emplace(name, make_instance(name, std::move(spec)));
  }
  co_return core::ok();
}

core::Task<std::vector<std::string>> ServiceManager::list_services() {
  auto services = co_await services_->read();
  std::vector<std::string> names;
  names.reserve(services->size());
  for (const auto& [name, instance] : *services) names.push_back(name);
  co_return names;
}

core::Task<core::Result<std::size_t>> ServiceManager::service_replica_count(std::string name) {
  auto services = co_await services_->read();
  auto it = services->find(name);
  if (it == services->end()) co_return agent_error::not_found(name, "service not found");
  co_return co_await it->second.replica_count();
}

core::Task<core::Result<std::vector<ContainerId>>> ServiceManager::running_replicas(std::string name) {
  std::optional<ServiceInstance> found;
  {
    auto services = co_await services_->read();
    auto it = services->find(name);
    if (it == services->end()) co_return agent_error::not_found(name, "service not found");
    found.emplace(it->second);
  }
  co_return co_await found->running_replicas();
}

core::Task<std::vector<ContainerId>> ServiceManager::get_service_containers(std::string name) {
  auto services = co_await services_->read();
  auto it = services->find(name);
  if (it == services->end()) co_return std::vector<ContainerId>{};
  co_return co_await it->second.container_ids();
}

core::Task<std::optional<ReplicaMap>> ServiceManager::replicas_of(std::string name) {
  auto services = co_await services_->read();
  auto it = services->find(name);
  if (it == services->end()) co_return std::nullopt;
  co_return co_await it->second.replicas();
}

core::Task<core::Status> ServiceManager::restart_replica(ContainerId id) {
  // Like a scale: a copy of the instance, so the `services` guard is not
  // held while the replica is re-created.
  std::optional<ServiceInstance> found;
  {
    auto services = co_await services_->read();
    auto it = services->find(id.service);
    if (it == services->end()) co_return agent_error::not_found(id.to_string(), "service not found");
    found.emplace(it->second);
  }
  const ServiceInstance& instance = *found;
  auto restarted = co_await instance.restart_replica(std::move(id));
  // The re-created replica may have a new address: the routes follow.
  auto [list, count] = co_await instance.backend_addresses(backend_port(instance.spec()));
  if (route_registry_) update_http_backends(instance.service_name(), list);
  if (stream_registry_) update_stream_backends(instance.spec(), list);
  co_return restarted;
}

core::Task<std::optional<std::vector<ReplicaHealthRecord>>> ServiceManager::replica_health(std::string name) {
  auto services = co_await services_->read();
  auto it = services->find(name);
  if (it == services->end()) co_return std::nullopt;
  co_return it->second.replica_health();
}

core::Task<core::Status> ServiceManager::scale_service(std::string name, std::uint32_t replicas) {
  // A closed semaphore lets the operation carry on without a permit.
  auto permit = co_await scale_permits_->acquire();
  // A copy of the instance shares its replica map and scale lock; the
  // `services` guard is let go at once, so registrations, status queries and
  // other services' scaling never wait for this one's containers.
  std::optional<ServiceInstance> found;
  {
    auto services = co_await services_->read();
    auto it = services->find(name);
    if (it == services->end()) co_return agent_error::not_found(name, "service not found");
    found.emplace(it->second);
  }
  const ServiceInstance& instance = *found;

  auto scaling = co_await instance.lock_scaling();
  auto outcome = co_await instance.scale_to_locked(replicas);
  const bool changed = !outcome.started.empty() || !outcome.removed.empty();
  // A failed scaling that changed nothing leaves backends and supervisor as
  // they were; one that started or removed replicas before failing still
  // hands those to the proxy and the supervisor.
  if (outcome.status.has_value() || changed) {
    auto [list, count] = co_await instance.backend_addresses(backend_port(instance.spec()));
    if (list.empty() && count > 0)
      KORVAN_WARN(kTarget, "no overlay IPs available for backends - containers may not be reachable via proxy",
                  {{"service", instance.service_name()}, {"container_count", count}});
    if (route_registry_) update_http_backends(name, list);
    if (stream_registry_) update_stream_backends(instance.spec(), list);
    if (supervisor_) {
      const auto panic = instance.spec().errors.on_panic.action;
      for (const auto& id : outcome.started) co_await supervisor_->register_container(id, name, panic);
      for (const auto& id : outcome.removed) co_await supervisor_->unregister(id);
    }
  }
  co_return std::move(outcome.status);
}

void ServiceManager::register_proxy_routes(proxy::ServiceRegistry& registry, const std::string& name,
                                           const spec::ServiceSpec& spec) {
  const std::string label = deployment_name_.value_or("default");
  const std::string service_host = name + "." + label;
  for (const auto& ep : spec.endpoints) {
    switch (ep.protocol) {
      case spec::Protocol::Http:
      case spec::Protocol::Websocket:
      case spec::Protocol::Https: {
        const bool tls = ep.protocol == spec::Protocol::Https;
        const std::string endpoint_host = ep.name + "." + name + "." + label;
        proxy::ServiceEntry entry{name, {}, ep.name + "." + name + ".service", tls};
        registry.add_route(endpoint_host, ep.path, entry);
        const bool alias = ep.name == "web" || ep.name == "main" || ep.name == (tls ? "https" : "http");
        if (alias) registry.add_route(service_host, ep.path, entry);
        KORVAN_DEBUG(kTarget, tls ? "Registered HTTPS proxy route" : "Registered HTTP proxy route",
                     {{"service", name},
                      {"endpoint", ep.name},
                      {"host", endpoint_host},
                      {"path", ep.path ? "Some(\"" + *ep.path + "\")" : std::string("None")}});
        break;
      }
      case spec::Protocol::Tcp:
      case spec::Protocol::Udp: {
        const bool tcp = ep.protocol == spec::Protocol::Tcp;
        if (stream_registry_) {
          proxy::StreamService stream;
          stream.service = name;
          if (tcp)
            stream_registry_->register_tcp(ep.port, std::move(stream));
          else
            stream_registry_->register_udp(ep.port, std::move(stream));
          KORVAN_DEBUG(kTarget, tcp ? "Registered TCP stream route" : "Registered UDP stream route",
                       {{"service", name}, {"endpoint", ep.name}, {"port", ep.port}});
        } else {
          KORVAN_WARN(kTarget,
                      tcp ? "TCP endpoint defined but StreamRegistry not configured - skipping"
                          : "UDP endpoint defined but StreamRegistry not configured - skipping",
                      {{"service", name}, {"endpoint", ep.name}, {"port", ep.port}});
        }
        break;
      }
    }
  }
}

void ServiceManager::update_http_backends(const std::string& name, std::vector<core::SocketAddr> backends) {
  if (!route_registry_) return;
  route_registry_->update_backends(name, backends);
  KORVAN_DEBUG(kTarget, "Updated HTTP proxy backends", {{"service", name}});
}

void ServiceManager::update_stream_backends(const spec::ServiceSpec& spec,
                                            const std::vector<core::SocketAddr>& backends) {
  if (!stream_registry_ || spec.endpoints.empty()) return;
  for (const auto& ep : spec.endpoints) {
    if (ep.protocol != spec::Protocol::Tcp && ep.protocol != spec::Protocol::Udp) continue;
    std::vector<core::SocketAddr> list;
    list.reserve(backends.size());
    for (const auto& b : backends) list.emplace_back(b.ip, ep.port);
    if (ep.protocol == spec::Protocol::Tcp) {
      stream_registry_->update_tcp_backends(ep.port, std::move(list));
      KORVAN_DEBUG(kTarget, "Updated TCP stream backends",
                   {{"endpoint", ep.name}, {"port", ep.port}, {"backend_count", backends.size()}});
    } else {
      stream_registry_->update_udp_backends(ep.port, std::move(list));
      KORVAN_DEBUG(kTarget, "Updated UDP stream backends",
                   {{"endpoint", ep.name}, {"port", ep.port}, {"backend_count", backends.size()}});
    }
  }
}

}  // namespace korvan::agent
