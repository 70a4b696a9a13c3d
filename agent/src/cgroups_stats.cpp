#include "agent/src/cgroups_stats.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <vector>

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

// "\040" and the like in /proc/self/mountinfo's paths.
std::string unescape_mount_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto digit = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool has_cgroup_hierarchy(std::string_view mountinfo, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  for (std::string_view line : split_lines(mountinfo)) {
    // "{id} {parent} {dev} {root} {mount point} {options} [optional...] - {type} {source} {super options}"
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      const std::size_t start = pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
      if (pos > start) fields.push_back(line.substr(start, pos - start));
    }
    if (fields.size() < 5) continue;
    std::size_t dash = 5;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    const std::string point = unescape_mount_field(fields[4]);
    if (type == "cgroup2" && point == root) return true;
    // Directly below the root: "/sys/fs/cgroup/memory", not deeper.
    if (point.size() > root.size() + 1 && point.compare(0, root.size(), root) == 0 && point[root.size()] == '/' &&
        point.find('/', root.size() + 1) == std::string::npos)
      return true;
  }
  return false;
}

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

double cpu_limit_of_quota(std::string_view quota_us, std::string_view period_us) {
  quota_us = trim(quota_us);
  // "-1" (v1) and "max" (v2) are no limit; neither parses as a count.
  auto quota = parse_u64(quota_us);
  auto period = parse_u64(trim(period_us));
  if (!quota || !period || *quota == 0 || *period == 0) return 0;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

double parse_cpu_max(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto blank = cpu_max.find_first_of(" \t");
  if (blank == std::string_view::npos) return 0;
  return cpu_limit_of_quota(cpu_max.substr(0, blank), cpu_max.substr(blank + 1));
}

std::uint64_t parse_memory_current(std::string_view text) { return parse_u64(trim(text)).value_or(0); }

std::uint64_t parse_memory_max(std::string_view text) { return parse_u64(trim(text)).value_or(kUnlimited); }

std::optional<std::uint64_t> parse_keyed_value(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text)) {
    line = trim(line);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || !is_space(line[key.size()])) continue;
    return parse_u64(trim(line.substr(key.size())));
  }
  return std::nullopt;
}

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
    if (auto cpu_max = read_cgroup_file(dir / "cpu.max")) stats.cpu_limit = parse_cpu_max(*cpu_max);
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
    // The cpu controller may be mounted alone, or together with cpuacct.
    fs::path cpu = root_ / "cpu";
    for (const char* name : {"cpu,cpuacct", "cpuacct,cpu"}) {
      if (::access((root_ / name).c_str(), F_OK) == 0) cpu = root_ / name;
    }
    auto quota = read_cgroup_file(cpu / relative / "cpu.cfs_quota_us");
    auto period = read_cgroup_file(cpu / relative / "cpu.cfs_period_us");
    if (quota && period) stats.cpu_limit = cpu_limit_of_quota(*quota, *period);
  }
  stats.timestamp = std::chrono::steady_clock::now();
  return stats;
}

core::Result<CgroupOomEvents> CgroupStatsReader::read_oom_events(const fs::path& relative) const {
  CgroupOomEvents events;
  if (is_unified()) {
    const fs::path dir = root_ / relative;
    auto counted = KORVAN_TRY(read_cgroup_file(dir / "memory.events"));
    auto max = KORVAN_TRY(read_cgroup_file(dir / "memory.max"));
    events.kills = parse_keyed_value(counted, "oom_kill").value_or(0);
    events.memory_limit = parse_memory_max(max);
  } else {
    const fs::path dir = root_ / "memory" / relative;
    auto control = KORVAN_TRY(read_cgroup_file(dir / "memory.oom_control"));
    auto limit = KORVAN_TRY(read_cgroup_file(dir / "memory.limit_in_bytes"));
    events.kills = parse_keyed_value(control, "oom_kill").value_or(0);
    auto limit_value = parse_u64(trim(limit));
    events.memory_limit = limit_value && *limit_value < kV1NoLimit ? *limit_value : kUnlimited;
  }
  return events;
}

}  // namespace korvan::agent
