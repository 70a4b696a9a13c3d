#include "core/src/writable_dir.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

namespace fs = std::filesystem;

TEST(WritableDir, CreatesMissingDirectoriesAndLeavesNothingBehind) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "state" / "registry";
  ASSERT_TRUE(ensure_writable_dir(target, "--state-dir").has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
}

TEST(WritableDir, AFileInTheWayIsNamed) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "state", "not a directory");
  auto r = ensure_writable_dir(dir.path() / "state" / "registry", "--state-dir");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("cannot write to " + (dir.path() / "state" / "registry").string() + ": ", 0), 0u)
      << r.error().message();
  // Not a permission problem: no advice to move the directory.
  EXPECT_EQ(r.error().message().find("--state-dir"), std::string::npos);
}

// A user who may not write the directory is told which setting moves it.
// Root may write anywhere, so the check runs in a child that gives up root.
TEST(WritableDir, APermissionRefusalNamesTheSettingThatMovesIt) {
  KORVAN_REQUIRE(::geteuid() == 0, "root (to switch to an unprivileged user)");
  testing::TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto r = ensure_writable_dir(locked, "--state-dir");
    std::string text = r.has_value() ? "ok" : r.error().message();
    (void)!::write(pipefd[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "cannot write to " + locked.string() +
                      ": Permission denied (os error 13); choose another directory with --state-dir");
}

}  // namespace
}  // namespace korvan::core
