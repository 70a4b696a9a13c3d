#include "agent/src/bundle.hpp"
#include "agent/src/storage_manager.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/src/env.hpp"
#include "agent/src/oci_files.hpp"
#include "agent/src/seccomp_profile.hpp"
#include "observability/src/log.hpp"
#include "spec/src/types.hpp"
#include "spec/src/validate.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Whether the kernel accounts swap to cgroups: the v1 memory controller's
// memsw files, or on a unified hierarchy memory.swap.max in the cgroups
// below the root (the root itself has none). Read once.
bool host_limits_swap() {
  static const bool limits = [] {
    std::error_code ec;
    if (fs::exists("/sys/fs/cgroup/memory/memory.memsw.limit_in_bytes", ec)) return true;
    if (!fs::exists("/sys/fs/cgroup/cgroup.controllers", ec)) return false;
    for (fs::directory_iterator it("/sys/fs/cgroup", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && fs::exists(it->path() / "memory.swap.max", ec)) return true;
    return false;
  }();
  return limits;
}

constexpr std::string_view kTarget = "korvan_agent::bundle";

core::Error invalid_spec(std::string text) { return agent_error::invalid_spec(text); }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Unsigned 32-bit decimal with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The reasons of the integer reader behind "invalid number: ".
std::optional<std::string> integer_error(std::string_view s) {
  if (s.empty()) return "cannot parse integer from empty string";
  std::string_view digits = s.front() == '+' ? s.substr(1) : s;
  if (digits.empty()) return "invalid digit found in string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  if (!parse_u64(s)) return "number too large to fit in target type";
  return std::nullopt;
}

std::string env_name(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

json mount(std::string destination, std::string type, std::string source, std::vector<std::string> options) {
  json m = json::object();
  m["destination"] = std::move(destination);
  m["type"] = std::move(type);
  m["source"] = std::move(source);
  m["options"] = std::move(options);
  return m;
}

json standard_mounts(bool privileged) {
  json mounts = json::array();
  mounts.push_back(mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}));
  mounts.push_back(mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}));
  mounts.push_back(mount("/dev/pts", "devpts", "devpts",
                         {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}));
  mounts.push_back(mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}));
  mounts.push_back(mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}));
  std::vector<std::string> sys{"nosuid", "noexec", "nodev"};
  if (!privileged) sys.push_back("ro");
  mounts.push_back(mount("/sys", "sysfs", "sysfs", sys));
  if (privileged) {
    mounts.push_back(mount("/sys/fs/cgroup", "cgroup2", "cgroup", {"nosuid", "noexec", "nodev", "relatime"}));
  } else {
    // Type "cgroup" is the runtime's own cgroup mount: cgroup2 on a unified
    // host, the v1 controllers on a hybrid one; inside the container's cgroup
    // namespace either shows only the container's own cgroup. Read-only, so
    // the container cannot raise its limits or make cgroups of its own.
    mounts.push_back(mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}));
  }
  return mounts;
}

json cgroup_rule(bool allow, std::optional<std::string> type, std::optional<std::int64_t> major,
                 std::optional<std::int64_t> minor, std::string access) {
  json r = json::object();
  r["allow"] = allow;
  if (type) r["type"] = *type;
  if (major) r["major"] = *major;
  if (minor) r["minor"] = *minor;
  r["access"] = std::move(access);
  return r;
}

json device_node(const std::string& path, const HostDevice& dev) {
  json d = json::object();
  d["path"] = path;
  d["type"] = dev.type;
  d["major"] = dev.major;
  d["minor"] = dev.minor;
  d["fileMode"] = 438;
  d["uid"] = 0;
  d["gid"] = 0;
  return d;
}

const DeviceLookup& effective(const DeviceLookup& lookup) {
  static const DeviceLookup host = lookup_host_device;
  return lookup ? lookup : host;
}

// The soft and hard NOFILE limit for the container: 1024, unless the agent's
// own hard limit is lower, since a runtime without CAP_SYS_RESOURCE cannot
// raise it and the container would fail to start.
std::uint64_t nofile_limit() {
  constexpr std::uint64_t kWanted = 1024;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kWanted)
    return lim.rlim_max;
  return kWanted;
}

}  // namespace

std::optional<HostDevice> lookup_host_device(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  HostDevice dev;
  dev.type = S_ISCHR(st.st_mode) ? "c" : S_ISBLK(st.st_mode) ? "b" : "u";
  dev.major = static_cast<std::int64_t>(major(st.st_rdev));
  dev.minor = static_cast<std::int64_t>(minor(st.st_rdev));
  return dev;
}

const std::vector<std::string>& known_capabilities() {
  static const std::vector<std::string> caps = {
      "CAP_AUDIT_CONTROL", "CAP_AUDIT_READ",   "CAP_AUDIT_WRITE",     "CAP_BLOCK_SUSPEND", "CAP_BPF",
      "CAP_CHECKPOINT_RESTORE", "CAP_CHOWN",   "CAP_DAC_OVERRIDE",    "CAP_DAC_READ_SEARCH", "CAP_FOWNER",
      "CAP_FSETID",        "CAP_IPC_LOCK",     "CAP_IPC_OWNER",       "CAP_KILL",          "CAP_LEASE",
      "CAP_LINUX_IMMUTABLE", "CAP_MAC_ADMIN",  "CAP_MAC_OVERRIDE",    "CAP_MKNOD",         "CAP_NET_ADMIN",
      "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_RAW",     "CAP_PERFMON",       "CAP_SETGID",
      "CAP_SETFCAP",       "CAP_SETPCAP",      "CAP_SETUID",          "CAP_SYS_ADMIN",     "CAP_SYS_BOOT",
      "CAP_SYS_CHROOT",    "CAP_SYS_MODULE",   "CAP_SYS_NICE",        "CAP_SYS_PACCT",     "CAP_SYS_PTRACE",
      "CAP_SYS_RAWIO",     "CAP_SYS_RESOURCE", "CAP_SYS_TIME",        "CAP_SYS_TTY_CONFIG", "CAP_SYSLOG",
      "CAP_WAKE_ALARM"};
  return caps;
}

std::set<std::string> agent_capabilities() {
  // Kernel capability numbers of the known names.
  static const std::map<std::string, int> kBits = {
      {"CAP_CHOWN", 0},          {"CAP_DAC_OVERRIDE", 1},   {"CAP_DAC_READ_SEARCH", 2}, {"CAP_FOWNER", 3},
      {"CAP_FSETID", 4},         {"CAP_KILL", 5},           {"CAP_SETGID", 6},          {"CAP_SETUID", 7},
      {"CAP_SETPCAP", 8},        {"CAP_LINUX_IMMUTABLE", 9}, {"CAP_NET_BIND_SERVICE", 10}, {"CAP_NET_BROADCAST", 11},
      {"CAP_NET_ADMIN", 12},     {"CAP_NET_RAW", 13},       {"CAP_IPC_LOCK", 14},       {"CAP_IPC_OWNER", 15},
      {"CAP_SYS_MODULE", 16},    {"CAP_SYS_RAWIO", 17},     {"CAP_SYS_CHROOT", 18},     {"CAP_SYS_PTRACE", 19},
      {"CAP_SYS_PACCT", 20},     {"CAP_SYS_ADMIN", 21},     {"CAP_SYS_BOOT", 22},       {"CAP_SYS_NICE", 23},
      {"CAP_SYS_RESOURCE", 24},  {"CAP_SYS_TIME", 25},      {"CAP_SYS_TTY_CONFIG", 26}, {"CAP_MKNOD", 27},
      {"CAP_LEASE", 28},         {"CAP_AUDIT_WRITE", 29},   {"CAP_AUDIT_CONTROL", 30},  {"CAP_SETFCAP", 31},
      {"CAP_MAC_OVERRIDE", 32},  {"CAP_MAC_ADMIN", 33},     {"CAP_SYSLOG", 34},         {"CAP_WAKE_ALARM", 35},
      {"CAP_BLOCK_SUSPEND", 36}, {"CAP_AUDIT_READ", 37},    {"CAP_PERFMON", 38},        {"CAP_BPF", 39},
      {"CAP_CHECKPOINT_RESTORE", 40}};
  std::set<std::string> out;
  auto status = read_utf8_file("/proc/self/status", 1u << 16);
  std::optional<std::uint64_t> mask;
  if (status) {
    for (std::string_view line : split_lines(*status)) {
      if (line.rfind("CapBnd:", 0) != 0) continue;
      std::string_view hex = trim(line.substr(7));
      std::uint64_t v = 0;
      bool ok = !hex.empty() && hex.size() <= 16;
      for (char c : hex) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        v = v * 16 + static_cast<std::uint64_t>(d < 0 ? 0 : d);
      }
      if (ok) mask = v;
    }
  }
  for (const auto& [name, bit] : kBits)
    if (!mask || (*mask >> bit) & 1u) out.insert(name);
  return out;
}

const std::vector<std::string>& default_capabilities() {
  static const std::vector<std::string> caps = {
      "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FSETID",  "CAP_FOWNER",           "CAP_MKNOD",
      "CAP_NET_RAW", "CAP_SETGID",      "CAP_SETUID",  "CAP_SETFCAP",          "CAP_SETPCAP",
      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT", "CAP_KILL", "CAP_AUDIT_WRITE"};
  return caps;
}

core::Result<std::uint64_t> parse_memory_string(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return core::Error::make("empty memory string");
  std::uint64_t multiplier = 1;
  std::string_view number = s;
  auto ends_with = [&](std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  if (s.size() >= 2 && ends_with("Ki")) multiplier = 1ull << 10, number = s.substr(0, s.size() - 2);
  else if (s.size() >= 2 && ends_with("Mi")) multiplier = 1ull << 20, number = s.substr(0, s.size() - 2);
  else if (s.size() >= 2 && ends_with("Gi")) multiplier = 1ull << 30, number = s.substr(0, s.size() - 2);
  else if (s.size() >= 2 && ends_with("Ti")) multiplier = 1ull << 40, number = s.substr(0, s.size() - 2);
  else {
    switch (s.back()) {
      case 'K': case 'k': multiplier = 1000ull; break;
      case 'M': case 'm': multiplier = 1000000ull; break;
      case 'G': case 'g': multiplier = 1000000000ull; break;
      case 'T': case 't': multiplier = 1000000000000ull; break;
      default: break;
    }
    if (multiplier != 1) number = s.substr(0, s.size() - 1);
  }
  if (auto err = integer_error(number)) return core::Error::make("invalid number: " + *err);
  std::uint64_t value = *parse_u64(number);
  if (value != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / value)
    return core::Error::make("memory size does not fit in 64 bits");
  return value * multiplier;
}

core::Result<json> build_storage_mounts(const std::vector<spec::StorageSpec>& storage, const VolumePaths& volume_paths) {
  json mounts = json::array();
  for (const auto& entry : storage) {
    const auto& v = entry.value;
    if (const auto* bind = std::get_if<spec::StorageSpec::Bind>(&v)) {
      mounts.push_back(mount(bind->target, "none", bind->source, {"rbind", bind->readonly ? "ro" : "rw"}));
    } else if (const auto* named = std::get_if<spec::StorageSpec::Named>(&v)) {
      auto it = volume_paths.find(named->name);
      if (it == volume_paths.end())
        return invalid_spec("volume '" + named->name + "' not prepared - ensure StorageManager.ensure_volume() was called");
      if (named->tier == spec::StorageTier::Network)
        KORVAN_WARN(kTarget, "Network storage tier is NOT SQLite-safe. Avoid using SQLite databases on this volume.",
                    {{"volume", named->name}, {"tier", spec::to_string(named->tier)}});
      mounts.push_back(mount(named->target, "none", path_text(it->second), {"rbind", named->readonly ? "ro" : "rw"}));
    } else if (const auto* anon = std::get_if<spec::StorageSpec::Anonymous>(&v)) {
      auto it = volume_paths.find(anonymous_volume_name(anon->target));
      if (it == volume_paths.end()) return invalid_spec("anonymous volume for '" + anon->target + "' not prepared");
      if (anon->tier == spec::StorageTier::Network)
        KORVAN_WARN(kTarget, "Network storage tier is NOT SQLite-safe.",
                    {{"target", anon->target}, {"tier", spec::to_string(anon->tier)}});
      mounts.push_back(mount(anon->target, "none", path_text(it->second), {"rbind", "rw"}));
    } else if (const auto* tmpfs = std::get_if<spec::StorageSpec::Tmpfs>(&v)) {
      std::vector<std::string> options{"nosuid", "nodev"};
      // The kernel reads "64m" or "50%" but not "64Mi": a byte count goes as bytes.
      if (tmpfs->size) {
        auto bytes = tmpfs->size->ends_with('i') ? spec::tmpfs_size_bytes(*tmpfs->size) : std::nullopt;
        options.push_back("size=" + (bytes ? std::to_string(*bytes) : *tmpfs->size));
      }
      if (tmpfs->mode) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%o", *tmpfs->mode);
        options.push_back(std::string("mode=") + buf);
      }
      mounts.push_back(mount(tmpfs->target, "tmpfs", "tmpfs", options));
    } else if (const auto* s3 = std::get_if<spec::StorageSpec::S3>(&v)) {
      const std::string key = s3_volume_key(s3->bucket, s3->prefix, s3->endpoint);
      auto it = volume_paths.find(key);
      if (it == volume_paths.end())
        return invalid_spec("S3 volume for bucket '" + s3->bucket +
                            "' not mounted - ensure StorageManager.mount_s3() was called");
      KORVAN_WARN(kTarget, "S3 storage is NOT SQLite-safe. Use for read-heavy workloads only.",
                  {{"bucket", s3->bucket}, {"target", s3->target}});
      mounts.push_back(mount(s3->target, "none", path_text(it->second), {"rbind", s3->readonly ? "ro" : "rw"}));
    }
  }
  return mounts;
}

core::Result<json> build_gpu_devices(const spec::ServiceSpec& service, const DeviceLookup& lookup_in) {
  const auto& lookup = effective(lookup_in);
  json nodes = json::array();
  for (const auto& dev : service.devices) {
    if (auto host = lookup(dev.path)) nodes.push_back(device_node(dev.path, *host));
  }
  if (const auto& gpu = service.resources.gpu) {
    std::vector<std::string> paths;
    auto dri = [&] {
      for (std::uint32_t i = 0; i < gpu->count; ++i) paths.push_back("/dev/dri/renderD" + std::to_string(128 + i));
      for (std::uint32_t i = 0; i < gpu->count; ++i) paths.push_back("/dev/dri/card" + std::to_string(i));
    };
    if (gpu->vendor == "nvidia") {
      paths = {"/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia-uvm-tools"};
      for (std::uint32_t i = 0; i < gpu->count; ++i) paths.push_back("/dev/nvidia" + std::to_string(i));
    } else if (gpu->vendor == "amd") {
      paths = {"/dev/kfd"};
      dri();
    } else if (gpu->vendor == "intel") {
      dri();
    } else {
      KORVAN_WARN(kTarget, "Unknown GPU vendor, attempting DRI device passthrough", {{"vendor", gpu->vendor}});
      dri();
    }
    for (const auto& path : paths) {
      auto host = lookup(path);
      if (!host) {
        KORVAN_WARN(kTarget, "GPU device " + path + " not found on host, skipping");
        continue;
      }
      nodes.push_back(device_node(path, *host));
    }
  }
  return nodes;
}

core::Result<json> build_linux_resources(bool host_network, const spec::ServiceSpec& service,
                                         const DeviceLookup& lookup_in) {
  const auto& lookup = effective(lookup_in);
  json linux_section = json::object();
  json resources = json::object();

  json rules = json::array();
  if (service.privileged) {
    rules.push_back(cgroup_rule(true, std::nullopt, std::nullopt, std::nullopt, "rwm"));
  } else {
    rules.push_back(cgroup_rule(false, std::nullopt, std::nullopt, std::nullopt, "rwm"));
    for (auto [maj, min] : std::vector<std::pair<int, int>>{{1, 3}, {1, 5}, {1, 7}, {1, 8}, {1, 9}, {5, 0}, {5, 1}, {5, 2}})
      rules.push_back(cgroup_rule(true, "c", maj, min, "rwm"));
    rules.push_back(cgroup_rule(true, "c", 136, std::nullopt, "rwm"));
    for (const auto& dev : service.devices) {
      auto host = lookup(dev.path);
      if (!host) {
        KORVAN_WARN(kTarget, "Failed to get device info for " + dev.path + ", skipping");
        continue;
      }
      std::string access;
      if (dev.read) access += 'r';
      if (dev.write) access += 'w';
      if (dev.mknod) access += 'm';
      if (access.empty()) access = "rw";
      rules.push_back(cgroup_rule(true, host->type, host->major, host->minor, access));
    }
    if (const auto& gpu = service.resources.gpu) {
      auto any_minor = [&](int maj) { rules.push_back(cgroup_rule(true, "c", maj, std::nullopt, "rwm")); };
      if (gpu->vendor == "nvidia") {
        any_minor(195);
        any_minor(510);
      } else if (gpu->vendor == "amd") {
        any_minor(226);
        any_minor(234);
      } else if (gpu->vendor == "intel") {
        any_minor(226);
      } else {
        KORVAN_WARN(kTarget, "Unknown GPU vendor, allowing DRI devices (major 226)", {{"vendor", gpu->vendor}});
        any_minor(226);
      }
    }
  }
  resources["devices"] = std::move(rules);

  if (service.resources.memory) {
    auto limit = parse_memory_string(*service.resources.memory);
    if (!limit) return invalid_spec("invalid memory limit: " + limit.error().flat());
    json memory = json::object();
    memory["limit"] = *limit;
    // Memory and swap together: without it a replica swaps past its limit
    // for as long as the host has swap, and the limit bounds nothing. A
    // kernel that accounts no swap has nothing to set (runc would fail on
    // the missing file), and there a replica cannot swap past it either way.
    if (host_limits_swap()) memory["swap"] = *limit;
    resources["memory"] = std::move(memory);
  }
  if (service.resources.cpu) {
    // Truncated toward zero, saturating; NaN gives 0. The kernel refuses a
    // quota under 1 ms: a limit under 0.01 CPU gets the longest period (1 s)
    // instead of the usual 100 ms, which keeps it exact down to 0.001.
    std::int64_t period = 100000;
    double q = *service.resources.cpu * static_cast<double>(period);
    if (q > 0 && q < 1000.0) {
      period = 1000000;
      q = std::max(1000.0, std::round(*service.resources.cpu * static_cast<double>(period)));
    }
    std::int64_t quota = 0;
    if (std::isnan(q)) quota = 0;
    else if (q >= 9223372036854775807.0) quota = std::numeric_limits<std::int64_t>::max();
    else if (q <= -9223372036854775808.0) quota = std::numeric_limits<std::int64_t>::min();
    else quota = static_cast<std::int64_t>(q);
    json cpu = json::object();
    cpu["quota"] = quota;
    cpu["period"] = period;
    resources["cpu"] = std::move(cpu);
  }
  if (!service.privileged) resources["pids"] = json{{"limit", kReplicaPidsLimit}};
  linux_section["resources"] = std::move(resources);

  json namespaces = json::array();
  for (const char* ns : {"pid", "ipc", "uts", "mount"}) namespaces.push_back(json{{"type", ns}});
  if (!host_network) namespaces.push_back(json{{"type", "network"}});
  if (!service.privileged) namespaces.push_back(json{{"type", "cgroup"}});
  linux_section["namespaces"] = std::move(namespaces);

  auto nodes = KORVAN_TRY(build_gpu_devices(service, lookup));
  if (!nodes.empty()) linux_section["devices"] = std::move(nodes);

  if (service.privileged) {
    linux_section["maskedPaths"] = json::array();
    linux_section["readonlyPaths"] = json::array();
  } else {
    linux_section["maskedPaths"] = {"/proc/acpi",        "/proc/asound",     "/proc/kcore",       "/proc/keys",
                                    "/proc/latency_stats", "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug",
                                    "/proc/scsi",        "/sys/firmware"};
    // The v1 controllers of a hybrid host are mounted read-only on a tmpfs
    // that stays writable: made read-only here.
    linux_section["readonlyPaths"] = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger",
                                      "/sys/fs/cgroup"};
  }
  return linux_section;
}

core::Result<json> build_oci_spec(const BundleBuilder& builder, const ContainerId& id, const spec::ServiceSpec& service,
                                  const VolumePaths& volume_paths) {
  const auto& image = builder.image_config;

  // 1. User: "uid[:gid[:...]]"; a name (or anything unreadable) becomes 0.
  std::uint32_t uid = 0, gid = 0;
  if (image && image->user && !image->user->empty()) {
    std::string_view user = *image->user;
    auto colon = user.find(':');
    uid = parse_u32(user.substr(0, colon)).value_or(0);
    if (colon == std::string_view::npos) {
      gid = uid;
    } else {
      std::string_view rest = user.substr(colon + 1);
      gid = parse_u32(rest.substr(0, rest.find(':'))).value_or(0);
    }
  }

  // 2. Environment.
  std::vector<std::string> env;
  std::set<std::string> seen;
  auto has = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return env_name(e) == name; });
  };
  if (image && image->env)
    for (const auto& e : *image->env) {
      env.push_back(e);
      seen.insert(env_name(e));
    }
  if (!has("PATH")) env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  if (!has("TERM")) env.push_back("TERM=xterm");
  for (const auto& e : env) seen.insert(env_name(e));
  auto put = [&](std::string entry) {
    std::string name = env_name(entry);
    if (seen.count(name)) std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
    env.push_back(std::move(entry));
    seen.insert(name);
  };
  auto resolved = resolve_env_value(service.env);
  if (!resolved) return invalid_spec("environment variable resolution failed: " + resolved.error().flat());
  for (const auto& w : resolved->warnings) KORVAN_WARN(kTarget, w, {{"container", id.to_string()}});
  for (auto& e : resolved->vars) put(std::move(e));
  for (const auto& [name, value] : builder.extra_env) put(name + "=" + value);

  // 3. Capabilities and 4. noNewPrivileges.
  std::vector<std::string> caps;
  if (service.privileged) {
    caps = known_capabilities();
  } else if (!service.capabilities.empty()) {
    std::set<std::string> wanted;
    for (const auto& c : service.capabilities) {
      std::string up;
      for (char ch : c) up += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
      if (up.rfind("CAP_", 0) != 0) up = "CAP_" + up;
      wanted.insert(up);
    }
    for (const auto& known : known_capabilities())
      if (wanted.count(known)) caps.push_back(known);
  } else {
    caps = default_capabilities();
  }
  bool no_new_privileges = !service.privileged && service.capabilities.empty();
  {
    const std::set<std::string> available =
        builder.available_capabilities ? *builder.available_capabilities : agent_capabilities();
    std::vector<std::string> kept;
    for (auto& c : caps) {
      if (available.count(c)) {
        kept.push_back(std::move(c));
      } else if (!service.privileged) {
        KORVAN_WARN(kTarget, "capability " + c + " is not available to the agent, the container runs without it",
                    {{"container", id.to_string()}});
      }
    }
    caps = std::move(kept);
  }

  // 5. Working directory.
  std::string cwd = "/";
  if (builder.cwd) cwd = *builder.cwd;
  else if (service.command.workdir) cwd = *service.command.workdir;
  else if (image && image->working_dir && !image->working_dir->empty()) cwd = *image->working_dir;

  // 6. Arguments.
  std::vector<std::string> args;
  const auto& command = service.command;
  if (builder.args) {
    args = *builder.args;
  } else if (command.entrypoint) {
    args = *command.entrypoint;
    if (command.args) args.insert(args.end(), command.args->begin(), command.args->end());
  } else if (command.args && !command.args->empty()) {
    args = *command.args;
  } else if (auto full = image ? image->full_command() : std::nullopt; full && !full->empty()) {
    args = *full;
  } else {
    args = {"/bin/sh"};
  }

  // 7. Process.
  json process = json::object();
  process["terminal"] = false;
  process["user"] = json{{"uid", uid}, {"gid", gid}};
  process["args"] = args;
  process["env"] = env;
  process["cwd"] = cwd;
  json capabilities = json::object();
  capabilities["bounding"] = caps;
  capabilities["effective"] = caps;
  capabilities["inheritable"] = json::array();
  capabilities["permitted"] = caps;
  capabilities["ambient"] = json::array();
  process["capabilities"] = std::move(capabilities);
  std::uint64_t nofile = nofile_limit();
  process["rlimits"] = json::array({json{{"type", "RLIMIT_NOFILE"}, {"hard", nofile}, {"soft", nofile}}});
  process["noNewPrivileges"] = no_new_privileges;

  // 8-9. Root and mounts.
  json mounts = standard_mounts(service.privileged);
  auto storage = KORVAN_TRY(build_storage_mounts(service.storage, volume_paths));
  for (auto& m : storage) mounts.push_back(std::move(m));
  if (builder.resolv_conf)
    mounts.push_back(mount("/etc/resolv.conf", "none", path_text(*builder.resolv_conf),
                           {"rbind", "ro", "nosuid", "nodev", "noexec"}));

  // 10. Linux section.
  auto linux_section = KORVAN_TRY(build_linux_resources(builder.host_network, service, builder.device_lookup));
  if (builder.cgroups_path) linux_section["cgroupsPath"] = *builder.cgroups_path;
  if (!service.privileged) linux_section["seccomp"] = seccomp_profile(caps);

  // 11-12. Assemble.
  json doc = json::object();
  doc["ociVersion"] = "1.0.2";
  doc["process"] = std::move(process);
  doc["root"] = json{{"path", "rootfs"}, {"readonly", false}};
  doc["hostname"] = builder.hostname ? *builder.hostname : id.to_string();
  doc["mounts"] = std::move(mounts);
  doc["annotations"] = json::object();
  doc["linux"] = std::move(linux_section);
  return doc;
}

}  // namespace korvan::agent
