#pragma once
// A fixed set of event loops: each one a single-threaded I/O context driven by
// a thread of its own. A server pins each connection to one loop, so what the
// connection touches needs no strand, no lock and no type-erased executor;
// the I/O objects it creates are bound to `loop(i).get_executor()`.
//
// Lifetime: the loops run until `stop()` or the destructor; the destructor
// stops every loop (work still queued is dropped with its context) and joins
// the threads. Destroying it from one of its own loops is allowed: the stop
// and the join then happen on a background thread (see
// core/src/background_threads.hpp), once the calling handler has returned.
// Whatever holds I/O objects of a loop must be gone before that; an owner
// whose I/O objects outlive the loops' threads calls `stop()` first. Loops
// still running when the program ends (their owner kept alive by work queued
// on them) are stopped, as by `stop()`, by core::end_background_threads().
//
// What a caller must not do: destroy this object while another thread is
// still inside a call that hands one of the loops work (a post, a dispatch,
// an operation started on a loop's I/O object from outside). Such a call
// touches the loop's context after the work is queued, and the loop may
// already run the work meanwhile: work that destroys this object would free
// the context under the call. So a thread that posts to the loops holds a
// share of their owner until its post has returned (as a server's
// connections and control calls hold the server), and only the release of
// the last share destroys the loops from one of them.

#include <cstddef>
#include <memory>
#include <string>

#include "core/src/error.hpp"

namespace boost::asio {
class io_context;
}

namespace korvan::core {

class EventLoops {
 public:
  // Starts `count` loops (0: one per core) whose threads carry `thread_name`
  // (at most 15 characters are kept). Fails when a thread cannot start.
  static Result<std::unique_ptr<EventLoops>> create(unsigned count, const std::string& thread_name);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const;
  // Loop `i` (below size()); its context is run by that loop's thread only.
  boost::asio::io_context& loop(std::size_t i);
  // True on one of this object's loop threads.
  bool is_loop_thread() const;
  // Connections pinned to each loop, as the server counts them: `pin` when
  // it hands a connection to loop `i`, `unpin` when that connection ends
  // (from any thread).
  void pin(std::size_t i);
  void unpin(std::size_t i);
  std::size_t pinned(std::size_t i) const;
  // The loop with the fewest connections pinned, searched from the one after
  // the previous choice so that ties spread round robin. For one caller at a
  // time (the accept loop); the counts it reads may be a moment old.
  std::size_t least_loaded();

  // Stops every loop and joins its thread; the contexts, and the work still
  // queued on them, stay until destruction, so that I/O objects bound to them
  // may still be destroyed (from one thread, nothing running them any more).
  // Idempotent. From one of its own loops, that loop's thread is left to end
  // once the calling handler has returned; the destructor then joins it.
  void stop();

 private:
  struct State;
  explicit EventLoops(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using EventLoopsPtr = std::unique_ptr<EventLoops>;

}  // namespace korvan::core
