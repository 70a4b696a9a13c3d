#pragma once
// Resource limits of WebAssembly guests: each run whose service sets
// `resources.memory` or `resources.cpu` gets a cgroup of its own, as a
// container does, holding its whole sandbox (the Node.js process that hosts
// the guest included, so its own memory counts toward the limit).
//
// Unified hosts (cgroup v2 with the controllers enabled at the root) get
// "korvan/{name}" with memory.max (and memory.swap.max 0) and cpu.max; hosts
// with v1 controllers get "korvan/{name}" in the memory hierarchy
// (memory.limit_in_bytes, and memory.memsw.limit_in_bytes where swap is
// accounted) and in the cpu hierarchy (cpu.cfs_quota_us over a 100 ms
// period). The run's first process joins them before it starts the sandbox,
// so nothing of the guest ever runs outside.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

struct GuestLimits {
  std::optional<std::uint64_t> memory_bytes;
  std::optional<double> cpus;

  bool any() const { return memory_bytes.has_value() || cpus.has_value(); }
};

// What this host can limit, found once: the cgroup directories under `root`
// that a guest's cgroup goes into.
struct GuestCgroupSupport {
  bool unified = false;
  std::optional<std::filesystem::path> memory;  // parent directory of guest cgroups
  std::optional<std::filesystem::path> cpu;
  // Why a limit cannot be applied, when one cannot.
  std::string memory_missing;
  std::string cpu_missing;
};

GuestCgroupSupport detect_guest_cgroup_support(const std::filesystem::path& root = "/sys/fs/cgroup");

// The cgroups of one run; removed when destroyed (after the run's processes
// are gone).
class GuestCgroup {
 public:
  // Makes "korvan/{name}" where `limits` asks for something this host can
  // limit, and writes the limits. Blocking.
  static core::Result<GuestCgroup> create(const GuestCgroupSupport& support, const std::string& name,
                                          const GuestLimits& limits);

  GuestCgroup(GuestCgroup&&) noexcept = default;
  GuestCgroup& operator=(GuestCgroup&&) noexcept = default;
  ~GuestCgroup();

  // The "cgroup.procs" files the run's first process writes its pid into.
  std::vector<std::filesystem::path> procs_files() const;
  // True when the kernel ended a process of the run for reaching the memory
  // limit.
  bool memory_limit_hit() const;

 private:
  GuestCgroup() = default;
  bool unified_ = false;
  std::vector<std::filesystem::path> dirs_;
  std::optional<std::filesystem::path> memory_dir_;
};

// The argv that joins the cgroups whose "cgroup.procs" files are `procs`
// and then runs `command`: a fixed shell script with every path and word as
// an argument of its own.
std::vector<std::string> join_cgroups_argv(const std::vector<std::filesystem::path>& procs,
                                           const std::vector<std::string>& command);

}  // namespace korvan::agent
