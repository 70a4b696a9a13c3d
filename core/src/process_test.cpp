#include "core/src/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

using namespace std::chrono_literals;

enum class Runner { Sync, Async };

Result<ProcessOutput> run_with(Runner runner, ProcessOptions opts) {
  if (runner == Runner::Sync) return run_process_sync(opts);
  return block_on(run_process(std::move(opts)));
}

// True once `pid` is gone or a zombie (killed but not yet reaped by its parent).
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

ProcessOptions cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

template <class F>
ProcessOptions cmd(std::vector<std::string> argv, F&& tweak) {
  ProcessOptions o = cmd(std::move(argv));
  tweak(o);
  return o;
}

class ProcessRunnerTest : public ::testing::TestWithParam<Runner> {};

TEST_P(ProcessRunnerTest, RunsCommandsAndReportsHowTheyEnded) {
  korvan::testing::TempDir dir;
  struct Case {
    const char* name;
    ProcessOptions opts;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases;
  cases.push_back({"stdout and exit 0", cmd({"sh", "-c", "echo hello"}), {0, 0}, "hello\n", ""});
  cases.push_back({"stderr and exit 3", cmd({"sh", "-c", "echo oops >&2; exit 3"}), {3, 0}, "", "oops\n"});
  cases.push_back({"killed by a signal", cmd({"sh", "-c", "kill -9 $$"}), {0, 9}, "", ""});
  cases.push_back({"stdin is fed and closed",
                   cmd({"cat"}, [](auto& o) { o.in = Stdio::pipe(); o.input = "line1\nline2\n"; }), {0, 0},
                   "line1\nline2\n", ""});
  cases.push_back({"no input means end of file", cmd({"cat"}, [](auto& o) { o.in = Stdio::pipe(); }), {0, 0}, "", ""});
  cases.push_back({"environment override",
                   cmd({"sh", "-c", "echo $KORVAN_T1"}, [](auto& o) { o.env = {"KORVAN_T1=x=y"}; }), {0, 0}, "x=y\n", ""});
  cases.push_back({"cleared environment",
                   cmd({"/bin/sh", "-c", "echo \"[$HOME]\""}, [](auto& o) { o.clear_env = true; }), {0, 0}, "[]\n", ""});
  cases.push_back({"working directory", cmd({"pwd"}, [&](auto& o) { o.cwd = dir.path(); }), {0, 0},
                   std::filesystem::canonical(dir.path()).string() + "\n", ""});
  cases.push_back({"arguments are not split by a shell",
                   cmd({"printf", "%s|", "a b", "$(id)", ";x"}), {0, 0}, "a b|$(id)|;x|", ""});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_with(GetParam(), c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().flat();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST_P(ProcessRunnerTest, MissingProgramIsAnError) {
  auto r = run_with(GetParam(), cmd({"korvan-no-such-program-xyz"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().flat().find("Failed to start korvan-no-such-program-xyz"), std::string::npos)
      << r.error().flat();
  EXPECT_FALSE(run_with(GetParam(), cmd({})).has_value());
}

TEST_P(ProcessRunnerTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  // 4 MiB through a 1 KiB limit: the child must still run to completion.
  auto r = run_with(GetParam(), cmd({"head", "-c", "4194304", "/dev/zero"}, [](auto& o) { o.max_output = 1024; }));
  ASSERT_TRUE(r.has_value()) << r.error().flat();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 1024u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_FALSE(r->err_truncated);
}

TEST_P(ProcessRunnerTest, TimeoutKillsTheWholeProcessGroup) {
  // The shell starts a grandchild and reports its pid; both must die.
  korvan::testing::TempDir dir;
  auto pidfile = dir / "pid";
  auto r = run_with(GetParam(), cmd({"sh", "-c", "sleep 300 & echo $! > \"$0\"; wait", pidfile.string()},
                                     [](auto& o) { o.timeout = 300ms; }));
  ASSERT_TRUE(r.has_value()) << r.error().flat();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->describe(), "timed out and was killed");
  pid_t grandchild = std::stoi(korvan::testing::read_file(pidfile));
  EXPECT_TRUE(wait_until([&] { return process_ended(grandchild); })) << "grandchild survived";
}

TEST_P(ProcessRunnerTest, GrandchildHoldingThePipeDoesNotBlockCompletion) {
  // A daemonised grandchild keeps stdout open; the run ends once the child
  // itself has exited and the pipes went quiet.
  korvan::testing::TempDir dir;
  auto pidfile = dir / "pid";
  auto r = run_with(GetParam(), cmd({"sh", "-c", "sleep 300 & echo $! > \"$0\"; echo done", pidfile.string()},
                                     [](auto& o) { o.timeout = 60s; }));
  ASSERT_TRUE(r.has_value()) << r.error().flat();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "done\n");
  ::kill(std::stoi(korvan::testing::read_file(pidfile)), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Runners, ProcessRunnerTest, ::testing::Values(Runner::Sync, Runner::Async),
                         [](const auto& info) { return info.param == Runner::Sync ? "Sync" : "Async"; });

// Waits until the child wrote its pid, so the cancellation hits a running child.
Task<void> pid_written(std::string pidfile) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  while (!std::filesystem::exists(pidfile) || std::filesystem::file_size(pidfile) == 0) {
    t.expires_after(5ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

Task<std::size_t> run_until_started(std::string pidfile) {
  using namespace boost::asio::experimental::awaitable_operators;
  // (Built before the await: g++ 12 miscompiles braced lists inside one.)
  ProcessOptions opts = cmd({"sh", "-c", "echo $$ > \"$0\"; exec sleep 300", pidfile});
  auto which = co_await (run_process(std::move(opts)) || pid_written(pidfile));
  co_return which.index();
}

TEST(ProcessTest, CancellingTheAwaitKillsAndReapsTheChild) {
  korvan::testing::TempDir dir;
  auto pidfile = dir / "pid";
  EXPECT_EQ(block_on(run_until_started(pidfile.string())), 1u);
  pid_t pid = std::stoi(korvan::testing::read_file(pidfile));
  // Reaped before the cancellation completed: the pid no longer exists at all.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessTest, ChildProcessHandleWaitsSignalsAndCleansUp) {
  auto child = ChildProcess::spawn(cmd({"sleep", "300"}));
  ASSERT_TRUE(child.has_value()) << child.error().flat();
  auto early = child->try_wait();
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill(SIGTERM).has_value());
  auto st = child->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->shell_code(), 143);
  EXPECT_TRUE(child->kill(SIGKILL).has_value()) << "signalling a reaped child is no error";

  pid_t pid;
  {
    auto other = ChildProcess::spawn(cmd({"sleep", "300"}));
    ASSERT_TRUE(other.has_value());
    pid = other->pid();
    auto moved = std::move(*other);  // ownership moves; only one kill and reap
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_NE(::kill(pid, 0), 0) << "destructor must kill and reap";

  auto async_child = ChildProcess::spawn(cmd({"sh", "-c", "exit 5"}));
  ASSERT_TRUE(async_child.has_value());
  auto async_status = block_on(async_child->async_wait());
  ASSERT_TRUE(async_status.has_value());
  EXPECT_EQ(async_status->code, 5);
}

TEST(ProcessTest, SubreaperCollectsTheRealExitStatusOfOrphans) {
  // Orphans reparent to the nearest subreaper; this is how the exit status of
  // a container's init (left behind by runc create) reaches us.
  ASSERT_TRUE(become_child_subreaper().has_value());
  auto r = run_process_sync(cmd({"sh", "-c", "sh -c 'sleep 0.2; exit 7' >/dev/null & echo $!"}));
  ASSERT_TRUE(r.has_value());
  pid_t orphan = std::stoi(r->out);
  std::optional<ExitStatus> st;
  EXPECT_TRUE(wait_until([&] {
    auto reaped = reap_child(orphan);
    if (!reaped.has_value()) return false;
    st = *reaped;
    return st.has_value();
  }));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(reap_child(orphan).has_value()) << "reaped once, then not our child any more";
}

TEST(ProcessTest, DescribesEndings) {
  auto output = [](ExitStatus st, bool timed_out, std::string err) {
    ProcessOutput o;
    o.status = st;
    o.timed_out = timed_out;
    o.err = std::move(err);
    return o;
  };
  struct Case {
    ProcessOutput out;
    std::string text;
  };
  std::vector<Case> cases = {
      {output({3, 0}, false, ""), "exit status 3"},
      {output({0, 9}, false, ""), "signal 9 (Killed)"},
      {output({1, 0}, false, "warning\nfatal: bad thing\n\n"), "exit status 1: fatal: bad thing"},
      {output({0, 9}, true, "noise"), "timed out and was killed: noise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.out.describe(), c.text);
  }
}

}  // namespace
}  // namespace korvan::core

namespace korvan::core {
namespace {

// The child keeps 0, 1 and 2 and nothing else of ours: not a socket opened
// without close-on-exec (as Asio opens its own), not a pipe end of another
// child. Its own session, when asked for, is a new one.
TEST(ProcessTest, ChildGetsOnlyTheStandardStreamsAndItsOwnSession) {
  // Kept above the numbers a child is given (0 to 3): a socket that got 3
  // would be taken for a leak where the child's own fd 3 is meant.
  UniqueFd opened(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(opened.valid());
  UniqueFd leaked(::fcntl(opened.get(), F_DUPFD, 10));
  opened.reset();
  ASSERT_TRUE(leaked.valid());
  ASSERT_GE(leaked.get(), 10);
  ASSERT_EQ(::fcntl(leaked.get(), F_GETFD) & FD_CLOEXEC, 0);
  const std::string fd = std::to_string(leaked.get());
  auto out = run_process_sync(cmd({"/bin/sh", "-c", "ls /proc/$$/fd; test -e /proc/$$/fd/" + fd + " && echo leaked"}));
  ASSERT_TRUE(out.has_value()) << out.error().flat();
  EXPECT_EQ(out->out.find("leaked"), std::string::npos) << out->out;

  auto sessions = run_process_sync(cmd({"/bin/sh", "-c", "cut -d' ' -f6 /proc/$$/stat; echo $$"},
                                       [](ProcessOptions& o) { o.new_session = true; }));
  ASSERT_TRUE(sessions.has_value()) << sessions.error().flat();
  std::istringstream lines(sessions->out);
  std::string session, pid;
  lines >> session >> pid;
  EXPECT_EQ(session, pid) << "the child leads a session of its own";

  // A descriptor handed as number 3 is the one extra the child gets.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  auto channel = run_process_sync(
      cmd({"/bin/sh", "-c", "echo verdict >&3; ls /proc/$$/fd; test -e /proc/$$/fd/" + fd + " && echo leaked"},
          [&](ProcessOptions& o) { o.fd3 = Stdio::from_fd(write_end.get()); }));
  ASSERT_TRUE(channel.has_value()) << channel.error().flat();
  EXPECT_EQ(channel->out.find("leaked"), std::string::npos) << channel->out;
  write_end.reset();
  char buf[64] = {};
  EXPECT_EQ(::read(read_end.get(), buf, sizeof buf - 1), 8);
  EXPECT_STREQ(buf, "verdict\n");
}

}  // namespace
}  // namespace korvan::core
