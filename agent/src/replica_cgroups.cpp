#include "agent/src/replica_cgroups.hpp"
#include "core/src/clock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/src/file_read.hpp"
#include "core/src/tree_walk.hpp"
#include "core/src/process.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScopePrefix = "korvan-";
constexpr std::string_view kScopeSuffix = ".scope";

std::vector<pid_t> procs_of(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir / "cgroup.procs");
  for (long pid; in >> pid;)
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// Whether `pid` is in a cgroup whose path ends with "/{leaf}" (its
// /proc/{pid}/cgroup lines are "{id}:{controllers}:{path}").
bool in_cgroup(pid_t pid, const std::string& leaf) {
  auto text = core::read_file("/proc/" + std::to_string(pid) + "/cgroup", 1u << 16);
  if (!text) return false;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const std::string want = "/" + leaf;
    if (line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0) return true;
  }
  return false;
}

std::set<pid_t> processes_of(const ReplicaCgroup& cgroup) {
  std::set<pid_t> all;
  for (const auto& dir : cgroup.dirs)
    for (pid_t pid : procs_of(dir)) all.insert(pid);
  return all;
}

// Sends `sig` to each process still in the cgroup named `leaf`, through a
// pidfd opened before the check.
void signal_all(const std::set<pid_t>& pids, const std::string& leaf, int sig) {
  for (pid_t pid : pids) {
    const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (raw < 0) continue;  // gone
    core::UniqueFd pidfd(raw);
    if (!in_cgroup(pid, leaf)) continue;
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
  }
}

bool wait_empty(const ReplicaCgroup& cgroup, std::chrono::milliseconds limit) {
  const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), limit);
  for (;;) {
    if (!cgroup.has_processes()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// "\040" and the like in /proc/self/mountinfo's paths.
std::string unescape_mount_path(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<std::string> mount_points_at_or_below(const fs::path& dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  const std::string& want = dir.native();
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    point = unescape_mount_path(point);
    if (point.compare(0, want.size(), want) == 0 && (point.size() == want.size() || point[want.size()] == '/'))
      found.push_back(point);
  }
  return found;
}

}  // namespace

bool ReplicaCgroup::has_processes() const {
  for (const auto& dir : dirs)
    if (!procs_of(dir).empty()) return true;
  return false;
}

std::vector<ReplicaCgroup> find_replica_cgroups(std::string_view prefix, const fs::path& cgroup_root) {
  std::map<std::string, ReplicaCgroup> found;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  for (fs::directory_iterator it(cgroup_root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (it->is_symlink(link_ec) || !it->is_directory(link_ec)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) continue;
    auto look = [&](const fs::path& parent, auto name_of) {
      std::error_code inner;
      for (fs::directory_iterator c(parent, inner), cend; !inner && c != cend; c.increment(inner)) {
        std::error_code dir_ec;
        if (c->is_symlink(dir_ec) || !c->is_directory(dir_ec)) continue;
        const std::string container = name_of(c->path().filename().string());
        if (container.empty() || container.compare(0, prefix.size(), prefix) != 0) continue;
        auto& entry = found[container];
        entry.container = container;
        entry.dirs.push_back(c->path());
      }
    };
    look(it->path() / "korvan", [](const std::string& name) { return name; });
    look(it->path() / "system.slice", [](const std::string& name) -> std::string {
      if (name.size() <= kScopePrefix.size() + kScopeSuffix.size() || name.compare(0, kScopePrefix.size(), kScopePrefix) != 0 ||
          name.compare(name.size() - kScopeSuffix.size(), kScopeSuffix.size(), kScopeSuffix) != 0)
        return "";
      return name.substr(kScopePrefix.size(), name.size() - kScopePrefix.size() - kScopeSuffix.size());
    });
  }
  std::vector<ReplicaCgroup> out;
  for (auto& [_, entry] : found) out.push_back(std::move(entry));
  return out;
}

core::Result<std::vector<int>> end_replica_cgroup(const ReplicaCgroup& cgroup, std::chrono::milliseconds grace) {
  if (cgroup.dirs.empty()) return std::vector<int>{};
  const std::string leaf = cgroup.dirs.front().filename().string();
  const auto first = processes_of(cgroup);
  const std::vector<int> ended(first.begin(), first.end());
  if (cgroup.has_processes()) {
    signal_all(processes_of(cgroup), leaf, SIGTERM);
    // A container's first process ignores SIGTERM unless it handles it:
    // the rest goes after the grace period.
    if (!wait_empty(cgroup, grace)) {
      for (int round = 0; round < 20 && cgroup.has_processes(); ++round) {
        signal_all(processes_of(cgroup), leaf, SIGKILL);
        wait_empty(cgroup, std::chrono::milliseconds(500));
      }
    }
  }
  if (cgroup.has_processes())
    return core::Error::make("Failed to end the processes of replica " + cgroup.container + " (cgroup " +
                             cgroup.dirs.front().string() + ")");
  for (const auto& dir : cgroup.dirs) {
    // An emptied cgroup may stay busy for a moment while the kernel lets go.
    bool removed = false;
    for (int round = 0; round < 50 && !removed; ++round) {
      removed = ::rmdir(dir.c_str()) == 0 || errno == ENOENT;
      if (!removed && errno != EBUSY)
        return core::Error::from_errno(errno, "Failed to remove cgroup " + dir.string());
      if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!removed) return core::Error::make("Failed to remove cgroup " + dir.string() + ": still busy");
  }
  return ended;
}

core::Status release_bundle(const fs::path& dir) {
  auto points = mount_points_at_or_below(dir);
  // The deepest first: a mount on top of another goes before it.
  std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& point : points) {
    for (int i = 0; i < 8; ++i) {
      if (::umount2(point.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
      if (errno == EINVAL || errno == ENOENT) break;  // no longer a mount point
      if (errno == EBUSY && ::umount2(point.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) == 0) continue;
      return core::Error::from_errno(errno, "Failed to unmount " + point);
    }
  }
  if (auto removed = core::remove_tree_at(dir); !removed)
    return std::move(removed).error().with_context("Failed to remove " + dir.string());
  return core::ok();
}

}  // namespace korvan::agent
