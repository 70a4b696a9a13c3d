#include "builder/src/buildah/executor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <memory>

#include <chrono>
#include <utility>
#include <vector>

#include "builder/src/dockerfile/model.hpp"
#include "builder/src/error.hpp"
#include "core/src/async.hpp"
#include "core/src/task_handle.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

// The executor runs `sh` in place of buildah, so each case scripts the child.
BuildahExecutor sh_executor() { return BuildahExecutor("/bin/sh"); }

BuildahCommand script(std::string text) {
  BuildahCommand c;
  c.args = {"-c", std::move(text)};
  return c;
}

using Lines = std::vector<std::pair<std::string, bool>>;

TEST(BuildahExecutor, GlobalOptionsPrecedeTheCommandInFixedOrder) {
  BuildahExecutor ex("/opt/buildah");
  BuildahCommand cmd = BuildahCommand::make("from");
  cmd.program = "something-else";
  cmd.args.push_back("scratch");
  cmd.env["STORAGE"] = "x";
  auto plain = ex.build_command(cmd);
  EXPECT_EQ(plain.argv, (std::vector<std::string>{"/opt/buildah", "from", "scratch"}));
  EXPECT_EQ(plain.env, (std::vector<std::string>{"STORAGE=x"}));

  ex.storage_driver = "vfs";
  ex.root = "/r";
  ex.runroot = "/rr";
  auto full = ex.build_command(cmd);
  EXPECT_EQ(full.argv, (std::vector<std::string>{"/opt/buildah", "--storage-driver", "vfs", "--root", "/r",
                                                 "--runroot", "/rr", "from", "scratch"}));
}

TEST(BuildahExecutor, CollectingRunKeepsBytesAndReportsExitCodes) {
  struct Case {
    std::string script;
    std::string out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {"echo word >&2; exit 3", "", "word\n", 3},
      {"printf 'a\\r\\nb'", "a\r\nb", "", 0},
      {"printf '\\377x\\n'", "\xEF\xBF\xBDx\n", "", 0},
      {"kill -9 $$", "", "", -1},
      {"true", "", "", 0},
  };
  auto ex = sh_executor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = core::block_on(ex.execute(script(c.script)));
    ASSERT_TRUE(out) << out.error().flat();
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(out->exit_code, c.code);
  }
}

TEST(BuildahExecutor, StreamingRunSplitsLinesAndDropsUndecodableOnes) {
  struct Case {
    std::string script;
    Lines lines;
    std::string out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {"printf 'a\\r\\nb'", {{"a", false}, {"b", false}}, "a\nb\n", "", 0},
      {"printf 'ok\\n\\377bad\\nnext\\n'", {{"ok", false}, {"next", false}}, "ok\nnext\n", "", 0},
      {"echo only-err >&2; exit 7", {{"only-err", true}}, "", "only-err\n", 7},
      {"true", {}, "", "", 0},
      {"exec 1>&-; echo still >&2", {{"still", true}}, "", "still\n", 0},
      {"kill -9 $$", {}, "", "", -1},
  };
  auto ex = sh_executor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Lines seen;
    auto out = core::block_on(ex.execute_streaming(
        script(c.script), [&](std::string_view l, bool err) { seen.emplace_back(std::string(l), err); }));
    ASSERT_TRUE(out) << out.error().flat();
    EXPECT_EQ(seen, c.lines);
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(out->exit_code, c.code);
  }
}

TEST(BuildahExecutor, StreamingKeepsTheOrderOfEachStream) {
  auto ex = sh_executor();
  Lines seen;
  auto out = core::block_on(ex.execute_streaming(
      script("for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; done"),
      [&](std::string_view l, bool err) { seen.emplace_back(std::string(l), err); }));
  ASSERT_TRUE(out);
  std::vector<std::string> o, e;
  for (auto& [l, err] : seen) (err ? e : o).push_back(l);
  EXPECT_EQ(o, (std::vector<std::string>{"o1", "o2", "o3", "o4", "o5"}));
  EXPECT_EQ(e, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
  EXPECT_EQ(out->stdout_text, "o1\no2\no3\no4\no5\n");
}

TEST(BuildahExecutor, CheckedRunTurnsNonZeroExitIntoExecutionError) {
  auto ex = sh_executor();
  auto cmd = script("echo 'it broke' >&2; exit 3");
  auto out = core::block_on(ex.execute_checked(cmd));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().has(Errc::BuildahExecution));
  EXPECT_EQ(out.error().message(), "Buildah execution failed: buildah -c \"echo 'it broke' >&2; exit 3\" "
                                   "(exit code 3): it broke\n");
  auto ok = core::block_on(ex.execute_checked(script("echo  id-123  ")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_text, "id-123\n");
}

TEST(BuildahExecutor, MissingProgramIsAnIoError) {
  BuildahExecutor ex("/nonexistent/buildah");
  auto a = core::block_on(ex.execute(BuildahCommand::make("version")));
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().has(Errc::IoError));
  EXPECT_EQ(a.error().message().rfind("IO error: ", 0), 0u);
  auto b = core::block_on(ex.execute_streaming(BuildahCommand::make("version"), {}));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().has(Errc::IoError));
}

TEST(BuildahExecutor, TimeOutKillsTheWholeProcessGroup) {
  auto ex = sh_executor();
  ex.timeout = std::chrono::milliseconds(300);
  // The grandchild keeps both pipes open; only a kill of the group ends it.
  const auto started = std::chrono::steady_clock::now();
  auto out = core::block_on(ex.execute_streaming(script("sleep 60 & echo started; wait"), {}));
  ASSERT_TRUE(out) << out.error().flat();
  EXPECT_EQ(out->exit_code, -1);
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// A cancelled command that ignores the polite stop is waited for during its
// grace without holding the event loop: on a runtime of one thread, a timer
// keeps firing until the command is gone, and then nothing of it runs.
TEST(BuildahExecutor, CancelWaitsWithoutBlockingTheLoop) {
  namespace asio = boost::asio;
  auto rt = core::AsyncRuntime::create_on_caller();
  korvan::testing::TempDir dir;
  const std::string pid_file = (dir.path() / "pid").string();
  rt->block_on([](BuildahCommand cmd, std::string pid_file) -> core::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = std::make_shared<bool>(false);
    const BuildahExecutor executor = sh_executor();
    auto task = core::spawn_abortable(
        ex,
        [](BuildahExecutor executor, BuildahCommand cmd, std::shared_ptr<bool> started) -> core::Task<void> {
          // Made before the co_await, in statements of their own: g++ 12
          // destroys twice a temporary made inside a co_await expression,
          // and the handler (with its copy of the shared_ptr) would be one.
          const LineHandler on_output = [started](std::string_view, bool) { *started = true; };
          auto streaming = executor.execute_streaming(cmd, on_output);
          (void)co_await std::move(streaming);
        }(executor, std::move(cmd), started),
        "streaming");
    asio::steady_timer timer(ex);
    for (int i = 0; i < 600 && !*started; ++i) {
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(*started);
    task.abort();
    int ticks = 0;
    while (!task.is_finished()) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
      ++ticks;
    }
    co_await task.join();
    EXPECT_GE(ticks, 5) << "the loop was held while the command was stopped";
    std::ifstream in(pid_file);
    long pid = 0;
    in >> pid;
    EXPECT_GT(pid, 0);
    // Gone, or a zombie left to whoever reaps orphans here. The group was
    // sent SIGKILL; on a loaded machine its end may show a little later:
    // waited for, with a deadline.
    std::string text;
    auto running = [&] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      text.clear();
      std::getline(stat, text);
      const auto close = text.rfind(')');
      return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_FALSE(running()) << "the command's process outlived the cancel: " << text;
  }(script("trap '' TERM; sleep 600 & echo $! > " + pid_file + "; echo started; wait; wait"), pid_file));
}

TEST(BuildahCommand, TextFormsQuoteAndMaskCredentials) {
  struct Case {
    BuildahCommand cmd;
    std::string text;
  };
  BuildahCommand push = BuildahCommand::make("push");
  push.args.insert(push.args.end(), {"reg/app:1", "--creds", "bob:s3cret pass"});
  BuildahCommand eq = BuildahCommand::make("push");
  eq.args.push_back("--creds=bob:hunter2");
  RunInstruction step;
  step.command = ShellOrExec::shell("npm ci");
  step.build_args = {{"NPM_TOKEN", "s3cret"}, {"EMPTY", ""}};
  const BuildahCommand run = BuildahCommand::run("c1", step, default_shell());
  const std::vector<Case> cases = {
      {BuildahCommand::commit("c1", "img", std::string("docker"), true),
       "buildah commit --format docker --squash c1 img"},
      {BuildahCommand::tag("id", "a b"), "buildah tag id \"a b\""},
      {BuildahCommand::rm("say \"hi\""), "buildah rm \"say \\\"hi\\\"\""},
      {push, "buildah push reg/app:1 --creds bob:***"},
      {eq, "buildah push --creds=bob:***"},
      // Build arguments may be secrets: their values never reach a text.
      {run, "buildah run --env NPM_TOKEN=\u2026 --env EMPTY=\u2026 c1 -- /bin/sh -c \"npm ci\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.cmd.to_command_string(), c.text);
    EXPECT_EQ(c.cmd.debug_text().find("s3cret"), std::string::npos);
    EXPECT_EQ(c.cmd.debug_text().find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(push.args.back(), "bob:s3cret pass");
  EXPECT_EQ(run.args[2], "NPM_TOKEN=s3cret") << "buildah itself gets the value";
}

}  // namespace
}  // namespace korvan::builder
