#include "core/src/orphan_reaper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/src/process.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

using korvan::testing::wait_until;

bool contains(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

ProcessOptions shell(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  o.out = Stdio::pipe();
  return o;
}

TEST(OrphanReaperTest, ReapsOnlyUnclaimedOrphansAndOnlyAfterTheirGrace) {
  ASSERT_TRUE(become_child_subreaper().has_value());
  // A daemonising child: it starts a background process and exits, and the
  // background process, reparented to us, ends without anyone waiting. (It
  // outlives its shell: one that ended first would be the shell's to reap.)
  auto daemonised = run_process_sync(shell("sh -c 'sleep 0.5; exit 3' >/dev/null & echo $!"));
  ASSERT_TRUE(daemonised.has_value());
  const pid_t orphan = std::stoi(daemonised->out);
  // A child the process runner owns and will wait for itself.
  auto owned = ChildProcess::spawn(shell("exit 5"));
  ASSERT_TRUE(owned.has_value());
  ASSERT_TRUE(wait_until(
      [&] {
        auto z = zombie_children();
        return contains(z, orphan) && contains(z, owned->pid());
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(contains(pids_held_by_pidfds(), owned->pid()));
  EXPECT_FALSE(contains(pids_held_by_pidfds(), orphan));

  OrphanReaper reaper({std::chrono::milliseconds(100), std::chrono::seconds(2)});
  const auto t0 = std::chrono::steady_clock::now();
  struct Pass {
    std::chrono::milliseconds at;
    bool orphan_reaped;
  };
  const Pass passes[] = {
      {std::chrono::milliseconds(0), false},     // first found: the grace starts
      {std::chrono::milliseconds(1999), false},  // still within it
      {std::chrono::milliseconds(2000), true},   // unclaimed for the whole grace
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.at.count());
    auto reaped = reaper.reap_once(t0 + p.at);
    EXPECT_EQ(contains(reaped, orphan), p.orphan_reaped);
    EXPECT_FALSE(contains(reaped, owned->pid())) << "a child with an owner is never reaped";
  }
  EXPECT_FALSE(contains(zombie_children(), orphan));
  EXPECT_TRUE(reaper.reap_once(t0 + std::chrono::hours(1)).empty());
  // The owner still gets its child's real exit status.
  auto status = owned->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 5);
}

TEST(OrphanReaperTest, AZombieThatIsClaimedLaterIsLeftToItsOwner) {
  ASSERT_TRUE(become_child_subreaper().has_value());
  // The OCI runtime learns a container's init pid from a file and only then
  // opens its pidfd: a zombie found before that must survive the gap.
  auto daemonised = run_process_sync(shell("sh -c 'sleep 0.5; exit 4' >/dev/null & echo $!"));
  ASSERT_TRUE(daemonised.has_value());
  const pid_t orphan = std::stoi(daemonised->out);
  ASSERT_TRUE(wait_until([&] { return contains(zombie_children(), orphan); }, std::chrono::seconds(10)));
  OrphanReaper reaper({std::chrono::milliseconds(100), std::chrono::seconds(1)});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(reaper.reap_once(t0).empty());
  // Claimed within the grace, as an owner does once it knows the pid.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(reaper.reap_once(t0 + std::chrono::seconds(5)).empty());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_pid, orphan);
  EXPECT_EQ(info.si_status, 4) << "the owner reads the real exit status";
  ::close(pidfd);
}

// The passes run on their own thread while the handle lives, and that
// thread is gone once the handle is.
TEST(OrphanReapingTest, ReapsWhileItLivesAndLeavesNoThreadBehind) {
  // A grace, as in the program: the runner opens its child's pidfd just
  // after the child starts.
  auto reaping = OrphanReaping::start({std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
  ASSERT_TRUE(reaping.has_value()) << reaping.error().flat();
  // The thread names itself once it runs.
  EXPECT_TRUE(wait_until([] { return korvan::testing::threads_named("korvan-reaper") == 1; },
                         std::chrono::seconds(30)));
  auto daemonised = run_process_sync(shell("sh -c 'sleep 0.2; exit 3' >/dev/null & echo $!"));
  ASSERT_TRUE(daemonised.has_value()) << daemonised.error().flat();
  const pid_t orphan = std::stoi(daemonised->out);
  EXPECT_TRUE(wait_until([&] { return ::kill(orphan, 0) != 0 && errno == ESRCH; }, std::chrono::seconds(30)))
      << "the orphan was never reaped";
  reaping->reset();
  // A joined thread may still be listed for a moment; one still running
  // would stay.
  EXPECT_TRUE(wait_until([] { return korvan::testing::threads_named("korvan-reaper") == 0; },
                         std::chrono::seconds(30)));
}

}  // namespace
}  // namespace korvan::core
