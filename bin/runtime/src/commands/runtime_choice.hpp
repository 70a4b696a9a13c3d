#pragma once
// How the commands that build a container runtime from the global options
// (status, deploy, up, stop, down, logs, manager, join) turn `--runtime` and `--state-dir` into the
// agent's RuntimeConfig.

#include <string_view>

#include "agent/src/runtime_config.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// auto: Auto, docker: Docker, oci: Oci. The OCI runtime (chosen or tried
// first by auto) keeps everything under `--state-dir`
// (agent::oci_config_in_state_dir), so deploy, stop, down, logs and status
// given the same options see the same containers and images.
agent::RuntimeConfig runtime_config_for(const Cli& cli);

// The same back-end for a command that only looks (status, logs): building
// it creates nothing on disk, so a state directory that is missing stays
// missing.
agent::RuntimeConfig runtime_config_for_inspection(const Cli& cli);

// The same back-end for ending containers (stop, down): no blob cache is
// opened and no image store read, so a damaged cache or a full file system
// under the state directory never keeps a deployment from being stopped.
// Such a back-end stops, removes and lists; it pulls and creates nothing.
agent::RuntimeConfig runtime_config_for_ending(const Cli& cli);

// What `command` (deploy, up, down, stop) needs root for with these options:
// the in-process OCI runtime (--runtime oci, or auto without an answering
// Docker daemon) and the WireGuard overlay network (without
// --host-network). Checked before anything is created: not root and needing
// it gives one plain error naming what needs the privilege and the options
// that do without it. `euid` is the effective user id to judge.
core::Task<core::Status> check_privileges(const Cli& cli, std::string_view command, unsigned euid);

// Whether this process's mount namespace has the cgroup hierarchy at
// /sys/fs/cgroup, for `command` (deploy, up, down) with a back-end that puts
// containers in cgroups itself (every one but docker): without it runc
// would take another mount's cgroups or none, and limits would be lost.
// Checked before anything is created. Run under `ip netns exec` (which
// mounts /sys again without cgroups) it fails naming the network namespace
// and `nsenter --net=/run/netns/NAME`, which joins it and keeps the mounts.
core::Status check_cgroup_hierarchy(const Cli& cli, std::string_view command);

// True when the run's replicas will bind their endpoints' ports on the host:
// --host-network with a back-end that honours it (every one but docker, whose
// replicas stay on the daemon's bridge). Auto counts as honouring it, as the
// in-process OCI runtime it tries first does.
inline bool replicas_bind_host_ports(const Cli& cli) {
  return cli.host_network && cli.runtime != RuntimeKind::Docker;
}

}  // namespace korvan::cli
