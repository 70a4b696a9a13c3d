#pragma once
// A task that can be aborted from outside: the handle of a background loop
// such as a replica's health checker.
//
// `spawn_abortable` runs the task on a strand of its own. `abort()` delivers a
// terminal cancellation to whatever asynchronous operation the task is waiting
// on (a timer, a socket), so the task ends at its next suspension point; code
// between suspension points is never interrupted. Handles are cheap to copy and
// all copies refer to the same task.

#include <memory>
#include <optional>
#include <string>

#include "core/src/async.hpp"

namespace korvan::core {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Requests the task's end. Idempotent, callable from any thread, also after
  // the task has ended.
  void abort() const;
  bool is_aborted() const;
  // True once the task has ended, by completion, failure or abort.
  bool is_finished() const;
  // Waits until the task has ended.
  Task<void> join() const;
  // Once the task has ended: the text of the failure that ended it (an
  // exception that escaped it), or nothing for a completion or an abort.
  std::optional<std::string> failure() const;

  bool valid() const { return state_ != nullptr; }
  struct State;

 private:
  friend TaskHandle spawn_abortable(Executor ex, Task<void> task, std::string name);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts `task` on its own strand of `ex`. A failure that escapes the task is
// logged under `name`; an abort is not a failure.
TaskHandle spawn_abortable(Executor ex, Task<void> task, std::string name);

}  // namespace korvan::core
