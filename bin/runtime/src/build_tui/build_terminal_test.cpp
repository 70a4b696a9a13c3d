// The build view's keys as a table, and a real build (a stand-in buildah
// driven by the real image builder) shown on a pseudo-terminal read back
// through a terminal emulator: quitting, the result staying on screen, and
// Ctrl+C cancelling the build with the build tool's process group killed.
#include "bin/runtime/src/build_tui/build_terminal.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "observability/testing/log_capture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"
#include "testing/src/terminal_view_harness.hpp"
#include "testing/src/vterm_screen.hpp"

namespace korvan::cli {
namespace {

namespace ev = builder::event;
namespace fs = std::filesystem;
using korvan::testing::TempDir;
using korvan::testing::VtermScreen;
using tui::KeyCode;
using tui::KeyEvent;

constexpr std::uint8_t kCtrl = tui::key_mod::kControl;

TEST(BuildViewKeys, ActOnTheModel) {
  struct Case {
    std::string name;
    bool build_ended;
    KeyEvent key;
    bool cancels, keeps_running;
    std::size_t scroll;  // from 50 of 100 lines
  } cases[] = {
      {"Ctrl+C while building cancels and closes", false, {KeyCode::Char, U'c', kCtrl}, true, false, 50},
      {"Ctrl+Alt+C counts as Ctrl+C", false, {KeyCode::Char, U'c', kCtrl | tui::key_mod::kAlt}, true, false, 50},
      {"Ctrl+C after the end does nothing", true, {KeyCode::Char, U'c', kCtrl}, false, true, 50},
      {"c alone does nothing", false, {KeyCode::Char, U'c'}, false, true, 50},
      {"q closes while building", false, {KeyCode::Char, U'q'}, false, false, 50},
      {"q closes after the end", true, {KeyCode::Char, U'q'}, false, false, 50},
      {"Esc closes", false, {KeyCode::Esc}, false, false, 50},
      {"Ctrl+Q closes like q", false, {KeyCode::Char, U'q', kCtrl}, false, false, 50},
      {"Q does nothing", true, {KeyCode::Char, U'Q'}, false, true, 50},
      {"k scrolls up", false, {KeyCode::Char, U'k'}, false, true, 49},
      {"Up scrolls up after the end too", true, {KeyCode::Up}, false, true, 49},
      {"j scrolls down", false, {KeyCode::Char, U'j'}, false, true, 51},
      {"Down", false, {KeyCode::Down}, false, true, 51},
      {"PageUp", false, {KeyCode::PageUp}, false, true, 40},
      {"PageDown", false, {KeyCode::PageDown}, false, true, 60},
      {"Home", false, {KeyCode::Home}, false, true, 0},
      {"End", false, {KeyCode::End}, false, true, 90},
      {"J does nothing", false, {KeyCode::Char, U'J'}, false, true, 50},
      {"Enter does nothing", false, {KeyCode::Enter}, false, true, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = builder::build_event_channel();
    bool cancelled = false;
    BuildTuiApp app{std::move(rx), BuildView(), [&] { cancelled = true; }};
    for (int i = 0; i < 100; ++i) app.view.apply(ev::Output{"l", false});
    if (c.build_ended) app.view.apply(ev::BuildComplete{"img"});
    app.view.scroll_offset = 50;
    handle_key(app, c.key);
    EXPECT_EQ(cancelled, c.cancels);
    EXPECT_EQ(app.running, c.keeps_running);
    EXPECT_EQ(app.view.scroll_offset, c.scroll);
  }
}

TEST(BuildViewDrain, TakesEverythingQueuedAndNoticesTheEnd) {
  auto [tx, rx] = builder::build_event_channel();
  BuildTuiApp app{std::move(rx), BuildView()};
  tx.send(ev::StageStarted{0, std::nullopt, "a"});
  tx.send(ev::Output{"one", false});
  drain_events(app);
  EXPECT_EQ(app.view.output.size(), 1u);
  EXPECT_FALSE(app.view.complete);
  tx.send(ev::Output{"two", false});
  { auto gone = std::move(tx); }
  drain_events(app);
  EXPECT_EQ(app.view.output.size(), 2u);  // queued before the close: still shown
  EXPECT_EQ(app.view.error, "Build ended unexpectedly");
  EXPECT_TRUE(app.running);  // the view stays up
}

// ---- A real build on a pseudo-terminal ---------------------------------------


// Alive and not a zombie waiting to be reaped.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A build context and a stand-in buildah: "from" names a container, "run"
// runs the instruction's command line (the image's commands are plain shell
// here), "commit" prints an image id; the rest succeed silently. "PIDFILE" in
// the RUN text names a file for a grandchild's pid.
struct FakeBuild {
  TempDir dir;
  fs::path buildah = dir / "buildah";
  fs::path context = dir / "ctx";
  fs::path pid_file = dir / "sleeper.pid";

  explicit FakeBuild(std::string run_text) {
    for (auto at = run_text.find("PIDFILE"); at != std::string::npos; at = run_text.find("PIDFILE"))
      run_text.replace(at, 7, pid_file.string());
    fs::create_directories(context);
    korvan::testing::write_file(context / "Dockerfile", "FROM scratch\nWORKDIR /app\nRUN " + run_text + "\n");
    korvan::testing::write_file(buildah,
                                "#!/bin/sh\n"
                                "case \"$1\" in\n"
                                "  from) echo \"$3\" ;;\n"
                                "  run) shift; while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\" ;;\n"
                                "  commit) echo sha256:0123456789ab ;;\n"
                                "esac\n");
    fs::permissions(buildah, fs::perms::owner_all);
  }
  core::Task<core::Result<builder::BuiltImage>> build(builder::BuildEventSender tx) const {
    return builder::ImageBuilder::build(
        builder::ImageBuilder::with_executor(context, builder::BuildahExecutor(buildah)).with_events(std::move(tx)));
  }
  std::optional<pid_t> sleeper() const {
    std::ifstream in(pid_file);
    long pid = 0;
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
};

using Harness = korvan::testing::TerminalViewHarness<BuildViewOptions>;

core::Result<builder::BuiltImage> run_shown(const FakeBuild& fake, const Harness& h,
                                           std::shared_ptr<core::AsyncEvent> cancel) {
  auto [tx, rx] = builder::build_event_channel();
  return core::block_on(run_build_with_tui(fake.build(std::move(tx)), std::move(rx), std::move(cancel), h.options));
}

TEST(RunBuildWithTui, CtrlCCancelsTheBuildAndKillsTheBuildToolsGroup) {
  // The instruction's shell starts a grandchild and waits for it: only a
  // kill of the whole process group ends both.
  FakeBuild fake("sleep 60 & echo $! > PIDFILE; echo com''piling; wait");
  Harness h;
  h.type_when({{"compiling", "\x03"}});
  const auto result = run_shown(fake, h, std::make_shared<core::AsyncEvent>());
  h.keys.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Build cancelled");
  const auto sleeper = fake.sleeper();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(korvan::testing::wait_until([&] { return !is_running(*sleeper); }, std::chrono::seconds(5)))
      << "the build tool's grandchild " << *sleeper << " survived the cancel";
  if (is_running(*sleeper)) ::kill(*sleeper, SIGKILL);
  const std::string frame = h.last_frame();
  EXPECT_NE(frame.find("▶ Run("), std::string::npos) << frame;
  EXPECT_NE(frame.find("compiling"), std::string::npos) << frame;
  h.expect_restored();
}

TEST(RunBuildWithTui, TheResultStaysUpUntilQ) {
  struct Case {
    std::string name;
    std::string run;
    bool succeeds;
    std::string shown;
  } cases[] = {
      {"success", "echo compiling", true, "Image: sha256:0123456789ab"},
      {"failure", "echo compiling; echo broken >&2; exit 3", false, "Build failed: broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBuild fake(c.run);
    Harness h;
    // Ctrl+C after the end does not close the view; q does.
    h.type_when({{c.shown, "\x03"}, {c.shown, "q"}});
    const auto result = run_shown(fake, h, std::make_shared<core::AsyncEvent>());
    h.keys.join();
    EXPECT_EQ(result.has_value(), c.succeeds);
    const std::string frame = h.last_frame();
    EXPECT_NE(frame.find(c.shown), std::string::npos) << frame;
    EXPECT_NE(frame.find("Press 'q' to exit"), std::string::npos) << frame;
    EXPECT_NE(frame.find(c.succeeds ? "2/2 instructions" : "1/2 instructions"), std::string::npos) << frame;
    h.expect_restored();
  }
}

TEST(RunBuildWithTui, QuittingEarlyLetsTheBuildFinish) {
  FakeBuild fake("echo com''piling; read line < PIDFILE.go; echo done-after-quit");
  ::mkfifo((fake.pid_file.string() + ".go").c_str(), 0600);
  Harness h;
  std::thread later([&] {
    EXPECT_TRUE(h.shows("compiling"));
    h.screen.send_keys("q");
    EXPECT_TRUE(h.screen.wait_until([](const VtermScreen& s) { return !s.is_alt_screen(); }));
    // Only now may the instruction end.
    std::ofstream(fake.pid_file.string() + ".go") << "go\n";
  });
  const auto result = run_shown(fake, h, std::make_shared<core::AsyncEvent>());
  later.join();
  ASSERT_TRUE(result.has_value()) << result.error().flat();
  EXPECT_EQ(result->image_id, "sha256:0123456789ab");
  EXPECT_EQ(h.last_frame().find("Build complete!"), std::string::npos);
  h.expect_restored();
}

TEST(RunBuildWithTui, ACancelFromOutsideClosesTheViewToo) {
  FakeBuild fake("sleep 60 & echo $! > PIDFILE; echo com''piling; wait");
  Harness h;
  auto cancel = std::make_shared<core::AsyncEvent>();
  std::thread later([&] {
    EXPECT_TRUE(h.shows("compiling"));
    cancel->set();  // what a stop signal does
  });
  const auto result = run_shown(fake, h, cancel);
  later.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Build cancelled");
  const auto sleeper = fake.sleeper();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(korvan::testing::wait_until([&] { return !is_running(*sleeper); }, std::chrono::seconds(5)));
  if (is_running(*sleeper)) ::kill(*sleeper, SIGKILL);
  h.expect_restored();
}

TEST(RunBuildWithTui, AViewThatFailsOrBreaksDown) {
  struct Case {
    const char* name;
    std::function<core::Result<std::unique_ptr<tui::Terminal>>()> setup;
    std::optional<std::string> error;  // nothing: the build's own result
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"no terminal: the build still runs",
       [] { return core::Result<std::unique_ptr<tui::Terminal>>(core::Error::make("no tty")); }, std::nullopt,
       {"WARN TUI error"}},
      {"the view throws: the command ends",
       []() -> core::Result<std::unique_ptr<tui::Terminal>> { throw std::runtime_error("view broke"); },
       "TUI task panicked", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBuild fake("echo compiling");
    Harness h;
    h.options.setup_terminal = c.setup;
    obs::testing::LogCapture logs;
    ::testing::internal::CaptureStderr();
    const auto result = run_shown(fake, h, std::make_shared<core::AsyncEvent>());
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().flat();
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(logs.messages("korvan_runtime::commands::build"), c.logs);
    for (const auto& e : logs.events())
      if (e.message == "TUI error") {
        EXPECT_EQ(e.field("error"), "no tty");
      }
  }
}

TEST(RunCancellableBuild, ABuildThatThrowsEndsTheCommand) {
  auto cancel = std::make_shared<core::AsyncEvent>();
  auto throwing = []() -> core::Task<core::Result<builder::BuiltImage>> {
    throw std::runtime_error("builder broke");
    co_return core::Error::make("unreachable");
  };
  ::testing::internal::CaptureStderr();
  const auto result = core::block_on(run_cancellable_build(throwing(), cancel));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Build task panicked");
}

TEST(RunCancellableBuild, PlainRunsAreCancelledTheSameWay) {
  FakeBuild fake("sleep 60 & echo $! > PIDFILE; echo com''piling; wait");
  auto [tx, rx] = builder::build_event_channel();
  auto cancel = std::make_shared<core::AsyncEvent>();
  std::thread reader([&cancel, rx = std::move(rx)]() mutable {
    while (auto e = rx.recv())
      if (auto* o = std::get_if<ev::Output>(&*e); o && o->line == "compiling") cancel->set();
  });
  const auto result = core::block_on(run_cancellable_build(fake.build(std::move(tx)), cancel));
  reader.join();  // the channel closed with the aborted build
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Build cancelled");
  const auto sleeper = fake.sleeper();
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(korvan::testing::wait_until([&] { return !is_running(*sleeper); }, std::chrono::seconds(5)));
  if (is_running(*sleeper)) ::kill(*sleeper, SIGKILL);
}

}  // namespace
}  // namespace korvan::cli
