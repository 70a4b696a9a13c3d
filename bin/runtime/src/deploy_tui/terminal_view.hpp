#pragma once
// The interactive deploy view: a thread of its own that folds progress events
// into a DeployState, draws a frame about every 50 ms and turns keys into
// scrolling, quitting and shutdown requests; and the runner that puts that
// thread beside the deploying task.
//
// Keys (letters case-sensitive; only Ctrl+C looks at modifiers):
//   Ctrl+C   before Complete and ShuttingDown: request the shutdown (the view
//            stays); during ShuttingDown: force request, the view closes; in
//            Complete: close the view
//   q, Esc   in Running, ShuttingDown, Complete: close the view
//   Up/k, Down/j, PageUp, PageDown, Home, End: scroll the log pane
//
// The terminal is restored on every way out of the view's thread: normal end,
// terminal errors, exceptions (by the Terminal's destructor) and fatal
// signals (see tui/src/terminal.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bin/runtime/src/deploy_tui/events.hpp"
#include "bin/runtime/src/deploy_tui/shutdown_notify.hpp"
#include "bin/runtime/src/deploy_tui/view_state.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "tui/src/input.hpp"
#include "tui/src/terminal.hpp"

namespace korvan::cli {

// The view thread's record.
struct DeployTuiApp {
  DeployReceiver receiver;
  DeployState state;
  ShutdownNotifyPtr shutdown;
  std::uint64_t tick = 0;  // one per loop pass; drives the spinner
  bool keep_running = true;
};

// Applies one key press by the key table above.
void handle_key(DeployTuiApp& app, const tui::KeyEvent& key);

// Takes every queued event; when the channel is closed, ends the view or
// finishes the state as the phase requires.
void drain_events(DeployTuiApp& app);

// Draws one frame of the view.
core::Status render_deploy_view(tui::Terminal& terminal, const DeployTuiApp& app);

struct TerminalViewOptions {
  // Sets up the terminal the view draws on (the process's terminal by default).
  std::function<core::Result<std::unique_ptr<tui::Terminal>>()> setup_terminal = [] {
    return tui::setup_terminal();
  };
  // How long one pass waits for a key.
  std::chrono::milliseconds input_wait{50};
};

// The view thread's body: runs until the view ends, then restores the
// terminal. Returns the first terminal error (set-up, drawing, input) or the
// restore's error, which replaces it.
core::Status run_deploy_tui(DeployReceiver receiver, ShutdownNotifyPtr shutdown,
                            const TerminalViewOptions& options = {});

// The deploying task as the runner starts it: it sends its progress on the
// sender (its copy closes the channel when dropped) and waits for the
// shutdown request through ShutdownNotify::wait() in its foreground wait.
using DeployBody = std::function<core::Task<core::Status>(DeploySender sender, ShutdownNotifyPtr shutdown)>;

// Runs `body` with the view on its own thread and returns the body's result.
// A request before the body's foreground wait abandons the body (aborted at
// its next suspension point, nothing torn down) and gives success; a force
// request during the teardown abandons it too and gives an error. The view
// ending early (q) does not stop the body. Returns only after both the body
// (or its abandonment) and the view's thread have ended.
core::Task<core::Status> run_deploy_with_tui(DeployBody body, TerminalViewOptions options = {});

}  // namespace korvan::cli
