#include "testing/src/netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace korvan::testing {

namespace {

ino_t netns_inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Processes other than this one whose network namespace has inode `ns`.
std::vector<pid_t> processes_in_netns(ino_t ns) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == ::getpid()) continue;
    if (netns_inode("/proc/" + std::string(e->d_name) + "/ns/net") == ns) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace

PrivateNetns::PrivateNetns() {
  original_ = core::UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!original_.valid()) return;
  if (::unshare(CLONE_NEWNET) != 0) return;
  core::ProcessOptions lo;
  lo.argv = {"ip", "link", "set", "lo", "up"};
  auto out = core::run_process_sync(lo);
  ok_ = out && out->success();
}

PrivateNetns::~PrivateNetns() {
  if (!original_.valid()) return;
  // What a test's processes left running here (wireguard-go after a deploy
  // that died before its teardown) would keep the namespace and its
  // interfaces alive for good: they end with the test. The test's own checks
  // have already seen them.
  if (ok_) {
    const ino_t ours = netns_inode("/proc/thread-self/ns/net");
    for (pid_t pid : processes_in_netns(ours)) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!processes_in_netns(ours).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)::setns(original_.get(), CLONE_NEWNET);
}

core::Result<NetnsProcess> NetnsProcess::start() {
  core::ProcessOptions opts;
  opts.argv = {"unshare", "--net", "--", "sleep", "600"};
  opts.out = core::Stdio::null();
  opts.err = core::Stdio::null();
  auto child = core::ChildProcess::spawn(opts);
  if (!child) return std::move(child).error();
  // `unshare` makes the namespace and then becomes `sleep` in the same
  // process: ready once its namespace is no longer ours.
  const ino_t ours = netns_inode("/proc/thread-self/ns/net");
  const std::string theirs = "/proc/" + std::to_string(child->pid()) + "/ns/net";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    const ino_t ino = netns_inode(theirs);
    if (ino != 0 && ino != ours) break;
    if (std::chrono::steady_clock::now() > deadline) return core::Error::make("unshare did not make a namespace");
    std::this_thread::yield();
  }
  return NetnsProcess(std::move(*child));
}

bool join_netns_of(pid_t pid, std::string& error) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::setns(fd.get(), CLONE_NEWNET) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace korvan::testing
