#include "agent/src/runtimes/wasm_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "agent/src/oci_files.hpp"
#include "core/src/process.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kCpuPeriodUs = 100000;

bool path_exists(const fs::path& p) { return ::access(p.c_str(), F_OK) == 0; }

core::Status write_text(const fs::path& file, const std::string& text) {
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno, "failed to open " + file.string());
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return core::Error::from_errno(errno, "failed to write " + file.string());
  return core::ok();
}

// A directory made or found; `made` says whether removal is ours.
core::Status make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return core::Error::from_errno(errno, "failed to create cgroup " + dir.string());
  return core::ok();
}

// Whether `dir` can take a child cgroup of ours: it exists and we may
// create directories there.
bool usable(const fs::path& dir) { return path_exists(dir) && ::access(dir.c_str(), W_OK) == 0; }

std::int64_t cpu_quota(double cpus) {
  double q = cpus * static_cast<double>(kCpuPeriodUs);
  if (std::isnan(q) || q < 1000.0) return 1000;  // the kernel's smallest quota
  if (q > 1e15) return static_cast<std::int64_t>(1e15);
  return static_cast<std::int64_t>(q);
}

}  // namespace

GuestCgroupSupport detect_guest_cgroup_support(const fs::path& root) {
  GuestCgroupSupport s;
  if (path_exists(root / "cgroup.controllers")) {
    s.unified = true;
    auto text = read_utf8_file(root / "cgroup.subtree_control", 4096);
    const std::string enabled = text ? " " + *text + " " : std::string();
    auto has = [&](const char* c) {
      return enabled.find(std::string(" ") + c + " ") != std::string::npos ||
             enabled.find(std::string(" ") + c + "\n") != std::string::npos;
    };
    if (!usable(root)) {
      s.memory_missing = s.cpu_missing = "the cgroup hierarchy " + root.string() + " is not writable";
      return s;
    }
    if (has("memory")) s.memory = root / "korvan";
    else s.memory_missing = "the memory controller is not enabled in " + root.string();
    if (has("cpu")) s.cpu = root / "korvan";
    else s.cpu_missing = "the cpu controller is not enabled in " + root.string();
    return s;
  }
  if (usable(root / "memory") && path_exists(root / "memory" / "memory.limit_in_bytes")) s.memory = root / "memory" / "korvan";
  else s.memory_missing = "no writable memory cgroup hierarchy under " + root.string();
  if (usable(root / "cpu") && path_exists(root / "cpu" / "cpu.cfs_quota_us")) s.cpu = root / "cpu" / "korvan";
  else s.cpu_missing = "no writable cpu cgroup hierarchy under " + root.string();
  return s;
}

core::Result<GuestCgroup> GuestCgroup::create(const GuestCgroupSupport& support, const std::string& name,
                                              const GuestLimits& limits) {
  GuestCgroup cg;
  cg.unified_ = support.unified;
  auto enter = [&cg, &name](const fs::path& parent) -> core::Result<fs::path> {
    const fs::path dir = parent / name;
    for (const auto& d : cg.dirs_)
      if (d == dir) return dir;
    KORVAN_TRY(make_dir(parent));
    if (::mkdir(dir.c_str(), 0755) != 0) return core::Error::from_errno(errno, "failed to create cgroup " + dir.string());
    cg.dirs_.push_back(dir);
    return dir;
  };
  if (support.unified && ((limits.memory_bytes && support.memory) || (limits.cpus && support.cpu))) {
    // Controllers reach a child only when its parent hands them down.
    KORVAN_TRY(make_dir(*(support.memory ? support.memory : support.cpu)));
    std::string controllers;
    if (limits.memory_bytes && support.memory) controllers += "+memory ";
    if (limits.cpus && support.cpu) controllers += "+cpu ";
    KORVAN_TRY(write_text(*(support.memory ? support.memory : support.cpu) / "cgroup.subtree_control", controllers));
  }
  if (limits.memory_bytes && support.memory) {
    const fs::path dir = KORVAN_TRY(enter(*support.memory));
    cg.memory_dir_ = dir;
    const std::string bytes = std::to_string(*limits.memory_bytes);
    if (support.unified) {
      KORVAN_TRY(write_text(dir / "memory.max", bytes));
      if (path_exists(dir / "memory.swap.max")) KORVAN_TRY(write_text(dir / "memory.swap.max", "0"));
    } else {
      KORVAN_TRY(write_text(dir / "memory.limit_in_bytes", bytes));
      // Swap would let a guest go past its limit: memory and swap together
      // get the same bound.
      if (path_exists(dir / "memory.memsw.limit_in_bytes")) KORVAN_TRY(write_text(dir / "memory.memsw.limit_in_bytes", bytes));
    }
  }
  if (limits.cpus && support.cpu) {
    const fs::path dir = KORVAN_TRY(enter(*support.cpu));
    const std::string quota = std::to_string(cpu_quota(*limits.cpus));
    if (support.unified) {
      KORVAN_TRY(write_text(dir / "cpu.max", quota + " " + std::to_string(kCpuPeriodUs)));
    } else {
      KORVAN_TRY(write_text(dir / "cpu.cfs_period_us", std::to_string(kCpuPeriodUs)));
      KORVAN_TRY(write_text(dir / "cpu.cfs_quota_us", quota));
    }
  }
  return cg;
}

GuestCgroup::~GuestCgroup() {
  // A cgroup goes once its last process has; the kernel may take a moment
  // to let go of processes that just ended.
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (::rmdir(it->c_str()) == 0 || errno == ENOENT) break;
      if (errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::vector<fs::path> GuestCgroup::procs_files() const {
  std::vector<fs::path> out;
  for (const auto& d : dirs_) out.push_back(d / "cgroup.procs");
  return out;
}

bool GuestCgroup::memory_limit_hit() const {
  if (!memory_dir_) return false;
  if (unified_) {
    auto events = read_utf8_file(*memory_dir_ / "memory.events", 4096);
    if (!events) return false;
    for (auto line : split_lines(*events)) {
      if (line.rfind("oom_kill ", 0) == 0) return parse_u64(line.substr(9)).value_or(0) > 0;
    }
    return false;
  }
  // v1: the limit was reached (failcnt) and a process was killed for it
  // (oom_kill in memory.oom_control, on kernels that count it).
  auto control = read_utf8_file(*memory_dir_ / "memory.oom_control", 4096);
  if (control) {
    for (auto line : split_lines(*control))
      if (line.rfind("oom_kill ", 0) == 0) return parse_u64(line.substr(9)).value_or(0) > 0;
  }
  auto failcnt = read_utf8_file(*memory_dir_ / "memory.failcnt", 64);
  return failcnt && parse_u64(std::string(*failcnt).substr(0, failcnt->find('\n'))).value_or(0) > 0;
}

std::vector<std::string> join_cgroups_argv(const std::vector<fs::path>& procs, const std::vector<std::string>& command) {
  // "$$" is the shell's own pid, which `exec` hands on to the command.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "while [ \"$1\" != -- ]; do echo $$ > \"$1\" || exit 125; shift; done; "
                                   "shift; exec \"$@\"",
                                   "korvan-guest-limits"};
  for (const auto& p : procs) argv.push_back(p.string());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace korvan::agent
