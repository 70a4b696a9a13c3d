#pragma once
// The shutdown request from the deploy terminal view to the deploying task.
//
// In raw mode Ctrl+C reaches the program as a key, so the view passes it on
// here. A request is a one-permit notification: it wakes the task's wait, or
// is stored and satisfies the next wait; several requests before a wait count
// as one.
//
// What a request means depends on where the deploying task is:
//   - before its foreground wait (bring-up, stabilisation): the runner
//     abandons the task at once, without teardown (the early-request hook);
//   - in its foreground wait: the wait returns and the task tears down;
//   - during that teardown, a second Ctrl+C is a force request: the runner
//     stops waiting for the teardown (the force hook).
// The task marks its foreground wait by calling wait() (or
// begin_foreground_wait() when it combines the request with other waits);
// the mark and a request are ordered by one lock, so a request is never lost
// between the two sides.
//
// One coroutine waits at a time (the deploying task). All members may be
// called from any thread. Shared by reference count
// between the view's thread, the runner and the deploying task.

#include <functional>
#include <memory>
#include <mutex>

#include "core/src/async.hpp"

namespace korvan::cli {

class ShutdownNotify {
 public:
  ShutdownNotify();
  ~ShutdownNotify();
  ShutdownNotify(const ShutdownNotify&) = delete;
  ShutdownNotify& operator=(const ShutdownNotify&) = delete;

  // A shutdown request (the view's Ctrl+C).
  void notify();
  // A second Ctrl+C while the teardown runs: stop waiting for it.
  void force();

  // Marks the start of the foreground wait: from now on a request goes to the
  // task instead of abandoning it. Idempotent.
  void begin_foreground_wait();
  bool is_in_foreground_wait() const;

  // Marks the foreground wait and waits for a request; a stored request
  // completes it at once and is used up. Cancellable: a cancelled wait ends
  // with operation_aborted and leaves any later request stored. Resumes on
  // the awaiting coroutine's executor.
  core::Task<void> wait();

  // Runner hooks, each called at most once, on the thread that made the
  // request, without any lock held. Set them before the task starts.
  void on_early_request(std::function<void()> hook);
  void on_force(std::function<void()> hook);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

using ShutdownNotifyPtr = std::shared_ptr<ShutdownNotify>;

}  // namespace korvan::cli
