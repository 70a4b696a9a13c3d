#pragma once
// Threads that end on their own once their work is done but that no object
// is left to join: the helper that finishes destroying event loops destroyed
// from one of their own loops, the wait for a child that an abandoned
// operation killed, the join of a log writer that did not stop in time.
// They are started here instead of being detached, so that no thread of the
// process outlives main unjoined: clean-up at exit (static destructors,
// OpenSSL's atexit handler freeing the thread list that an ending thread's
// own destructor still walks) must never race a thread that is running or
// still ending.
//
// join_background_threads() joins every thread started here, those started
// while it waits included, each without a time limit (a body must end by
// itself). The program calls it at the end of main, once the runtime is
// gone; it runs again at static destruction for programs that do not (test
// binaries). Threads whose body has returned are joined whenever another one
// starts, so they never pile up. Everything here is thread-safe.

#include <cstddef>
#include <functional>

#include "core/src/error.hpp"

namespace korvan::core {

// Runs `body` on a thread of its own. `body` and what it captures are
// destroyed on that thread, before the thread counts as ended. Fails, and
// drops `body` unrun, when no thread can start.
Status start_background_thread(std::function<void()> body);

// Waits until every background thread has ended, and joins it.
void join_background_threads();

// Background threads started and not joined yet.
std::size_t background_threads_for_test();

}  // namespace korvan::core
