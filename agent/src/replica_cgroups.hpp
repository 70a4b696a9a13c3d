#pragma once
// Replicas found on the host by their cgroups, for when the container
// runtime has lost track of them (its state directory was removed under a
// running deployment): their processes still run, and only their cgroups
// still carry their names.
//
// runc puts a container in the cgroup "korvan/{container name}" of every
// hierarchy below the cgroup root (cgroupfs driver), or in
// "system.slice/korvan-{container name}.scope" (systemd driver); container
// names are "korvan.{deployment}.{service}.{replica}" (ContainerId::name),
// so "korvan.{deployment}." finds a deployment's replicas and no other
// deployment's (names carry no '.').
//
// Blocking (file system and signals): run on the blocking pool.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

struct ReplicaCgroup {
  // The container's name, e.g. "korvan.shop.web.1".
  std::string container;
  // Its cgroup directory in each hierarchy that has one.
  std::vector<std::filesystem::path> dirs;

  // Whether a process is still in the cgroup (in any hierarchy).
  bool has_processes() const;
};

// The cgroups under `cgroup_root` of containers whose names start with
// `prefix`, sorted by name. Hierarchies mounted twice (links such as
// "cpu" -> "cpu,cpuacct") count once. An unreadable root gives nothing.
std::vector<ReplicaCgroup> find_replica_cgroups(std::string_view prefix,
                                                const std::filesystem::path& cgroup_root = "/sys/fs/cgroup");

// Ends every process in the cgroup: SIGTERM, then SIGKILL for those left
// after `grace`; only processes still in this cgroup when signalled (through
// a pidfd, so a reused pid is never hit). Then removes the cgroup
// directories. Gives the pids that were in it (the container's first
// process among them, whose pid names its host network end). Fails naming the
// container when a process or a directory stays.
core::Result<std::vector<int>> end_replica_cgroup(const ReplicaCgroup& cgroup, std::chrono::milliseconds grace);

// Unmounts everything mounted at or below `dir` (a bundle's root file
// system), the deepest first; a busy mount is detached. Then removes `dir`
// without following links. Nothing mounted and no `dir`: success.
core::Status release_bundle(const std::filesystem::path& dir);

}  // namespace korvan::agent
