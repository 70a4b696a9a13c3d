#include "agent/src/cgroups_stats.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "agent/src/oci_files.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// cgroup v1 writes "no limit" as the page counter's maximum in bytes
// (0x7FFFFFFFFFFFF000 with 4 KiB pages); anything from there up means none.
constexpr std::uint64_t kV1NoLimit = 0x7FFFFFFFFFFFF000ull;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

core::Result<std::string> read_cgroup_file(const fs::path& path) {
  // Cgroup files are small; a bound keeps a bogus root from costing memory.
  return read_utf8_file(path, 1u << 20);
}

}  // namespace

std::string oci_cgroups_path(std::string_view library_id, bool use_systemd) {
  if (use_systemd) return "system.slice:korvan:" + std::string(library_id);
  return "/korvan/" + std::string(library_id);
}

fs::path container_cgroup(std::string_view library_id, bool use_systemd) {
  if (use_systemd) return fs::path("system.slice") / ("korvan-" + std::string(library_id) + ".scope");
  return fs::path("korvan") / std::string(library_id);
}

std::uint64_t parse_cpu_stat_usage(std::string_view cpu_stat) {
  for (std::string_view line : split_lines(cpu_stat)) {
    if (line.size() < 10 || line.substr(0, 10) != "usage_usec") continue;
    // Second blank-separated piece; runs of blanks count as one separator.
    std::size_t pos = 0;
    auto next_piece = [&]() -> std::string_view {
      while (pos < line.size() && is_space(line[pos])) ++pos;
      std::size_t start = pos;
      while (pos < line.size() && !is_space(line[pos])) ++pos;
      return line.substr(start, pos - start);
    };
    next_piece();
    return parse_u64(next_piece()).value_or(0);
  }
  return 0;
}

std::uint64_t parse_memory_current(std::string_view text) { return parse_u64(trim(text)).value_or(0); }

std::uint64_t parse_memory_max(std::string_view text) { return parse_u64(trim(text)).value_or(kUnlimited); }

CgroupStatsReader::CgroupStatsReader(fs::path root) : root_(std::move(root)) {}

bool CgroupStatsReader::is_unified() const {
  return ::access((root_ / "cgroup.controllers").c_str(), F_OK) == 0;
}

core::Result<ContainerStats> CgroupStatsReader::read(const fs::path& relative) const {
  ContainerStats stats;
  if (is_unified()) {
    fs::path dir = root_ / relative;
    auto cpu = KORVAN_TRY(read_cgroup_file(dir / "cpu.stat"));
    auto current = KORVAN_TRY(read_cgroup_file(dir / "memory.current"));
    auto max = KORVAN_TRY(read_cgroup_file(dir / "memory.max"));
    stats.cpu_usage_usec = parse_cpu_stat_usage(cpu);
    stats.memory_bytes = parse_memory_current(current);
    stats.memory_limit = parse_memory_max(max);
  } else {
    // The cpuacct controller may be mounted alone or together with cpu.
    fs::path cpuacct = root_ / "cpuacct";
    for (const char* name : {"cpu,cpuacct", "cpuacct,cpu"}) {
      if (::access((root_ / name).c_str(), F_OK) == 0) cpuacct = root_ / name;
    }
    auto usage = KORVAN_TRY(read_cgroup_file(cpuacct / relative / "cpuacct.usage"));
    auto current = KORVAN_TRY(read_cgroup_file(root_ / "memory" / relative / "memory.usage_in_bytes"));
    auto limit = KORVAN_TRY(read_cgroup_file(root_ / "memory" / relative / "memory.limit_in_bytes"));
    stats.cpu_usage_usec = parse_u64(trim(usage)).value_or(0) / 1000;
    stats.memory_bytes = parse_memory_current(current);
    auto limit_value = parse_u64(trim(limit));
    stats.memory_limit = limit_value && *limit_value < kV1NoLimit ? *limit_value : kUnlimited;
  }
  stats.timestamp = std::chrono::steady_clock::now();
  return stats;
}

}  // namespace korvan::agent
