#include "core/src/process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::core {

namespace {

// The parent of every process now listed in /proc.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the command name may hold anything, so
    // the fields are read after its last ")".
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren == nullptr || close_paren + 4 >= buf + n) continue;
    pid_t ppid = static_cast<pid_t>(std::strtol(close_paren + 4, nullptr, 10));
    out.emplace_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), ppid);
  }
  return out;
}

bool contains(const std::vector<pid_t>& v, pid_t p) { return std::find(v.begin(), v.end(), p) != v.end(); }

}  // namespace

std::vector<pid_t> process_descendants(pid_t root) {
  if (root <= 0) return {};
  std::vector<pid_t> tree{root};
  const auto parents = process_parents();
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents)
      if (contains(tree, ppid) && !contains(tree, pid)) {
        tree.push_back(pid);
        grew = true;
      }
  }
  return tree;
}

void kill_process_tree(pid_t root, const std::function<void(const std::vector<pid_t>&)>& stopped) {
  if (root <= 0) return;
  std::vector<pid_t> tree{root};
  ::kill(root, SIGSTOP);
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    for (const auto& [pid, ppid] : process_parents()) {
      if (!contains(tree, ppid) || contains(tree, pid)) continue;
      ::kill(pid, SIGSTOP);
      tree.push_back(pid);
      grew = true;
    }
    if (!grew) break;
  }
  if (stopped) stopped(tree);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  ::kill(-root, SIGKILL);
}

}  // namespace korvan::core
