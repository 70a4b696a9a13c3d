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
// "memory.usage_in_bytes" and "memory.limit_in_bytes".
//
// The cgroup root is injectable so tests can lay out either form in a temp
// directory. Reads are blocking: call from the blocking pool.

#include <cstdint>
#include <filesystem>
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
// memory.current: the trimmed number, 0 when it is not one.
std::uint64_t parse_memory_current(std::string_view text);
// memory.max: the trimmed number, the largest value when it is not one ("max").
std::uint64_t parse_memory_max(std::string_view text);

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

 private:
  std::filesystem::path root_;
};

}  // namespace korvan::agent
