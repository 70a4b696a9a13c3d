#pragma once
// Keeps log events off the console while a full-screen view owns the
// terminal. A line written to standard error then would land in the middle
// of the view's frame, and the view would never erase it.
//
// While a ConsoleHold lives, the subscriber writes no console line: events of
// WARN and above are kept, for the view to show in its log pane (take_new)
// and to be printed once when the view has closed (release); lower levels are
// left out of the console. The log file, when configured, still receives
// every event. One hold at a time; a second one while the first lives holds
// nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "observability/src/log.hpp"

namespace korvan::obs {

struct HeldEvent {
  Level level = Level::Warn;
  // The message followed by its fields, "message (key=value, ...)".
  std::string text;
  // The event's console line as the subscriber would have written it.
  std::string line;
};

class ConsoleHold {
 public:
  // Most events kept for release(); later ones are counted only.
  static constexpr std::size_t kKeptLimit = 500;

  ConsoleHold();
  // Ends the hold without printing anything.
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;

  // Whether this hold is the active one (false when another one was).
  bool active() const { return active_; }

  // The events kept since the last call, oldest first. Any thread.
  std::vector<HeldEvent> take_new();

  // Ends the hold and writes the console line of every kept event once, in
  // order, with `write` (standard error by default), then one line counting
  // those beyond kKeptLimit. Idempotent.
  void release(const std::function<void(std::string_view)>& write = {});

  struct Shared {
    std::mutex mu;
    std::vector<HeldEvent> fresh;
    std::vector<std::string> kept;
    std::size_t dropped = 0;
  };

 private:
  std::shared_ptr<Shared> shared_;
  bool active_ = false;
  bool released_ = false;
};

}  // namespace korvan::obs
