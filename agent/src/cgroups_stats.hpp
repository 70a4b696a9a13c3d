#pragma once
// CPU and memory statistics of a container, read from its cgroup.
//
// The OCI runtime is told (through `cgroupsPath` in config.json) to put each
// container's cgroup exactly where this reader looks, so the two always meet:
//   cgroupfs: "korvan/{id}" below the cgroup root;
//   systemd:  "system.slice/korvan-{id}.scope" below it.
// On a unified (v2) host the files are "cpu.stat", "memory.current" and
// "memory.max" in that directory. On a host with v1 controllers (the root then
// holds one directory per controller) the same relative path is read in the
// cpuacct and memory hierarchies: "cpuacct.usage" (nanoseconds),
// "memory.usage_in_bytes" and "memory.limit_in_bytes". The CPU limit comes
// from "cpu.max" (v2) or the cpu hierarchy's "cpu.cfs_quota_us" and
// "cpu.cfs_period_us" (v1); one that cannot be read counts as none.
//
// The cgroup root is injectable so tests can lay out either form in a temp
// directory. Reads are blocking: call from the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/runtime.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

// The value written as `cgroupsPath` in a container's config.json.
std::string oci_cgroups_path(std::string_view library_id, bool use_systemd);
// The container's cgroup relative to the cgroup root.
std::filesystem::path container_cgroup(std::string_view library_id, bool use_systemd);

// "usage_usec" of a v2 cpu.stat: the first line of at least 10 bytes that
// begins with that key decides; its second blank-separated piece is the value,
// 0 when missing or not a number; 0 without such a line.
std::uint64_t parse_cpu_stat_usage(std::string_view cpu_stat);
// A CPU limit as a number of CPUs from a quota and a period in microseconds
// (v2 cpu.max "{quota} {period}", v1 cpu.cfs_quota_us and cpu.cfs_period_us):
// 0 for no limit ("max", a negative quota) or text that is not a number.
double parse_cpu_max(std::string_view cpu_max);
double cpu_limit_of_quota(std::string_view quota_us, std::string_view period_us);
// memory.current: the trimmed number, 0 when it is not one.
std::uint64_t parse_memory_current(std::string_view text);
// memory.max: the trimmed number, the largest value when it is not one ("max").
std::uint64_t parse_memory_max(std::string_view text);

// Whether `mountinfo` (the text of /proc/self/mountinfo) shows a cgroup
// hierarchy at `root`: a cgroup2 file system mounted at `root` itself, or
// cgroup (v1) or cgroup2 file systems mounted directly below it. A mount
// namespace whose /sys was mounted again (as `ip netns exec` does) has none.
bool has_cgroup_hierarchy(std::string_view mountinfo, std::string_view root = "/sys/fs/cgroup");

// The value of `key` in a flat keyed file ("{key} {value}" lines, as v2
// memory.events and v1 memory.oom_control are written); nothing without
// such a line or when its value is not a number.
std::optional<std::uint64_t> parse_keyed_value(std::string_view text, std::string_view key);

// What a container's cgroup says about the kernel's OOM killer.
struct CgroupOomEvents {
  // Processes of the cgroup the OOM killer ended.
  std::uint64_t kills = 0;
  // The cgroup's memory limit; the largest value for none.
  std::uint64_t memory_limit = 0;
};

class CgroupStatsReader {
 public:
  explicit CgroupStatsReader(std::filesystem::path root = "/sys/fs/cgroup");

  const std::filesystem::path& root() const { return root_; }
  // True when the root is a cgroup v2 (unified) mount.
  bool is_unified() const;
  // The directory 'relative' names in the unified layout (also what logs show).
  std::filesystem::path directory(const std::filesystem::path& relative) const { return root_ / relative; }

  // Reads the three values; the first file that cannot be read (missing, or
  // not UTF-8) fails the call with its file-system error. Malformed contents
  // fall back as the parse functions describe.
  core::Result<ContainerStats> read(const std::filesystem::path& relative) const;
  // "oom_kill" of memory.events (v2) or memory.oom_control (v1; 0 where the
  // kernel does not count kills there), and the memory limit. Fails like
  // `read` when a file cannot be read (a cgroup already removed).
  core::Result<CgroupOomEvents> read_oom_events(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path root_;
};

}  // namespace korvan::agent
