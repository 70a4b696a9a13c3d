#pragma once
// The interactive deploy view: a thread of its own that folds progress events
// into a DeployState, draws a frame about every 50 ms and turns keys into
// scrolling, quitting and shutdown requests; and the runner that puts that
// thread beside the deploying task.
//
// Keys (letters case-sensitive; only Ctrl+C looks at modifiers):
//   Ctrl+C   before ShuttingDown: request the shutdown (the view stays);
//            during ShuttingDown: the teardown has started, stop waiting for
//            it (the view closes); in Complete: close the view
//   q, Esc   in Running, ShuttingDown, Complete: close the view
//   Up/k, Down/j, PageUp, PageDown, Home, End: scroll the log pane
//
// While the view is up, log events are not written to the terminal (they
// would land inside the frame): warnings and errors appear in the log pane
// and are printed once on the main screen after the view has closed.
//
// The terminal is restored on every way out of the view's thread: normal end,
// terminal errors, exceptions (by the Terminal's destructor) and fatal
// signals (see tui/src/terminal.hpp).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "bin/runtime/src/deploy_tui/events.hpp"
#include "bin/runtime/src/deploy_tui/view_state.hpp"
#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "tui/src/input.hpp"
#include "observability/src/console_hold.hpp"
#include "tui/src/terminal.hpp"

namespace korvan::cli {

// The shutdown request from the view to the deploying task: set once by the
// view's Ctrl+C (raw mode turns Ctrl+C into a key, so no signal arrives), and
// watched by the task at every stage. Several requests count as one.
using ShutdownNotify = std::shared_ptr<core::AsyncEvent>;

// The view thread's record.
struct DeployTuiApp {
  DeployReceiver receiver;
  DeployState state;
  ShutdownNotify shutdown;
  // Called on the view's thread by a Ctrl+C during the teardown.
  std::function<void()> on_force = [] {};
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
  // Where the warnings and errors logged while the view was up are printed
  // once it has closed (empty: standard error).
  std::function<void(std::string_view)> console;
};

// The view thread's body: runs until the view ends, then restores the
// terminal. Returns the first terminal error (set-up, drawing, input) or the
// restore's error, which replaces it.
// `hold` keeps log events off the console (one made here when absent); it is
// released, printing what it kept, when the view ends or cannot start.
core::Status run_deploy_tui(DeployReceiver receiver, ShutdownNotify shutdown, std::function<void()> on_force,
                            const TerminalViewOptions& options = {},
                            std::shared_ptr<obs::ConsoleHold> hold = nullptr);

// The deploying task as the runner starts it, for example
//   [&](DeploySender tx, ShutdownNotify stop) {
//     return deploy_services(std::move(tx), cli, spec, mode, std::move(stop));
//   }
// It sends its progress on `sender` (its copy closes the channel when the
// task ends) and reacts to `shutdown` at any stage. The callable is kept alive
// until the task has ended; what it borrows must live as long.
using DeployBody = std::function<core::Task<core::Status>(DeploySender sender, ShutdownNotify shutdown)>;

// Runs `body` on the calling coroutine's executor with the view on its own
// thread, and returns the body's result. The view's Ctrl+C sets the body's
// shutdown request; the body then stops (tearing down what it started) and
// returns. A second Ctrl+C once the teardown is under way abandons the body
// (aborted at its next suspension point) and gives an error saying services
// may still run. Closing the view (q) does not stop the body. Returns only
// after the body (or its abandonment) and the view's thread have both ended,
// so the terminal is restored before the caller prints anything.
core::Task<core::Status> run_deploy_with_tui(DeployBody body, TerminalViewOptions options = {});

}  // namespace korvan::cli
