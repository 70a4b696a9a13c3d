#include "bin/runtime/src/build_tui/build_terminal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "bin/runtime/src/build_tui/build_screen.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/task_handle.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;

namespace korvan::cli {
namespace {

using BuildResult = core::Result<builder::BuiltImage>;

constexpr std::string_view kLog = "korvan_runtime::commands::build";

// The view loop between set-up and restore; returns its first error.
core::Status view_loop(BuildTuiApp& app, tui::Terminal& terminal, const std::atomic<bool>& close,
                       std::chrono::milliseconds input_wait) {
  while (app.running) {
    drain_events(app);
    KORVAN_TRY(terminal.draw([&app](tui::Frame& f) { draw_build_view(app.view, f.area(), f.buffer()); }));
    const bool ready = KORVAN_TRY(terminal.poll_event(input_wait));
    if (ready) {
      const tui::Event event = KORVAN_TRY(terminal.read_event());
      if (event.type == tui::Event::Type::Key && event.key.kind == tui::KeyKind::Press) handle_key(app, event.key);
    }
    if (close.load()) app.running = false;
  }
  return core::ok();
}

// Where the build's result meets a cancel request; whichever comes first
// decides.
struct Outcome {
  std::mutex mu;
  std::optional<BuildResult> result;
  core::AsyncEvent done;

  void finish(BuildResult r) {
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    }
    done.set();
  }
};

// The spawned build; parameters by value (it is spawned, not awaited).
core::Task<void> run_body(core::Task<BuildResult> build, std::shared_ptr<Outcome> outcome) {
  BuildResult r = co_await std::move(build);
  outcome->finish(std::move(r));
}

core::Task<void> watch_stop_signals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<core::AsyncEvent> cancel) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // the guard went away: the build ended on its own
  KORVAN_INFO(kLog, "Stop signal received, cancelling the build", {{"signal", signo}});
  cancel->set();
}

}  // namespace

void handle_key(BuildTuiApp& app, const tui::KeyEvent& key) {
  if (key.code == tui::KeyCode::Char && key.ch == U'c' && key.has(tui::key_mod::kControl)) {
    if (!app.view.complete) {
      app.on_cancel();
      app.running = false;
    }
    return;
  }
  switch (key.code) {
    case tui::KeyCode::Up: app.view.scroll_up(1); break;
    case tui::KeyCode::Down: app.view.scroll_down(1); break;
    case tui::KeyCode::PageUp: app.view.scroll_up(kOutputPage); break;
    case tui::KeyCode::PageDown: app.view.scroll_down(kOutputPage); break;
    case tui::KeyCode::Home: app.view.scroll_home(); break;
    case tui::KeyCode::End: app.view.scroll_end(); break;
    case tui::KeyCode::Esc: app.running = false; break;
    case tui::KeyCode::Char:
      if (key.ch == U'k') app.view.scroll_up(1);
      if (key.ch == U'j') app.view.scroll_down(1);
      if (key.ch == U'q') app.running = false;
      break;
    default: break;
  }
}

void drain_events(BuildTuiApp& app) {
  // Read the close first: once every sender is gone nothing more can be
  // queued, so what is drained after it is all there will ever be.
  const bool closed = app.receiver.is_closed();
  if (app.held)
    for (auto& e : app.held->take_new())
      app.view.output.push_back(
          OutputLine{(e.level == obs::Level::Error ? "[ERROR] " : "[WARN] ") + std::move(e.text), true});
  while (auto event = app.receiver.try_recv()) app.view.apply(*event);
  if (closed) app.view.channel_closed();
}

core::Status run_build_tui(builder::BuildEventReceiver receiver, std::function<void()> on_cancel,
                           std::shared_ptr<const std::atomic<bool>> close, const BuildViewOptions& options,
                           std::shared_ptr<obs::ConsoleHold> hold) {
  BuildTuiApp app{std::move(receiver), BuildView(), std::move(on_cancel)};
  auto terminal = options.setup_terminal();
  if (!terminal) {
    // No view: what was held goes out now, and the console is free again.
    if (hold) hold->release(options.console);
    return std::move(terminal).error();
  }
  // While the view owns the terminal, log events are kept off it: warnings
  // and errors join the output pane and are printed once the view is gone.
  if (!hold) hold = std::make_shared<obs::ConsoleHold>();
  app.held = hold.get();
  // Should the loop throw, the Terminal's destructor restores the terminal.
  core::Status loop = view_loop(app, **terminal, *close, options.input_wait);
  core::Status restored = tui::restore_terminal(**terminal);
  app.held = nullptr;
  hold->release(options.console);
  if (!restored) return restored;
  return loop;
}

core::Task<BuildResult> run_cancellable_build(core::Task<BuildResult> build, std::shared_ptr<core::AsyncEvent> cancel) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = std::make_shared<Outcome>();
  const core::Executor ex = co_await asio::this_coro::executor;
  core::TaskHandle task = core::spawn_abortable(ex, run_body(std::move(build), outcome), "build");
  // Both waits can end at once on two threads of the pool; the race runs on
  // a strand of its own so its cancellation of the loser never overlaps.
  // The task's end is awaited, not its result: a build that throws has none.
  co_await core::on_own_strand(task.join() || cancel->wait());
  {
    std::lock_guard lock(outcome->mu);
    if (outcome->result) co_return std::move(*outcome->result);
  }
  if (task.failure()) co_return core::Error::make("Build task panicked");
  // The build ends at its next suspension point: the buildah command it
  // waits on loses its process group, and the builder with its event sender
  // is destroyed, which closes the channel.
  task.abort();
  co_await task.join();
  std::lock_guard lock(outcome->mu);
  if (outcome->result) co_return std::move(*outcome->result);  // it finished first after all
  if (task.failure()) co_return core::Error::make("Build task panicked");
  co_return core::Error::make("Build cancelled");
}

core::Task<BuildResult> run_build_with_tui(core::Task<BuildResult> build, builder::BuildEventReceiver receiver,
                                           std::shared_ptr<core::AsyncEvent> cancel, BuildViewOptions options) {
  auto close = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> panicked{false};
  // Held from before the build starts, so that nothing it logs reaches the
  // terminal while the view is being set up.
  auto hold = std::make_shared<obs::ConsoleHold>();
  std::thread view([receiver = std::move(receiver), cancel, close, options, hold, &panicked]() mutable {
    try {
      const core::Status st = run_build_tui(std::move(receiver), [cancel] { cancel->set(); }, close, options, hold);
      // Without its view the build still runs to its end; its outcome decides.
      if (!st) KORVAN_WARN(kLog, "TUI error", {{"error", st.error().flat()}});
    } catch (...) {
      // A view that broke down ends the command at once: the build goes
      // with it.
      panicked = true;
      cancel->set();
    }
    // However the view ended, the console is free again.
    hold->release(options.console);
  });
  BuildResult result = co_await run_cancellable_build(std::move(build), cancel);
  // A cancel from outside the view (a stop signal) closes it as well; after
  // the view's own Ctrl+C it is gone already.
  if (cancel->is_set()) close->store(true);
  co_await core::run_blocking([&view] { view.join(); });
  if (panicked) co_return core::Error::make("TUI task panicked");
  co_return result;
}

std::shared_ptr<void> cancel_on_stop_signals(core::Executor ex, std::shared_ptr<core::AsyncEvent> cancel) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  // A closed terminal (or its session's end) sends SIGHUP: the build goes
  // the same way as after Ctrl+C, not with the program.
  if (!ec) signals->add(SIGHUP, ec);
  if (ec) {
    KORVAN_WARN(kLog, "Failed to install Ctrl+C handler", {{"error", ec.message()}});
    return nullptr;
  }
  core::spawn(ex, watch_stop_signals(signals, std::move(cancel)), "build stop signals");
  // The handlers stay installed until the guard goes; then the watcher ends.
  return std::shared_ptr<void>(nullptr, [signals](void*) {
    boost::system::error_code ignored;
    signals->cancel(ignored);
    signals->clear(ignored);
  });
}

}  // namespace korvan::cli
