#include "init-actions/src/command.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "testing/src/support.hpp"

namespace korvan::init_actions {
namespace {

Run run(std::string command, core::Duration timeout = core::Duration::from_secs(30)) {
  Run r;
  r.command = std::move(command);
  r.timeout = timeout;
  return r;
}

TEST(RunCommand, ExitStatusDecides) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<int> code;  // nothing: success
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"exit 0", "true", std::nullopt, "", ""},
      {"empty script", "", std::nullopt, "", ""},
      {"stderr alone is no failure", "echo warn >&2; exit 0", std::nullopt, "", ""},
      {"exit 3 with output", "echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"killed by a signal", "kill -9 $$", -1, "", ""},
      {"invalid UTF-8 replaced", "printf 'a\\377b'; exit 1", 1, "a\xEF\xBF\xBD" "b", ""},
      {"shell syntax", "if then", 2, "", ""},
      {"several megabytes of output", "head -c 5000000 /dev/zero; exit 0", std::nullopt, "", ""},
      {"standard input is empty", "if read -r line; then echo \"$line\"; exit 4; fi", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = core::block_on(run_command_action(run(c.command)));
    if (!c.code) {
      EXPECT_FALSE(result.has_value()) << result->debug();
      continue;
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind(), Errc::CommandFailed);
    EXPECT_EQ(result->code, *c.code);
    EXPECT_EQ(result->message(), "Command '" + c.command + "' failed with exit code " + std::to_string(*c.code));
    EXPECT_EQ(result->stdout_text, c.out);
    if (*c.code != 2) {  // the shell's own syntax message varies
      EXPECT_EQ(result->stderr_text, c.err);
    }
  }
}

// The command gets korvan's environment as it is: what the operator set for
// the deploy (credentials of a migration tool, a proxy setting) reaches it.
TEST(RunCommand, InheritsTheProgramsEnvironment) {
  ::setenv("KORVAN_INIT_TEST_VALUE", "a value with spaces", 1);
  ::setenv("KORVAN_INIT_TEST_EMPTY", "", 1);
  auto result = core::block_on(run_command_action(
      run("[ \"$KORVAN_INIT_TEST_VALUE\" = 'a value with spaces' ] || exit 3; "
          "[ \"${KORVAN_INIT_TEST_EMPTY+set}\" = set ] || exit 4; [ -n \"$PATH\" ] || exit 5")));
  ::unsetenv("KORVAN_INIT_TEST_VALUE");
  ::unsetenv("KORVAN_INIT_TEST_EMPTY");
  EXPECT_FALSE(result.has_value()) << result->message();
}

// True when `pid` has ended within `limit` (a pidfd turns readable at exit).
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return n == 1;
}

TEST(RunCommand, TimeOutKillsTheWholeProcessGroup) {
  korvan::testing::TempDir dir;
  auto pid_file = dir / "pid";
  // The background sleep is the command's grandchild: it must not survive.
  auto result = core::block_on(run_command_action(
      run("sleep 60 & echo $! > " + pid_file.string() + "; wait", core::Duration::from_millis(300))));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->message(), "Timeout exceeded: 300ms");
  pid_t pid = std::stoi(korvan::testing::read_file(pid_file));
  EXPECT_TRUE(ends_within(pid, std::chrono::seconds(10)));
}

TEST(RunCommand, ZeroLimitStartsTheCommandAndTimesOutAtOnce) {
  korvan::testing::TempDir dir;
  auto pid_file = dir / "pid";
  auto result = core::block_on(run_command_action(
      run("sleep 60 & echo $! > " + pid_file.string() + "; wait", core::Duration::from_secs(0))));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind(), Errc::Timeout);
  EXPECT_EQ(result->message(), "Timeout exceeded: 0ns");
  // However far the command got before its limit, nothing of it survives.
  if (std::filesystem::exists(pid_file)) {
    auto text = korvan::testing::read_file(pid_file);
    if (!text.empty()) {
      EXPECT_TRUE(ends_within(std::stoi(text), std::chrono::seconds(10)));
    }
  }
}

}  // namespace
}  // namespace korvan::init_actions
