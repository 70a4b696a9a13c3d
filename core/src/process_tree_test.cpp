#include "core/src/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/src/process.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

bool alive(pid_t pid) {
  // A zombie left for its new parent to reap counts as gone.
  std::string stat;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) stat.assign(buf, static_cast<std::size_t>(n));
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(KillProcessTree, ReachesDescendantsThatLeftTheGroupAndSession) {
  // The child starts one sleeper in its own group and one in a new session
  // (as an OCI runtime starts a container), then waits.
  ProcessOptions opts;
  opts.argv = {"sh", "-c", "sleep 600 & echo $!; setsid sleep 600 & echo $!; wait"};
  auto child = ChildProcess::spawn(opts);
  ASSERT_TRUE(child) << child.error().flat();
  const int out = child->take_stdout_fd().release();
  std::string text;
  char buf[256];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    ssize_t n = ::read(out, buf, sizeof buf);
    ASSERT_GT(n, 0);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out);
  const pid_t in_group = static_cast<pid_t>(std::stol(text.substr(0, text.find('\n'))));
  const pid_t in_session = static_cast<pid_t>(std::stol(text.substr(text.find('\n') + 1)));
  ASSERT_TRUE(alive(in_group));

  // A snapshot names the same processes and stops none of them.
  const auto snapshot = process_descendants(child->pid());
  EXPECT_EQ(snapshot.front(), child->pid());
  for (pid_t pid : {in_group, in_session}) {
    EXPECT_NE(std::find(snapshot.begin(), snapshot.end(), pid), snapshot.end()) << pid;
    EXPECT_TRUE(alive(pid));
  }

  std::vector<pid_t> seen;
  kill_process_tree(child->pid(), [&seen](const std::vector<pid_t>& tree) { seen = tree; });
  EXPECT_GE(seen.size(), 3u);
  EXPECT_TRUE(child->wait());
  EXPECT_TRUE(testing::wait_until([&] { return !alive(in_group) && !alive(in_session); }, std::chrono::seconds(10)));
  // Nothing of the tree survives (setsid may have forked on the way).
  for (pid_t pid : seen) EXPECT_FALSE(alive(pid)) << pid;
}

}  // namespace
}  // namespace korvan::core
