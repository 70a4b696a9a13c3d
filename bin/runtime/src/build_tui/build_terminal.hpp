#pragma once
// The interactive build view on the terminal: a thread of its own that folds
// the build's events into a BuildView, draws a frame about every 50 ms and
// turns keys into scrolling, quitting and cancelling; and the runner that runs
// one build as an abortable task beside whatever shows its progress.
//
// Keys (letters case-sensitive; only Ctrl+C looks at modifiers):
//   Up/k, Down/j, PageUp, PageDown (10 lines), Home, End: scroll the output
//   q, Esc (also Ctrl+Q): close the view; the build runs on
//   Ctrl+C   while the build runs: cancel it and close the view (raw mode
//            turns Ctrl+C into a key, so no signal would reach anyone);
//            after the build has ended: nothing
//
// The view never closes by itself when the build ends: it keeps the result
// on screen until the user leaves. The terminal is restored on every way out
// of the view's thread (see tui/src/terminal.hpp).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "bin/runtime/src/build_tui/build_view.hpp"
#include "builder/src/builder.hpp"
#include "builder/src/events.hpp"
#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "observability/src/console_hold.hpp"
#include "tui/src/input.hpp"
#include "tui/src/terminal.hpp"

namespace korvan::cli {

// The view thread's record.
struct BuildTuiApp {
  builder::BuildEventReceiver receiver;
  BuildView view;
  // Called on the view's thread by Ctrl+C while the build runs.
  std::function<void()> on_cancel = [] {};
  bool running = true;
  // Log events held off the console while the view is up; drained into the
  // output pane.
  obs::ConsoleHold* held = nullptr;
};

// Applies one key press by the key table above.
void handle_key(BuildTuiApp& app, const tui::KeyEvent& key);

// Takes every event already queued, in order; once every sender is gone,
// finishes the model (a build that reported no end failed).
void drain_events(BuildTuiApp& app);

struct BuildViewOptions {
  // Sets up the terminal the view draws on (the process's terminal by default).
  std::function<core::Result<std::unique_ptr<tui::Terminal>>()> setup_terminal = [] {
    return tui::setup_terminal();
  };
  // How long one pass waits for a key.
  std::chrono::milliseconds input_wait{50};
  // Where the warnings and errors logged while the view was up are printed
  // once it has closed (empty: standard error).
  std::function<void(std::string_view)> console;
};

// The view thread's body: runs until the user leaves, the view is cancelled
// or `close` is set (checked once per pass), then restores the terminal.
// Returns the first terminal error (set-up, drawing, input) or the restore's
// error, which replaces it. Says nothing about the build's outcome. `hold`
// keeps log events off the console (one made here when absent); it is
// released, printing what it kept, when the view ends or cannot start.
core::Status run_build_tui(builder::BuildEventReceiver receiver, std::function<void()> on_cancel,
                           std::shared_ptr<const std::atomic<bool>> close, const BuildViewOptions& options = {},
                           std::shared_ptr<obs::ConsoleHold> hold = nullptr);

// Runs `build` as an abortable task on the calling coroutine's executor and
// returns its result; once `cancel` is set first, the task is aborted (its
// running buildah command and every process of the step are killed on the
// way out, and its working containers removed), waited for, and the result
// is the error "Build cancelled".
core::Task<core::Result<builder::BuiltImage>> run_cancellable_build(core::Task<core::Result<builder::BuiltImage>> build,
                                                                    std::shared_ptr<core::AsyncEvent> cancel);

// The build with the view on its own thread: the view's Ctrl+C and a set
// `cancel` (a stop signal's path) both cancel the build; the latter also
// closes the view. Returns once the build has ended and the view's thread is
// gone, so the terminal is restored before the caller prints anything.
core::Task<core::Result<builder::BuiltImage>> run_build_with_tui(core::Task<core::Result<builder::BuiltImage>> build,
                                                                 builder::BuildEventReceiver receiver,
                                                                 std::shared_ptr<core::AsyncEvent> cancel,
                                                                 BuildViewOptions options = {});

// Sets `cancel` on the first SIGINT, SIGTERM or SIGHUP while the returned guard lives
// (the plain printer's Ctrl+C, or a kill while the view is up). Without it a
// Ctrl+C would end this program and leave the build tool, which runs in a
// process group of its own, building on. Failing to listen is logged and
// leaves the signals' default actions.
std::shared_ptr<void> cancel_on_stop_signals(core::Executor ex, std::shared_ptr<core::AsyncEvent> cancel);

}  // namespace korvan::cli
