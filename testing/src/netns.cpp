#include "testing/src/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace korvan::testing {

namespace {

ino_t netns_inode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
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
  if (original_.valid()) (void)::setns(original_.get(), CLONE_NEWNET);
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
