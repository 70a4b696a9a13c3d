#include "bin/runtime/src/commands/deploy/stop.hpp"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/src/create_runtime.hpp"
#include "agent/src/deployment_owner.hpp"
#include "agent/src/deployment_record.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/src/reconcile.hpp"
#include "agent/src/replica_cgroups.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "agent/src/service.hpp"
#include "agent/src/storage_manager.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "core/src/process.hpp"
#include "core/src/state_dir.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/clock.hpp"
#include "core/src/file_read.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"
#include "overlay/src/netlink.hpp"
#include "overlay/src/packet_filter.hpp"
#include "overlay/src/wireguard.hpp"

namespace korvan::cli {

namespace {

constexpr const char* kTarget = "korvan_runtime::commands::lifecycle";

// Whether the deployment's record lists anything made in this boot.
bool lists_this_boot(const agent::DeploymentRecord* record) {
  if (!record) return false;
  const auto entries = record->entries();
  return std::any_of(entries.begin(), entries.end(), [](const core::CreatedThing& e) { return core::made_this_boot(e); });
}

// The interfaces of the deployment its record lists from this boot.
std::vector<std::string> recorded_interfaces(const agent::DeploymentRecord* record) {
  std::vector<std::string> out;
  if (!record) return out;
  for (const auto& e : record->entries())
    if (e.kind == core::CreatedThing::Kind::Interface && core::made_this_boot(e)) out.push_back(e.name);
  return out;
}

// Where the deployment's interfaces are looked for: the names its record
// lists; by the deployment's names only when the record cannot say (damaged,
// or gone with the state dir) and the deployment is of this boot.
struct NetworkSearch {
  std::vector<std::string> interfaces;
  std::filesystem::path wireguard_config_dir;  // set when found by name
};

NetworkSearch network_search(const std::string& deployment, const std::set<std::string>& services,
                             const agent::DeploymentRecord* record, bool record_says, bool by_name,
                             const StopPlace& place) {
  NetworkSearch search;
  if (record_says) {
    search.interfaces = recorded_interfaces(record);
    return search;
  }
  if (!by_name) return search;
  search.interfaces = agent::OverlayManager::interfaces_by_name(
      deployment, place.state_dir, std::vector<std::string>(services.begin(), services.end()), place.run_dir);
  search.wireguard_config_dir = "/etc/wireguard";
  return search;
}

// The deployment's network, after the containers are gone so nothing is
// left attached to it: the interfaces `search` names, its packet filter set
// and its address holdings. A replica's host veth end goes with its network
// namespace.
core::Task<core::Result<agent::OverlayManager::ClearedNetwork>> remove_deployment_network(
    const std::string& deployment, NetworkSearch search, const StopPlace& place) {
  co_return co_await agent::OverlayManager::clear_deployment_network(
      deployment, place.state_dir, std::move(search.interfaces), place.run_dir, search.wireguard_config_dir);
}

overlay::AddressPool address_pool(const StopPlace& place) {
  return place.run_dir.empty() ? overlay::AddressPool() : overlay::AddressPool(place.run_dir);
}

// The overlay addresses the deployment holds, as text; nothing when the
// table cannot be read.
std::set<std::string> held_addresses(const std::string& deployment, const StopPlace& place) {
  std::set<std::string> out;
  auto held = address_pool(place).held_by(overlay::AddressHolder::of(deployment, place.state_dir));
  if (held)
    for (const auto& a : *held) out.insert(a.to_string());
  return out;
}

// Whether anything of the deployment's network is still on the host: an
// address it holds, or (found by name, for a deployment of this boot) its
// global interface.
bool network_left(const std::string& deployment, const StopPlace& place, bool by_name) {
  auto held = address_pool(place).held_by(overlay::AddressHolder::of(deployment, place.state_dir));
  if (held && !held->empty()) return true;
  return by_name && overlay::interface_exists(agent::OverlayManager::global_interface_name(deployment));
}

core::Task<void> pause(core::Duration d) { co_await core::steady_clock()->sleep(d); }

// The mount sources a container's bundle names; nothing when its
// config.json cannot be read (a back-end without bundles, say).
std::optional<std::vector<std::string>> bundle_mount_sources(const std::filesystem::path& state_dir,
                                                              const agent::ContainerId& id) {
  auto text = core::read_file(state_dir / "bundles" / id.name() / "config.json", 16u << 20);
  if (!text) return std::nullopt;
  auto config = core::json_parse(*text);
  if (!config) return std::nullopt;
  std::vector<std::string> sources;
  if (const auto* mounts = config->find("mounts"); mounts && mounts->kind() == core::JsonValue::Kind::Array)
    for (const auto& m : mounts->as_array())
      if (const auto* source = m.find("source"); source && source->kind() == core::JsonValue::Kind::String)
        sources.push_back(source->as_string());
  return sources;
}

// After one service of a deployment whose owner has ended was stopped: the
// S3 mounts of the deployment's record that no container left uses are
// unmounted and struck out. A mount is shared by every service that names the
// same bucket, so it stays while any other container's bundle names it, or
// while a container's bundle cannot be read.
core::Task<core::Status> release_unused_mounts(agent::Runtime& runtime, const std::string& deployment,
                                               const std::filesystem::path& state_dir) {
  auto opened = agent::DeploymentRecord::open(state_dir, deployment);
  if (!opened) co_return std::move(opened).error();
  std::vector<core::CreatedThing> mounts;
  for (auto& thing : (*opened)->entries())
    if (thing.kind == core::CreatedThing::Kind::Mount) mounts.push_back(std::move(thing));
  if (mounts.empty()) co_return core::ok();
  auto listed = co_await runtime.list_containers(deployment);
  if (!listed) co_return std::move(listed).error();
  std::vector<std::string> in_use;
  for (const auto& id : *listed) {
    auto sources = bundle_mount_sources(state_dir, id);
    if (!sources) co_return core::ok();
    in_use.insert(in_use.end(), sources->begin(), sources->end());
  }
  core::Status status;
  for (const auto& thing : mounts) {
    const bool used = std::any_of(in_use.begin(), in_use.end(), [&](const std::string& source) {
      return source == thing.name || source.starts_with(thing.name + "/");
    });
    if (used) continue;
    std::function<core::Status()> job = [thing] { return agent::unmount_s3(thing.name); };
    auto unmounted = co_await core::run_blocking(std::move(job));
    if (!unmounted) {
      if (status) status = std::move(unmounted).error();
      continue;
    }
    KORVAN_INFO(kTarget, "Unmounted an S3 volume no container uses any more", {{"mount", thing.name}});
    (*opened)->removed(thing);
  }
  co_return status;
}

// Asks the owner to tear down (SIGTERM) and waits up to `wait` for it to
// end; an owner that outlasts it is killed, and what it leaves is removed by
// the caller.
core::Task<core::Status> stop_owner(const agent::OwnerRecord& owner, const std::string& deployment,
                                    core::Duration wait, std::ostream& out) {
  out << "Deployment '" << deployment << "' is running in process " << owner.pid << "; asking it to stop..."
      << std::endl;
  KORVAN_INFO(kTarget, "Asking the deployment's owner to stop", {{"deployment", deployment}, {"pid", owner.pid}});
  if (::kill(owner.pid, SIGTERM) != 0 && errno != ESRCH)
    co_return core::Error::from_errno(errno, "Failed to signal process " + std::to_string(owner.pid));
  const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), wait);
  while (owner.is_running() && std::chrono::steady_clock::now() < deadline)
    co_await pause(core::Duration::from_millis(200));
  if (!owner.is_running()) co_return core::ok();

  KORVAN_WARN(kTarget, "The deployment's owner did not stop in time; killing it",
              {{"deployment", deployment}, {"pid", owner.pid}});
  out << "Process " << owner.pid << " did not stop in time; killing it." << std::endl;
  if (::kill(owner.pid, SIGKILL) != 0 && errno != ESRCH)
    co_return core::Error::from_errno(errno, "Failed to kill process " + std::to_string(owner.pid));
  const auto kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (owner.is_running() && std::chrono::steady_clock::now() < kill_deadline)
    co_await pause(core::Duration::from_millis(100));
  if (owner.is_running()) co_return core::Error::make("Process " + std::to_string(owner.pid) + " did not end");
  co_return core::ok();
}

// Replicas of the deployment (of `service` only, when given) whose cgroups
// are on the host though the back-end no longer lists them: the OCI
// runtime's state directory was removed under them. Only the in-process OCI
// runtime puts containers in such cgroups; other back-ends find none.
// Found only for a deployment of this boot (`by_name`): after a reboot a
// cgroup of a replica's name is someone else's.
std::vector<agent::ReplicaCgroup> unlisted_replicas(const agent::Runtime& runtime, const StopRequest& request,
                                                    const std::vector<agent::ContainerId>& listed, bool by_name) {
  if (!by_name) return {};
  const auto* oci = dynamic_cast<const agent::OciRuntime*>(&runtime.underlying());
  if (!oci) return {};
  std::string prefix = "korvan." + request.deployment + ".";
  if (request.service) prefix += *request.service + ".";
  std::vector<agent::ReplicaCgroup> out;
  for (auto& cgroup : agent::find_replica_cgroups(prefix, oci->config().cgroup_root)) {
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&](const agent::ContainerId& id) { return id.name() == cgroup.container; });
    if (!known) out.push_back(std::move(cgroup));
  }
  return out;
}

// Ends replicas found by their cgroups and takes their bundles away (the
// overlay root left mounted below the state directory). One status each.
core::Task<std::vector<core::Status>> end_unlisted_replicas(const agent::Runtime& runtime,
                                                            std::vector<agent::ReplicaCgroup> cgroups,
                                                            core::Duration grace) {
  const auto* oci = dynamic_cast<const agent::OciRuntime*>(&runtime.underlying());
  const std::filesystem::path bundles = oci ? oci->config().bundle_dir : std::filesystem::path();
  std::vector<core::Status> out;
  for (const auto& cgroup : cgroups) {
    KORVAN_WARN(kTarget, "Ending a replica the container runtime no longer knows, found by its cgroup",
                {{"container", cgroup.container}, {"cgroup", cgroup.dirs.front().string()}});
    std::function<core::Status()> job = [cgroup, grace, bundles]() -> core::Status {
      auto ended = agent::end_replica_cgroup(cgroup, grace.to_millis());
      if (!ended) return std::move(ended).error();
      // The host end of its network, named by its first process, goes at
      // once rather than whenever the kernel lets go of the namespace: its
      // routes keep the deployment's addresses in use until then.
      for (int pid : *ended) {
        const std::string veth = agent::OverlayManager::host_veth_name(static_cast<std::uint32_t>(pid));
        if (!overlay::interface_exists(veth)) continue;
        if (auto deleted = overlay::netlink::delete_link(veth); !deleted && overlay::interface_exists(veth))
          return std::move(deleted).error().with_context("Failed to remove interface " + veth);
      }
      if (bundles.empty()) return core::ok();
      return agent::release_bundle(bundles / cgroup.container);
    };
    out.push_back(co_await core::run_blocking(std::move(job)));
  }
  co_return out;
}

// What one stop found and removed, for the lines that close it.
struct Removal {
  std::set<std::string> containers;
  std::vector<std::string> unlisted;  // replicas found by their cgroups
  std::set<std::string> interfaces;
  std::vector<std::string> processes;
  std::vector<std::string> files;
  std::vector<std::string> volumes;
  std::vector<std::string> mounts;
  std::vector<std::string> filter_sets;
  std::vector<std::string> filter_chains;
  std::set<std::string> addresses;
  // Listed by the record but gone before this stop: counted by kind.
  std::vector<core::CreatedThing> gone;
  bool gone_with_a_boot = false;  // some of them went with an earlier boot
  std::vector<std::string> left_alone;  // files at an earlier boot's paths, not ours

  void add(const core::CreatedThing& thing) {
    using Kind = core::CreatedThing::Kind;
    switch (thing.kind) {
      case Kind::Container: containers.insert(thing.name); break;
      case Kind::Interface: interfaces.insert(thing.name); break;
      case Kind::Process: processes.push_back(thing.name + " (pid " + std::to_string(thing.pid) + ")"); break;
      case Kind::File: files.push_back(thing.name); break;
      case Kind::Directory:
      case Kind::Volume: volumes.push_back(thing.name); break;
      case Kind::Mount: mounts.push_back(thing.name); break;
      case Kind::Address: addresses.insert(thing.name); break;
      case Kind::FilterSet: filter_sets.push_back(filter_set_text(thing.name)); break;
      case Kind::FilterChain: filter_chains.push_back(thing.name); break;
      default: break;  // listeners ended with their process
    }
  }
  void add(const agent::RemovedRecord& cleared) {
    for (const auto& thing : cleared.things) add(thing);
    gone.insert(gone.end(), cleared.gone.begin(), cleared.gone.end());
    gone.insert(gone.end(), cleared.earlier_boot.begin(), cleared.earlier_boot.end());
    if (!cleared.earlier_boot.empty()) gone_with_a_boot = true;
    for (const auto& thing : cleared.left_alone) left_alone.push_back(thing.name);
  }
  void add(const agent::OverlayManager::ClearedNetwork& network) {
    interfaces.insert(network.interfaces.begin(), network.interfaces.end());
    if (network.filter_set) filter_sets.push_back(filter_set_text(*network.filter_set));
    addresses.insert(network.addresses.begin(), network.addresses.end());
  }

  static std::string filter_set_text(const std::string& set) {
    return "set " + set + " of table inet " + overlay::kFilterTable;
  }

  template <typename List>
  static void line(std::ostream& out, const char* verb, const List& names, const char* one, const char* many) {
    if (names.empty()) return;
    out << "  " << verb << " " << names.size() << " " << (names.size() == 1 ? one : many) << ": ";
    bool first = true;
    for (const auto& n : names) {
      out << (first ? "" : ", ") << n;
      first = false;
    }
    out << std::endl;
  }

  // "  Already gone: 3 processes, 2 interfaces": one line, counts by kind
  // (listeners, which always end with their process, are not counted).
  void print_gone(std::ostream& out) const {
    using Kind = core::CreatedThing::Kind;
    struct Count {
      Kind kind;
      const char* one;
      const char* many;
    };
    static constexpr Count kCounts[] = {
        {Kind::Container, "container", "containers"},  {Kind::Process, "process", "processes"},
        {Kind::Mount, "S3 mount", "S3 mounts"},        {Kind::Interface, "interface", "interfaces"},
        {Kind::FilterSet, "packet filter set", "packet filter sets"},
        {Kind::FilterChain, "iptables chain", "iptables chains"},
        {Kind::File, "file", "files"},                 {Kind::Directory, "volume", "volumes"},
        {Kind::Volume, "replica's volumes", "replicas' volumes"},
        {Kind::Address, "overlay address", "overlay addresses"},
    };
    std::string text;
    for (const auto& c : kCounts) {
      const auto n = std::count_if(gone.begin(), gone.end(), [&](const core::CreatedThing& t) { return t.kind == c.kind; });
      if (n == 0) continue;
      text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? c.one : c.many);
    }
    if (text.empty()) return;
    out << "  Already gone" << (gone_with_a_boot ? " (the record's run was before the last reboot)" : "") << ": "
        << text << std::endl;
  }

  void print(std::ostream& out) const {
    line(out, "Removed", containers, "container", "containers");
    line(out, "Ended", unlisted, "replica the container runtime no longer knew, found by its cgroup",
         "replicas the container runtime no longer knew, found by their cgroups");
    line(out, "Ended", processes, "process", "processes");
    line(out, "Unmounted", mounts, "S3 volume", "S3 volumes");
    line(out, "Removed", interfaces, "interface", "interfaces");
    line(out, "Removed", filter_sets, "packet filter set", "packet filter sets");
    line(out, "Removed", filter_chains, "chain of the iptables filter table", "chains of the iptables filter table");
    line(out, "Removed", files, "file", "files");
    line(out, "Removed", volumes, "volume", "volumes");
    line(out, "Released", addresses, "overlay address", "overlay addresses");
    print_gone(out);
    line(out, "Left alone", left_alone, "file at a path the record's run wrote before the last reboot, which holds another file now",
         "files at paths the record's run wrote before the last reboot, which hold other files now");
  }
};

// What of the deployment is still on the host after a stop: containers the
// back-end lists, replicas whose cgroups still hold processes, processes and
// interfaces (the global one and the services') its record still lists from
// this boot, the interfaces found by name, and its address holdings.
core::Task<std::vector<std::string>> still_left(agent::Runtime& runtime, const StopRequest& request,
                                               const StopPlace& place, const agent::DeploymentRecord* record,
                                               const NetworkSearch& search, bool by_name) {
  std::vector<std::string> left;
  auto listed = co_await runtime.list_containers(request.deployment);
  std::vector<agent::ContainerId> ids;
  if (listed)
    for (auto& id : *listed)
      if (!request.service || id.service == *request.service) ids.push_back(std::move(id));
  for (const auto& id : ids) left.push_back("container " + id.name());
  for (const auto& cgroup : unlisted_replicas(runtime, request, ids, by_name))
    if (cgroup.has_processes()) left.push_back("replica " + cgroup.container + " (cgroup " + cgroup.dirs.front().string() + ")");
  if (request.service) co_return left;
  if (record)
    for (const auto& e : record->entries()) {
      if (!core::made_this_boot(e)) continue;
      if (e.kind == core::CreatedThing::Kind::Process && e.start_time != 0 &&
          core::process_start_time(e.pid) == e.start_time)
        left.push_back("process " + e.name + " (pid " + std::to_string(e.pid) + ")");
    }
  std::set<std::string> interfaces(search.interfaces.begin(), search.interfaces.end());
  for (const auto& name : recorded_interfaces(record)) interfaces.insert(name);
  for (const auto& name : interfaces)
    if (overlay::interface_exists(name)) left.push_back("interface " + name);
  for (const auto& a : held_addresses(request.deployment, place)) left.push_back("overlay address " + a);
  co_return left;
}

// `--force` and `--timeout 0` skip the wait.
bool skips_wait(const StopRequest& request) { return request.force || request.timeout_secs == 0; }

// The services in the order they stop: as `order` lists them (the owner's
// record: dependents first), then those it does not name, by name.
std::vector<std::string> stop_sequence(const std::set<std::string>& services, const std::vector<std::string>& order) {
  std::vector<std::string> out;
  for (const auto& name : order)
    if (services.contains(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  for (const auto& name : services)
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  return out;
}

// The "Stopping" event and the line that opens every stop.
void announce(const StopRequest& request, std::ostream& out) {
  const std::string target =
      request.service ? request.deployment + "/" + *request.service : request.deployment;
  KORVAN_INFO(kTarget, "Stopping",
              {{"target", target}, {"force", request.force}, {"timeout_secs", request.timeout_secs}});
  if (request.force)
    out << "Force stopping " << target << "..." << std::endl;
  else
    out << "Gracefully stopping " << target << " (timeout: " << request.timeout_secs << "s)..." << std::endl;
}

}  // namespace

core::Task<core::Status> stop_deployment(agent::RuntimeSharedPtr runtime, StopRequest request, std::ostream& out,
                                         StopPlace place) {
  if (!place.announced) announce(request, out);

  auto listed = co_await runtime->list_containers(request.deployment);
  if (!listed.has_value())
    co_return std::move(listed).error().with_context("Failed to find the containers of deployment '" +
                                                      request.deployment + "'");
  std::vector<agent::ContainerId> ids;
  for (auto& id : *listed)
    if (!request.service || id.service == *request.service) ids.push_back(std::move(id));
  // The record of the whole deployment: what a deploy that was killed, or
  // that detached, left on the host besides its containers.
  agent::DeploymentRecordSharedPtr record;
  if (!request.service && request.state_dir) {
    auto opened = agent::DeploymentRecord::open(*request.state_dir, request.deployment);
    if (!opened) co_return std::move(opened).error().with_context("Failed to stop deployment '" + request.deployment + "'");
    record = std::move(*opened);
    if (record->set_aside())
      out << "The record of deployment '" << request.deployment << "' could not be read; it was moved to "
          << record->set_aside()->string() << ". Looking for what the deployment left by its name." << std::endl;
  }
  // Looked for by name only when something of it is of this boot, and only
  // what a record cannot say (it was damaged, or went with the state dir).
  const bool by_name = place.deployed_this_boot || lists_this_boot(record.get());
  const bool record_says = record && !record->set_aside() && !record->empty();
  // Replicas the back-end lost (its state directory went) still run in
  // their cgroups.
  auto unlisted = unlisted_replicas(*runtime, request, ids, by_name);
  const bool record_lists = record && !record->empty();
  if (ids.empty() && unlisted.empty() && !request.service && !record_lists &&
      (place.owner_stopped || network_left(request.deployment, place, by_name))) {
    // The owner took its replicas down, or only the network is left.
    Removal removal;
    const auto search = network_search(request.deployment, {}, record.get(), record_says, by_name, place);
    auto network = co_await remove_deployment_network(request.deployment, search, place);
    if (!network)
      co_return std::move(network).error().with_context("Failed to stop deployment '" + request.deployment + "'");
    removal.add(*network);
    removal.print(out);
    const auto left = co_await still_left(*runtime, request, place, record.get(), search, by_name);
    if (!left.empty()) {
      std::string names;
      for (const auto& thing : left) names += (names.empty() ? "" : ", ") + thing;
      co_return core::Error::make("still on the host: " + names)
          .with_context(fmt::format("Failed to stop deployment '{}'", request.deployment));
    }
    out << "Stopped." << std::endl;
    co_return core::ok();
  }
  if (ids.empty() && unlisted.empty() && !record_lists) {
    if (request.service)
      out << "Nothing of service '" << *request.service << "' of deployment '" << request.deployment
          << "' is running." << std::endl;
    else
      out << "Nothing of deployment '" << request.deployment << "' is running." << std::endl;
    co_return core::ok();
  }

  std::set<std::string> services;
  for (const auto& id : ids) services.insert(id.service);
  for (const auto& cgroup : unlisted)
    if (auto id = agent::parse_container_name(cgroup.container)) services.insert(id->service);
  const auto stopping = stop_sequence(services, place.stop_order);
  for (const auto& name : stopping) {
    KORVAN_INFO(kTarget, "Scaling service to 0", {{"service", name}});
    out << "  Stopping service: " << name << std::endl;
  }

  // The limit bounds this command's wait for an owner, never a replica's:
  // each gets the fixed stop period, or none when the wait is skipped.
  const core::Duration grace = skips_wait(request) ? core::Duration::from_secs(0) : agent::kReplicaStopTimeout;
  Removal removal;
  // Service after service in the stop order (dependents first), each
  // service's replicas within one grace period.
  std::vector<core::Status> ended(ids.size());
  for (const auto& name : stopping) {
    std::vector<agent::ContainerId> batch;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (ids[i].service == name) {
        batch.push_back(ids[i]);
        at.push_back(i);
      }
    if (batch.empty()) continue;
    auto statuses = co_await agent::stop_and_remove_containers(*runtime, std::move(batch), grace);
    for (std::size_t k = 0; k < at.size(); ++k) ended[at[k]] = std::move(statuses[k]);
  }

  std::optional<core::Error> failure;
  // Replicas gone for good: their data goes after the record's entries (so
  // those are counted as removed), for what the record could not list.
  std::vector<agent::ContainerId> gone_replicas;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ended[i].has_value()) {
      if (record) record->removed({core::CreatedThing::Kind::Container, ids[i].name(), 0, 0});
      removal.containers.insert(ids[i].name());
      gone_replicas.push_back(ids[i]);
      continue;
    }
    KORVAN_WARN(kTarget, "Failed to stop container",
                {{"container", ids[i].name()}, {"error", agent::display(ended[i].error())}});
    if (!failure) failure = ended[i].error();
  }
  // What the back-end lost, and what it took for removed while its
  // processes still run (its state went, its bundles stayed).
  std::vector<agent::ContainerId> still_listed;
  if (auto relisted = co_await runtime->list_containers(request.deployment); relisted)
    for (auto& id : *relisted)
      if (!request.service || id.service == *request.service) still_listed.push_back(std::move(id));
  unlisted = unlisted_replicas(*runtime, request, still_listed, by_name);
  if (!unlisted.empty()) {
    for (const auto& cgroup : unlisted) removal.containers.erase(cgroup.container);
    auto gone = co_await end_unlisted_replicas(*runtime, unlisted, grace);
    for (std::size_t i = 0; i < unlisted.size(); ++i) {
      if (gone[i]) {
        removal.unlisted.push_back(unlisted[i].container);
        // Ended through its cgroup: the record's entry is done with.
        if (record) record->removed({core::CreatedThing::Kind::Container, unlisted[i].container, 0, 0});
        if (auto id = agent::parse_container_name(unlisted[i].container)) gone_replicas.push_back(std::move(*id));
        continue;
      }
      KORVAN_WARN(kTarget, "Failed to end a replica found by its cgroup",
                  {{"container", unlisted[i].container}, {"error", gone[i].error().flat()}});
      if (!failure) failure = std::move(gone[i]).error();
    }
  }
  if (record && !record->empty()) {
    auto cleared = co_await agent::remove_recorded(*record, runtime.get(), grace);
    if (cleared.removed > 0)
      KORVAN_INFO(kTarget, "Removed what the deployment's record listed",
                  {{"deployment", request.deployment}, {"count", cleared.removed}});
    removal.add(cleared);
    if (!cleared.status && !failure) failure = std::move(cleared.status).error();
  }
  for (const auto& id : gone_replicas) {
    auto dropped = co_await runtime->remove_replica_data(id);
    if (dropped.has_value()) continue;
    KORVAN_WARN(kTarget, "Failed to remove the data of a replica",
                {{"container", id.name()}, {"error", agent::display(dropped.error())}});
    if (!failure) failure = std::move(dropped).error();
  }
  NetworkSearch search;
  if (!request.service) {
    search = network_search(request.deployment, services, record.get(), record_says, by_name, place);
    auto network = co_await remove_deployment_network(request.deployment, search, place);
    if (network.has_value()) removal.add(*network);
    else if (!failure) failure = std::move(network).error();
  } else if (request.state_dir) {
    auto released = co_await release_unused_mounts(*runtime, request.deployment, *request.state_dir);
    if (!released && !failure) failure = std::move(released).error();
  }
  removal.print(out);
  // Success only when nothing of it runs any more, whatever each step said.
  const auto left = co_await still_left(*runtime, request, place, record.get(), search, by_name);
  if (!left.empty()) {
    std::string names;
    for (const auto& thing : left) names += (names.empty() ? "" : ", ") + thing;
    auto error = core::Error::make("still on the host: " + names);
    if (failure) error = std::move(*failure).with_context("still on the host: " + names);
    co_return std::move(error).with_context(fmt::format("Failed to stop deployment '{}'", request.deployment));
  }
  if (failure)
    co_return std::move(*failure).with_context(
        fmt::format("Failed to stop deployment '{}': not everything it left could be removed", request.deployment));
  out << "Stopped." << std::endl;
  co_return core::ok();
}

core::Task<core::Status> stop_deployment(const Cli& cli, StopRequest request, std::ostream& out) {
  Cli where = cli;
  StopPlace place;
  place.state_dir = overlay::AddressHolder::of(request.deployment, cli.state_dir).state_dir;
  // A record another user could have planted is refused before anything is
  // signalled or removed.
  auto loaded = agent::load_owner_record(request.deployment);
  if (!loaded) co_return std::move(loaded).error().with_context("Failed to stop deployment '" + request.deployment + "'");
  const auto owner = std::move(*loaded);
  const bool owner_runs = owner && owner->is_running() && owner->pid != ::getpid();
  // Refused before anything is announced: nothing is stopped.
  if (owner_runs && request.service)
    co_return core::Error::make("Deployment '" + request.deployment + "' is running in process " +
                                std::to_string(owner->pid) +
                                ", whose supervisor would start the service again; stop the whole deployment "
                                "with `korvan down " + request.deployment + "`");
  announce(request, out);
  place.announced = true;
  // The run directory is cleared at boot: an owner's record there says the
  // deployment was made in this boot.
  place.deployed_this_boot = owner.has_value();
  if (owner) {
    if (owner->state_dir != place.state_dir) {
      // An owner that ended (detached, or killed) left its record behind.
      if (owner_runs || owner->pid == ::getpid())
        out << "Deployment '" << request.deployment << "' runs with --state-dir " << owner->state_dir.string() << "."
            << std::endl;
      else
        out << "Deployment '" << request.deployment << "' was deployed with --state-dir "
            << owner->state_dir.string() << " by process " << owner->pid << ", which is no longer running."
            << std::endl;
      place.state_dir = owner->state_dir;
      where.state_dir = owner->state_dir;
    }
  }
  // The state directory's parts name what is removed and killed below.
  if (auto trusted = core::open_state_dir(place.state_dir, core::StateDirAccess::Existing); !trusted)
    co_return std::move(trusted).error().with_context("Failed to stop deployment '" + request.deployment + "'");
  // Ending needs nothing of the images: no blob cache, no image store.
  auto runtime = co_await agent::create_runtime(runtime_config_for_ending(where));
  if (!runtime.has_value()) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  if (owner) place.stop_order = owner->stop_order;
  if (owner_runs) {
    // The owner's teardown stops its services one after another, each
    // replica within its fixed stop period; the margin covers its network
    // and listeners. The command waits that long, or up to its limit when
    // that is longer (10^10 seconds is as good as no limit); what is left
    // when the wait runs out is removed below.
    std::set<std::string> services;
    if (auto listed = co_await (*runtime)->list_containers(request.deployment); listed.has_value())
      for (const auto& id : *listed) services.insert(id.service);
    const core::Duration teardown = core::Duration::from_secs(
        agent::kReplicaStopTimeout.secs * std::max<std::size_t>(services.size(), 1) + 30);
    const core::Duration wait = skips_wait(request)
                                    ? core::Duration::from_secs(0)
                                    : std::max(teardown, core::Duration::from_secs(request.timeout_secs));
    auto stopped = co_await stop_owner(*owner, request.deployment, wait, out);
    if (!stopped) co_return std::move(stopped).error().with_context("Failed to stop deployment '" + request.deployment + "'");
    place.owner_stopped = true;
  }
  if (!request.state_dir) request.state_dir = place.state_dir;
  const bool whole = !request.service;
  const std::string deployment = request.deployment;
  auto stopped = co_await stop_deployment(std::move(*runtime), std::move(request), out, std::move(place));
  // Nothing of the deployment is left: neither is its owner's record (a
  // running owner, this process say, keeps its own).
  if (stopped && whole) {
    if (auto cleared = agent::clear_owner_record(deployment); !cleared)
      KORVAN_WARN(kTarget, "Failed to remove the deployment's owner record",
                  {{"deployment", deployment}, {"error", cleared.error().flat()}});
  }
  co_return stopped;
}

}  // namespace korvan::cli
