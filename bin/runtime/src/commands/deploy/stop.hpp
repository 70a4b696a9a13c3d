#pragma once
// Ending a deployment: what `stop`, `down` and `manager stop` run.
//
// A deployment that a live process owns (see agent/src/deployment_owner.hpp)
// is stopped by that owner: it is sent SIGTERM and given the time its
// teardown may take (or the command's limit, when longer), then killed;
// whatever it left is removed here.
// The owner's record also names the state directory the deployment runs
// with, which is used whatever --state-dir says.
//
// A deployment's containers are found by name at the container back-end
// (Runtime::list_containers), so a deployment started by another process, in
// the background or detached, is found with or without its spec file. Each
// container is stopped and removed (by force when the stop fails), all of
// them within one grace period together; then, for the
// whole deployment, whatever its record under the state directory still
// lists (overlay interfaces, wireguard-go processes, WireGuard files, address
// holdings, containers a back-end no longer lists) is removed, its packet
// filter set taken out and its address holdings given back. What the record
// lists from an earlier boot went with that boot: nothing is ended or
// deleted by its name, only files that bear the record's mark and volumes
// under the state dir are removed. A record that cannot be read is moved
// aside (agent::DeploymentRecord::open) and a deployment of this boot is
// ended by name as if it had none. Replicas whose cgroups the host still has
// though the back-end lost them (its state directory was removed) are ended
// through their cgroups and their bundles unmounted, when the deployment was
// made in this boot.
// Ending opens no blob cache and no image store. Output lines go to `out`;
// log events use the target korvan_runtime::commands::lifecycle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

struct StopRequest {
  std::string deployment;
  std::optional<std::string> service;  // only this service's replicas
  // How long this command waits for the deployment's owner to tear it down,
  // at the least (the owner's teardown is waited for as long as it may take
  // with the replicas' fixed stop period); any value, a deadline beyond the
  // clock's end being none. Never a replica's stop period, which is fixed;
  // 0 or `force` skip the wait: the owner and the replicas are killed at
  // once.
  std::uint64_t timeout_secs = 30;
  bool force = false;
  // Where the deployment's record lives; without it only containers and
  // interfaces found by name are ended.
  std::optional<std::filesystem::path> state_dir;
};

// Where the deployment runs, as the owner's record (or the options) say.
struct StopPlace {
  // Its state directory: its address holdings are named with it.
  std::filesystem::path state_dir;
  // The host's run-time directory; empty: the default (tests move it).
  std::filesystem::path run_dir;
  // Its owner process was asked to stop and has ended.
  bool owner_stopped = false;
  // The "Stopping" event and the first line were given already.
  bool announced = false;
  // Something of the deployment was made in this boot (its owner's record
  // is in the run-time directory, which the host clears at boot): what its
  // record cannot list (damaged, or gone with its state dir) may be looked
  // for by the deployment's name (replica cgroups, interface names). Without
  // it, and without entries of this boot in its record, nothing is found by
  // name: after a reboot a name is anyone's.
  bool deployed_this_boot = true;
  // The order the deployment's services stop in, as its owner wrote it
  // (dependents first); those it does not name follow by name.
  std::vector<std::string> stop_order;
};

// Prints "Force stopping {target}..." or "Gracefully stopping {target}
// (timeout: {n}s)..." ({target}: "deployment" or "deployment/service"), then
// "Nothing of deployment '{name}' is running." and succeeds when nothing of
// it is left on the host (no container at the back-end, nothing its record
// lists, no interface, no address holding) and no owner had to be stopped;
// else "  Stopping service: {name}" per service (in the owner's stop order,
// the rest sorted), ends every service's containers in that order, removes
// what the record lists and the network, prints one line per kind of thing
// it found and removed ("  Removed 3 containers: {names}", …, the packet
// filter set by name), at most one line counting what the
// record listed but was gone already ("  Already gone: …") and one naming
// files of an earlier boot's run that it left alone, and "Stopped.". Before
// that, a damaged record's new name is given. Fails, after trying
// everything, naming what is still on the host (a container, a replica's
// cgroup with processes, a recorded process, an overlay interface of the
// deployment or its services, an address), or when a step failed;
// "Stopped." is then never printed.
core::Task<core::Status> stop_deployment(agent::RuntimeSharedPtr runtime, StopRequest request, std::ostream& out,
                                         StopPlace place = {});

// The same on the back-end the global options choose, after stopping the
// deployment's owner when one runs (`stop --service` of a deployment whose
// owner runs is refused: its supervisor would start the replicas again). A
// back-end that cannot be created fails with "Failed to create container
// runtime", after the first line was printed.
core::Task<core::Status> stop_deployment(const Cli& cli, StopRequest request, std::ostream& out);

}  // namespace korvan::cli
