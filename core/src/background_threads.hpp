#pragma once
// Threads that the program must not leave running, or still ending, when it
// exits: clean-up at exit (static destructors, OpenSSL's atexit handler
// freeing the thread list that an ending thread's own destructor still walks)
// must never race one of them.
//
// Background threads end on their own once their work is done, but no object
// is left to join them: the helper that finishes destroying event loops
// destroyed from one of their own loops, the wait for a child that an
// abandoned operation killed, the join of a log writer that did not stop in
// time. They are started here instead of being detached.
//
// Threads that an object owns but that may still run when the program ends
// (the loops of a proxy whose connections outlive the server) are stopped
// through a StopAtExit their owner registers.
//
// end_background_threads() calls every registered stop, then waits until
// every background thread has ended (those started meanwhile included, each
// without a time limit: a body must end by itself) and joins it. The program
// calls it at the end of main, once the runtime is gone; it runs again at
// static destruction for programs that do not (test binaries). Threads whose
// body has returned are also joined whenever another one starts, so they
// never pile up. Everything here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/src/error.hpp"

namespace korvan::core {

// Runs `body` on a thread of its own. `body` and what it captures are
// destroyed on that thread, before the thread counts as ended. Fails, and
// drops `body` unrun, when no thread can start.
Status start_background_thread(std::function<void()> body);

// A stop that end_background_threads() calls, at most once, on its own
// thread, while the registration lives. Destroying the registration waits
// for a stop under way; the stop must not wait for the registration's owner.
class StopAtExit {
 public:
  explicit StopAtExit(std::function<void()> stop);
  ~StopAtExit();
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;

 private:
  std::uint64_t id_;
};

// Stops what registered a stop, then joins every background thread.
void end_background_threads();

// Background threads started and not joined yet.
std::size_t background_threads_for_test();

}  // namespace korvan::core
