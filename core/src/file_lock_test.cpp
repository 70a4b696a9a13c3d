#include "core/src/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

TEST(FileLock, HoldersInOneProcessTakeTurnsAndALinkIsRefused) {
  korvan::testing::TempDir dir;
  const auto path = dir / "a.lock";
  std::optional<FileLock> first(*FileLock::take(path));
  std::atomic<bool> second_has_it{false};
  std::thread waiter([&] {
    auto second = FileLock::take(path);
    ASSERT_TRUE(second.has_value()) << second.error().flat();
    second_has_it = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_has_it) << "taken while the first holder had it";
  first.reset();
  waiter.join();
  EXPECT_TRUE(second_has_it);

  std::filesystem::create_symlink(dir / "elsewhere", dir / "link.lock");
  auto refused = FileLock::take(dir / "link.lock");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().flat().rfind("Refusing " + (dir / "link.lock").string() + ": it is a symbolic link", 0), 0u) << refused.error().flat();
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}


mode_t lock_mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileLock, ALockFileIsOnlyOursWhateverTheUmask) {
  korvan::testing::TempDir dir;
  const mode_t old = ::umask(0);
  auto lock = FileLock::take(dir / "a.lock");
  ::umask(old);
  ASSERT_TRUE(lock.has_value()) << lock.error().flat();
  EXPECT_EQ(lock_mode_of(dir / "a.lock"), 0600u);
}

// A lock file an older version left readable, opened and held by another
// user before it was narrowed: the wait ends at its limit and names the
// holder, and the progress line names it too.
TEST(FileLock, AWaitForALockAnotherUserHoldsIsBoundedAndNamesTheHolder) {
  KORVAN_REQUIRE(::geteuid() == 0, "root (to hold a lock as another user)");
  korvan::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir / "addresses.lock";
  korvan::testing::write_file(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto holder = korvan::testing::TestProcess::start(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "flock", "--exclusive", "--no-fork", path.string(), "sh",
       "-c", "echo held; exec sleep 300"},
      {}, dir / "holder.log");
  ASSERT_TRUE(korvan::testing::wait_until([&] { return holder->log().find("held") != std::string::npos; },
                                          std::chrono::seconds(20)));

  std::vector<std::string> progress;
  LockWait wait;
  wait.limit = Duration::from_millis(1500);
  wait.on_wait = [&](const std::string& line) { progress.push_back(line); };
  const auto start = std::chrono::steady_clock::now();
  auto lock = FileLock::take(path, wait);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().code(), std::errc::timed_out);
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // flock(1) takes it and then becomes the shell (no fork).
  const std::string who = "process " + std::to_string(holder->pid()) + " (";
  EXPECT_EQ(lock.error().message().rfind("Gave up waiting for " + path.string() + " after 1.5s: it is held by " + who, 0), 0u)
      << lock.error().message();
  EXPECT_NE(lock.error().message().find("run by nobody (uid 65534))"), std::string::npos) << lock.error().message();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().rfind("Waiting for " + path.string() + ", held by " + who, 0), 0u) << progress.front();
  EXPECT_EQ(lock_mode_of(path), 0600u) << "the older lock file was not narrowed";

  holder->stop();
  auto after = FileLock::take(path, wait);
  EXPECT_TRUE(after.has_value()) << after.error().flat();
}

}  // namespace
}  // namespace korvan::core
