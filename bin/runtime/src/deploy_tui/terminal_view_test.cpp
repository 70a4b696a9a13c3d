// The view's key handling as a table, and the runner with a fake deploying
// task on a real pseudo-terminal read back through a terminal emulator.
#include "bin/runtime/src/deploy_tui/terminal_view.hpp"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/src/async_semaphore.hpp"
#include "observability/src/log.hpp"
#include "observability/src/subscriber.hpp"
#include "testing/src/terminal_view_harness.hpp"
#include "testing/src/vterm_screen.hpp"

namespace korvan::cli {
namespace {

using E = DeployEvent;
using korvan::testing::VtermScreen;
using tui::KeyCode;
using tui::KeyEvent;

constexpr std::uint8_t kCtrl = tui::key_mod::kControl;

std::vector<DeployEvent> to_phase(DeployPhase phase) {
  std::vector<DeployEvent> out;
  if (phase == DeployPhase::Initializing) return out;
  out.push_back(E::DeploymentStarted{"web", "1", {}});
  if (phase == DeployPhase::Deploying) return out;
  out.push_back(E::ServiceScaling{"x", 1});
  if (phase == DeployPhase::Stabilizing) return out;
  out.push_back(E::DeploymentRunning{{}});
  if (phase == DeployPhase::Running) return out;
  out.push_back(E::ShutdownStarted{});
  if (phase == DeployPhase::ShuttingDown) return out;
  out.push_back(E::ShutdownComplete{});
  return out;
}

TEST(DeployViewKeys, ActByPhase) {
  using P = DeployPhase;
  enum class Req { None, Shutdown, Force };
  struct Case {
    std::string name;
    P phase;
    KeyEvent key;
    Req request;
    bool keeps_running;
    std::string log;  // the last log line afterwards, "" for none
  } cases[] = {
      {"Ctrl+C while deploying requests shutdown", P::Deploying, {KeyCode::Char, U'c', kCtrl}, Req::Shutdown, true,
       "Shutdown requested via Ctrl+C..."},
      {"Ctrl+C before the plan", P::Initializing, {KeyCode::Char, U'c', kCtrl}, Req::Shutdown, true,
       "Shutdown requested via Ctrl+C..."},
      {"Ctrl+Alt+C while running", P::Running, {KeyCode::Char, U'c', kCtrl | tui::key_mod::kAlt}, Req::Shutdown,
       true, "Shutdown requested via Ctrl+C..."},
      {"second Ctrl+C during teardown forces and closes", P::ShuttingDown, {KeyCode::Char, U'c', kCtrl}, Req::Force,
       false, "Forced shutdown requested via Ctrl+C"},
      {"Ctrl+C when complete closes", P::Complete, {KeyCode::Char, U'c', kCtrl}, Req::None, false, ""},
      {"c alone does nothing", P::Running, {KeyCode::Char, U'c'}, Req::None, true, ""},
      {"q while deploying does nothing", P::Deploying, {KeyCode::Char, U'q'}, Req::None, true, ""},
      {"Esc while stabilizing does nothing", P::Stabilizing, {KeyCode::Esc}, Req::None, true, ""},
      {"q while running closes", P::Running, {KeyCode::Char, U'q'}, Req::None, false, ""},
      {"Ctrl+Q acts like q", P::Running, {KeyCode::Char, U'q', kCtrl}, Req::None, false, ""},
      {"Esc during teardown closes", P::ShuttingDown, {KeyCode::Esc}, Req::None, false, ""},
      {"q when complete closes", P::Complete, {KeyCode::Char, U'q'}, Req::None, false, ""},
      {"Q does nothing", P::Complete, {KeyCode::Char, U'Q'}, Req::None, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_deploy_channel();
    bool forced = false;
    DeployTuiApp app{std::move(rx), DeployState(), std::make_shared<core::AsyncEvent>(), [&] { forced = true; }};
    for (const auto& e : to_phase(c.phase)) app.state.apply(e);
    handle_key(app, c.key);
    const Req seen = forced ? Req::Force : app.shutdown->is_set() ? Req::Shutdown : Req::None;
    EXPECT_EQ(seen, c.request);
    EXPECT_EQ(app.keep_running, c.keeps_running);
    EXPECT_EQ(app.state.logs.empty() ? "" : app.state.logs.back().message, c.log);
    if (!c.log.empty()) {
      EXPECT_EQ(app.state.logs.back().level, DeployLogLevel::Warn);
    }
  }
}

TEST(DeployViewKeys, ScrollTheLogPane) {
  auto [tx, rx] = make_deploy_channel();
  DeployTuiApp app{std::move(rx), DeployState(), std::make_shared<core::AsyncEvent>()};
  for (int i = 0; i < 5; ++i) app.state.apply(E::Log{"l", DeployLogLevel::Info});
  app.state.log_scroll = 0;
  struct Step {
    KeyEvent key;
    std::size_t want;
  } steps[] = {
      {{KeyCode::PageDown}, 5}, {{KeyCode::End}, 5},       {{KeyCode::PageUp}, 0},
      {{KeyCode::Up}, 0},       {{KeyCode::Char, U'j'}, 1}, {{KeyCode::Down}, 2},
      {{KeyCode::Char, U'k'}, 1}, {{KeyCode::Home}, 0},     {{KeyCode::Char, U'J'}, 0},
  };
  for (const auto& s : steps) {
    handle_key(app, s.key);
    EXPECT_EQ(app.state.log_scroll, s.want) << static_cast<int>(s.key.code) << " " << static_cast<char>(s.key.ch);
  }
}

TEST(DeployViewDrain, ClosedChannelEndsTheViewByPhase) {
  using P = DeployPhase;
  struct Case {
    P phase;
    bool keeps_running;
    P after;
    bool logs_unexpected_end;
  } cases[] = {
      {P::Initializing, true, P::Complete, true}, {P::Deploying, true, P::Complete, true},
      {P::Stabilizing, true, P::Complete, true},  {P::Running, false, P::Complete, false},
      {P::ShuttingDown, false, P::Complete, false}, {P::Complete, false, P::Complete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    auto [tx, rx] = make_deploy_channel();
    DeployTuiApp app{std::move(rx), DeployState(), std::make_shared<core::AsyncEvent>()};
    for (auto& e : to_phase(c.phase)) tx.send(std::move(e));
    tx.reset();
    drain_events(app);
    EXPECT_EQ(app.keep_running, c.keeps_running);
    EXPECT_EQ(app.state.phase, c.after);
    const bool logged = !app.state.logs.empty() && app.state.logs.back().message == "Deploy process ended unexpectedly";
    EXPECT_EQ(logged, c.logs_unexpected_end);
    // The pass after the message ends the view.
    drain_events(app);
    EXPECT_FALSE(app.keep_running);
  }
}

// ---- The runner -------------------------------------------------------------


// What the fake deploying task saw and may be held by.
struct Script {
  core::AsyncEvent never;  // never set: a step that does not end by itself
  std::atomic<bool> torn_down{false};
  std::atomic<bool> went_past_hold{false};
  std::mutex mu;
  ShutdownNotify shutdown;
};

void send_bring_up(const DeploySender& tx) {
  for (InfraPhase p : {InfraPhase::ContainerRuntime, InfraPhase::OverlayNetwork, InfraPhase::DnsServer}) {
    tx.send(E::InfraPhaseStarted{p});
    tx.send(E::InfraPhaseComplete{p, true, std::nullopt});
  }
  tx.send(E::DeploymentStarted{"shop", "2.1", {}});
  tx.send(E::ServiceDeployStarted{"api"});
  tx.send(E::ServiceRegistered{"api"});
  tx.send(E::ServiceScaling{"api", 2});
}

// Brings up, waits in the foreground for the shutdown request, tears down.
core::Task<core::Status> foreground_body(DeploySender tx, ShutdownNotify stop, Script* script, bool hold_teardown) {
  {
    std::lock_guard lock(script->mu);
    script->shutdown = stop;
  }
  send_bring_up(tx);
  tx.send(E::ServiceDeployComplete{"api", 2});
  tx.send(E::DeploymentRunning{{{"api", 2}}});
  co_await stop->wait();
  tx.send(E::ShutdownStarted{});
  tx.send(E::ServiceStopping{"api"});
  if (hold_teardown) {
    co_await script->never.wait();
    script->went_past_hold = true;
  }
  tx.send(E::ServiceStopped{"api"});
  tx.send(E::Log{"Shutdown complete", DeployLogLevel::Info});
  tx.send(E::ShutdownComplete{});
  script->torn_down = true;
  co_return core::ok();
}

// Brings up and stops there when the request comes: interrupted before the
// foreground run, with nothing to tear down.
core::Task<core::Status> stuck_body(DeploySender tx, ShutdownNotify stop, Script* script) {
  send_bring_up(tx);
  co_await stop->wait();
  script->went_past_hold = true;
  co_return core::ok();
}

// --detach: reports the running deployment and returns.
core::Task<core::Status> detached_body(DeploySender tx, ShutdownNotify, core::Status result) {
  send_bring_up(tx);
  tx.send(E::ServiceDeployComplete{"api", 2});
  tx.send(E::DeploymentRunning{{{"api", 2}}});
  tx.send(E::Log{"Deployment running in the background", DeployLogLevel::Info});
  co_return result;
}

using Harness = korvan::testing::TerminalViewHarness<TerminalViewOptions>;

TEST(RunDeployWithTui, CtrlCWhileRunningTearsDown) {
  Harness h;
  Script script;
  h.type_when({{"RUNNING", "\x03"}});
  const core::Status st = core::block_on(run_deploy_with_tui(
      [&script](DeploySender tx, ShutdownNotify stop) {
        return foreground_body(std::move(tx), std::move(stop), &script, false);
      },
      h.options));
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(script.torn_down);
  h.keys.join();
  const std::string frame = h.last_frame();
  EXPECT_NE(frame.find("Korvan Deploy: shop 2.1 | COMPLETE"), std::string::npos) << frame;
  EXPECT_NE(frame.find("[WARN] Shutdown requested via Ctrl+C..."), std::string::npos) << frame;
  EXPECT_NE(frame.find("Infrastructure  3/6"), std::string::npos) << frame;
  EXPECT_NE(frame.find("■  api"), std::string::npos) << frame;
  h.expect_restored();
}

TEST(RunDeployWithTui, CtrlCDuringBringUpReachesTheTask) {
  Harness h;
  Script script;
  h.type_when({{"STABILIZING", "\x03"}});
  const core::Status st = core::block_on(run_deploy_with_tui(
      [&script](DeploySender tx, ShutdownNotify stop) { return stuck_body(std::move(tx), std::move(stop), &script); },
      h.options));
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(script.went_past_hold);
  h.keys.join();
  // The task ended without reaching its foreground run: the view says so.
  const std::string frame = h.last_frame();
  EXPECT_NE(frame.find("[WARN] Shutdown requested via Ctrl+C..."), std::string::npos) << frame;
  EXPECT_NE(frame.find("[ERROR] Deploy process ended unexpectedly"), std::string::npos) << frame;
  EXPECT_NE(frame.find("COMPLETE"), std::string::npos) << frame;
  EXPECT_NE(frame.find("▶  api"), std::string::npos) << frame;  // nothing was scaled down
  h.expect_restored();
}

TEST(RunDeployWithTui, SecondCtrlCDuringTeardownStopsWaitingForIt) {
  Harness h;
  Script script;
  h.type_when({{"RUNNING", "\x03"}, {"SHUTTING DOWN", "\x03"}});
  const core::Status st = core::block_on(run_deploy_with_tui(
      [&script](DeploySender tx, ShutdownNotify stop) {
        return foreground_body(std::move(tx), std::move(stop), &script, true);
      },
      h.options));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Shutdown interrupted by a second Ctrl+C; some services may still be running");
  EXPECT_FALSE(script.went_past_hold);
  h.keys.join();
  h.expect_restored();
}

TEST(RunDeployWithTui, DetachedRunEndsTheViewAndKeepsTheResult) {
  struct Case {
    std::string name;
    core::Status result;
  } cases[] = {
      {"success", core::ok()},
      {"failure", core::Error::make("Failed to deploy services: api")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const core::Status st = core::block_on(run_deploy_with_tui(
        [r = c.result](DeploySender tx, ShutdownNotify stop) { return detached_body(std::move(tx), std::move(stop), r); },
        h.options));
    EXPECT_EQ(st.has_value(), c.result.has_value());
    if (!c.result) {
      EXPECT_EQ(st.error().message(), c.result.error().message());
    }
    const std::string frame = h.last_frame();
    EXPECT_NE(frame.find("COMPLETE"), std::string::npos) << frame;
    EXPECT_NE(frame.find("Deployment running in the background"), std::string::npos) << frame;
    h.expect_restored();
  }
}

TEST(RunDeployWithTui, QuitClosesTheViewOnlyAndTheRequestStillReachesTheTask) {
  Harness h;
  Script script;
  std::thread later([&] {
    EXPECT_TRUE(h.shows("RUNNING"));
    h.screen.send_keys("q");
    // Once the view is gone, a shutdown request (the interrupt signal's path
    // in the real program) still ends the foreground wait.
    EXPECT_TRUE(h.screen.wait_until([](const VtermScreen& s) { return !s.is_alt_screen(); }));
    std::lock_guard lock(script.mu);
    if (script.shutdown) script.shutdown->set();
  });
  const core::Status st = core::block_on(run_deploy_with_tui(
      [&script](DeploySender tx, ShutdownNotify stop) {
        return foreground_body(std::move(tx), std::move(stop), &script, false);
      },
      h.options));
  later.join();
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(script.torn_down);
  EXPECT_EQ(h.last_frame().find("COMPLETE"), std::string::npos);  // closed while running
  h.expect_restored();
}

// Log events during the view, as the program has them: the subscriber's
// console is the view's own terminal (standard error of a deploy on a
// terminal). They must not be written over the view: warnings land in the
// log pane, nothing of the console format reaches the screen while the view
// is up, and each warning is printed once after the view has closed.
TEST(RunDeployWithTui, LogEventsWhileTheViewIsUpGoToItsPane) {
  Harness h;
  const int fd = h.screen.slave_fd();
  obs::LoggingConfig config;
  config.level = obs::LogLevel::Info;
  auto built = obs::build_logging(config, {}, [fd](std::string_view text) {
    (void)!::write(fd, text.data(), text.size());
  });
  ASSERT_TRUE(built.has_value());
  obs::Sink* previous = obs::replace_sink_for_test(built->subscriber.get());
  std::vector<std::string> printed_after;
  h.options.console = [&printed_after](std::string_view line) { printed_after.emplace_back(line); };

  Script script;
  h.type_when({{"RUNNING", "\x03"}});
  const core::Status st = core::block_on(run_deploy_with_tui(
      [&script](DeploySender tx, ShutdownNotify stop) -> core::Task<core::Status> {
        send_bring_up(tx);
        KORVAN_WARN("korvan_view_test", "DNS port in use", {{"port", 15353}});
        KORVAN_ERROR("korvan_view_test", "API server error", {{"error", "address in use"}});
        KORVAN_INFO("korvan_view_test", "an ordinary step");
        tx.send(E::ServiceDeployComplete{"api", 2});
        tx.send(E::DeploymentRunning{{{"api", 2}}});
        co_await stop->wait();
        tx.send(E::ShutdownStarted{});
        tx.send(E::ShutdownComplete{});
        script.torn_down = true;
        co_return core::ok();
      },
      h.options));
  obs::replace_sink_for_test(previous);
  EXPECT_TRUE(st.has_value());
  h.keys.join();

  const std::string frame = h.last_frame();
  EXPECT_NE(frame.find("[WARN] DNS port in use (port=15353)"), std::string::npos) << frame;
  EXPECT_NE(frame.find("[ERROR] API server error (error=address in use)"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("ordinary step"), std::string::npos) << frame;
  // Nothing but the view's own drawing went to the terminal while it was up.
  const std::string out = h.screen.output();
  EXPECT_EQ(out.substr(0, out.rfind("\x1b[?1049l")).find("korvan_view_test"), std::string::npos);
  // Once closed, the warning and the error are printed once each, in the
  // console's own format; the INFO line is not repeated.
  ASSERT_EQ(printed_after.size(), 2u) << (printed_after.empty() ? "" : printed_after[0] + printed_after.back());
  EXPECT_NE(printed_after[0].find("DNS port in use"), std::string::npos) << printed_after[0];
  EXPECT_NE(printed_after[1].find("API server error"), std::string::npos) << printed_after[1];
  h.expect_restored();
}

TEST(RunDeployWithTui, WithoutATerminalTheDeployRunsToItsEnd) {
  TerminalViewOptions options;
  options.setup_terminal = [] { return core::Result<std::unique_ptr<tui::Terminal>>(core::Error::make("no tty")); };
  const core::Status st = core::block_on(run_deploy_with_tui(
      [](DeploySender tx, ShutdownNotify stop) { return detached_body(std::move(tx), std::move(stop), core::ok()); },
      options));
  EXPECT_TRUE(st.has_value());
}

TEST(RunDeployWithTui, AFaultInTheViewIsReportedAfterTheDeploy) {
  TerminalViewOptions options;
  options.setup_terminal = []() -> core::Result<std::unique_ptr<tui::Terminal>> { throw std::runtime_error("boom"); };
  ::testing::internal::CaptureStderr();
  const core::Status st = core::block_on(run_deploy_with_tui(
      [](DeploySender tx, ShutdownNotify stop) { return detached_body(std::move(tx), std::move(stop), core::ok()); },
      options));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(err, "TUI thread panicked: Any { .. }\n");
}

}  // namespace
}  // namespace korvan::cli
