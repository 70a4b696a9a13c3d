#include "bin/runtime/src/deploy_tui/terminal_view.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "bin/runtime/src/deploy_tui/deploy_view.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/task_handle.hpp"
#include "observability/src/console_hold.hpp"

namespace asio = boost::asio;

namespace korvan::cli {
namespace {

constexpr long kPage = 10;

void apply_log(DeployTuiApp& app, std::string message, DeployLogLevel level) {
  app.state.apply(DeployEvent::Log{std::move(message), level});
}

// Log events held off the console while the view is up go to its log pane.
void show_held_events(DeployTuiApp& app, obs::ConsoleHold& hold) {
  for (auto& e : hold.take_new())
    apply_log(app, std::move(e.text), e.level == obs::Level::Error ? DeployLogLevel::Error : DeployLogLevel::Warn);
}

// The view loop between set-up and restore; returns its first error.
core::Status view_loop(DeployTuiApp& app, tui::Terminal& terminal, std::chrono::milliseconds input_wait,
                       obs::ConsoleHold& hold) {
  for (;;) {
    show_held_events(app, hold);
    drain_events(app);
    KORVAN_TRY(render_deploy_view(terminal, app));
    const bool ready = KORVAN_TRY(terminal.poll_event(input_wait));
    if (ready) {
      const tui::Event event = KORVAN_TRY(terminal.read_event());
      if (event.type == tui::Event::Type::Key && event.key.kind == tui::KeyKind::Press) handle_key(app, event.key);
    }
    ++app.tick;
    if (!app.keep_running) return core::ok();
  }
}

// What the runner waits for: the body's end, or its abandonment.
struct Outcome {
  std::mutex mu;
  std::optional<core::Status> result;
  bool abandoned = false;
  core::AsyncEvent done;

  void finish(core::Status s) {
    {
      std::lock_guard lock(mu);
      if (!result) result = std::move(s);
    }
    done.set();
  }
  void abandon() {
    {
      std::lock_guard lock(mu);
      if (result) return;  // the body already ended: its result stands
      abandoned = true;
    }
    done.set();
  }
};

// The spawned body; parameters by value (it is spawned, not awaited).
core::Task<void> run_body(std::shared_ptr<DeployBody> body, DeploySender sender, ShutdownNotify shutdown,
                          std::shared_ptr<Outcome> outcome) {
  core::Status s = co_await (*body)(std::move(sender), std::move(shutdown));
  outcome->finish(std::move(s));
}

}  // namespace

void handle_key(DeployTuiApp& app, const tui::KeyEvent& key) {
  const DeployPhase phase = app.state.phase;
  const bool ctrl_c = key.code == tui::KeyCode::Char && key.ch == U'c' && key.has(tui::key_mod::kControl);
  if (ctrl_c) {
    switch (phase) {
      case DeployPhase::Initializing:
      case DeployPhase::Deploying:
      case DeployPhase::Stabilizing:
      case DeployPhase::Running:
        app.shutdown->set();
        apply_log(app, "Shutdown requested via Ctrl+C...", DeployLogLevel::Warn);
        break;
      case DeployPhase::ShuttingDown:
        // Another Ctrl+C once the teardown has started: stop waiting for it.
        app.on_force();
        apply_log(app, "Forced shutdown requested via Ctrl+C", DeployLogLevel::Warn);
        app.keep_running = false;
        break;
      case DeployPhase::Complete: app.keep_running = false; break;
    }
    return;
  }
  const bool quit = key.code == tui::KeyCode::Esc || (key.code == tui::KeyCode::Char && key.ch == U'q');
  if (quit) {
    if (phase == DeployPhase::Running || phase == DeployPhase::ShuttingDown || phase == DeployPhase::Complete)
      app.keep_running = false;
    return;
  }
  switch (key.code) {
    case tui::KeyCode::Up: app.state.scroll_logs(-1); break;
    case tui::KeyCode::Down: app.state.scroll_logs(1); break;
    case tui::KeyCode::PageUp: app.state.scroll_logs(-kPage); break;
    case tui::KeyCode::PageDown: app.state.scroll_logs(kPage); break;
    case tui::KeyCode::Home: app.state.scroll_logs_to_top(); break;
    case tui::KeyCode::End: app.state.scroll_logs_to_end(); break;
    case tui::KeyCode::Char:
      if (key.ch == U'k') app.state.scroll_logs(-1);
      if (key.ch == U'j') app.state.scroll_logs(1);
      break;
    default: break;
  }
}

void drain_events(DeployTuiApp& app) {
  for (;;) {
    std::optional<DeployEvent> event;
    switch (app.receiver.try_recv(event)) {
      case DeployReceiver::TryRecv::Event: app.state.apply(*event); continue;
      case DeployReceiver::TryRecv::Empty: return;
      case DeployReceiver::TryRecv::Closed: break;
    }
    switch (app.state.phase) {
      case DeployPhase::Running:
      case DeployPhase::ShuttingDown:
        app.state.apply(DeployEvent::ShutdownComplete{});
        app.keep_running = false;
        break;
      case DeployPhase::Complete: app.keep_running = false; break;
      case DeployPhase::Initializing:
      case DeployPhase::Deploying:
      case DeployPhase::Stabilizing:
        // One more pass shows the message; it then finds the channel closed
        // in Complete and ends.
        apply_log(app, "Deploy process ended unexpectedly", DeployLogLevel::Error);
        app.state.apply(DeployEvent::ShutdownComplete{});
        break;
    }
    return;
  }
}

core::Status render_deploy_view(tui::Terminal& terminal, const DeployTuiApp& app) {
  return terminal.draw([&app](tui::Frame& frame) { draw_deploy_view(frame, app.state, app.tick); });
}

core::Status run_deploy_tui(DeployReceiver receiver, ShutdownNotify shutdown, std::function<void()> on_force,
                            const TerminalViewOptions& options, std::shared_ptr<obs::ConsoleHold> hold) {
  DeployTuiApp app{std::move(receiver), DeployState(), std::move(shutdown), std::move(on_force)};
  auto terminal = options.setup_terminal();
  if (!terminal) {
    // No view: what was held goes out now, and the console is free again.
    if (hold) hold->release(options.console);
    return std::move(terminal).error();
  }
  // While the view owns the terminal, log events are kept off it: warnings
  // and errors are shown in the log pane and printed once the view is gone.
  if (!hold) hold = std::make_shared<obs::ConsoleHold>();
  // Should the loop throw, the Terminal's destructor restores the terminal.
  core::Status loop = view_loop(app, **terminal, options.input_wait, *hold);
  core::Status restored = tui::restore_terminal(**terminal);
  hold->release(options.console);
  if (!restored) return restored;
  return loop;
}

core::Task<core::Status> run_deploy_with_tui(DeployBody body, TerminalViewOptions options) {
  auto shutdown = std::make_shared<core::AsyncEvent>();
  auto [sender, receiver] = make_deploy_channel();
  auto outcome = std::make_shared<Outcome>();

  // Held from before the body starts, so that nothing it logs reaches the
  // terminal while the view is being set up.
  auto hold = std::make_shared<obs::ConsoleHold>();
  // The view's thread. A fault in it is reported once the body has ended.
  std::atomic<bool> panicked{false};
  std::thread view([receiver = std::move(receiver), shutdown, outcome, options, hold, &panicked]() mutable {
    try {
      (void)run_deploy_tui(std::move(receiver), std::move(shutdown), [outcome] { outcome->abandon(); }, options,
                           hold);
    } catch (...) {
      panicked = true;
    }
    // However the view ended, the console is free again.
    hold->release(options.console);
  });

  const core::Executor ex = co_await asio::this_coro::executor;
  core::TaskHandle task = core::spawn_abortable(
      ex, run_body(std::make_shared<DeployBody>(std::move(body)), sender, shutdown, outcome), "deploy");
  co_await outcome->done.wait();

  core::Status result = core::ok();
  bool abandoned = false;
  {
    std::lock_guard lock(outcome->mu);
    abandoned = outcome->abandoned;
    if (!abandoned) result = std::move(*outcome->result);
  }
  if (abandoned) {
    // The view must not wait for the abandoned body's copy of the sender.
    sender.close_channel();
    task.abort();
    // The body ends at its next suspension point; wait for that, since what
    // it borrowed from our caller must outlive it.
    co_await task.join();
    result = core::Error::make("Shutdown interrupted by a second Ctrl+C; some services may still be running");
  }
  sender.reset();
  co_await core::run_blocking([&view] { view.join(); });
  if (panicked) std::fprintf(stderr, "TUI thread panicked: Any { .. }\n");
  co_return result;
}

}  // namespace korvan::cli
