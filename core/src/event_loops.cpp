#include "core/src/event_loops.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/src/background_threads.hpp"

namespace asio = boost::asio;

namespace korvan::core {

struct EventLoops::State {
  struct Loop {
    asio::io_context ctx{1};  // one thread: the scheduler takes no lock of its own
    asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
    std::thread thread;
    // The thread's id, kept apart from `thread`, which a join clears while
    // is_loop_thread() may be asked on another loop.
    std::thread::id id;
    std::atomic<std::size_t> pinned{0};
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t next_pick = 0;  // where least_loaded() starts its search
  // The owner, its helper and the program's end may stop the loops at once.
  std::mutex stop_mu;
  // Loops still running when the program ends (their owner kept alive by
  // connections that outlived it) are stopped then. Last: it goes first.
  std::optional<StopAtExit> stop_at_exit;

  // Stops every loop and joins its thread, except the calling one's; the
  // contexts go with the State.
  void stop_and_join() {
    std::lock_guard lock(stop_mu);
    for (auto& l : loops) {
      l->guard.reset();
      l->ctx.stop();
    }
    const auto self = std::this_thread::get_id();
    for (auto& l : loops)
      if (l->thread.joinable() && l->id != self) l->thread.join();
  }
};

EventLoops::EventLoops(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<EventLoops>> EventLoops::create(unsigned count, const std::string& thread_name) {
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  auto state = std::make_unique<State>();
  for (unsigned i = 0; i < count; ++i) state->loops.push_back(std::make_unique<State::Loop>());
  const std::string name = thread_name.substr(0, 15);
  try {
    for (auto& l : state->loops) {
      l->thread = std::thread([ctx = &l->ctx, name] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        ctx->run();
      });
      l->id = l->thread.get_id();
    }
  } catch (const std::system_error& e) {
    state->stop_and_join();
    return Error::make(e.what(), e.code()).with_context("Failed to start event loops");
  }
  state->stop_at_exit.emplace([s = state.get()] { s->stop_and_join(); });
  return std::unique_ptr<EventLoops>(new EventLoops(std::move(state)));
}

EventLoops::~EventLoops() {
  if (!state_) return;
  if (is_loop_thread()) {
    // This thread cannot join itself, nor destroy the context it is running:
    // a helper does both once the current handler has returned. The helper
    // is a background thread, so the process joins it before it exits.
    State* state = state_.release();
    auto started = start_background_thread([state] {
      std::unique_ptr<State> owned(state);
      owned->stop_and_join();
    });
    if (!started) {
      // No thread to finish with: the loops are stopped and the others
      // joined; the state stays, and the program's end joins this thread.
      state->stop_and_join();
    }
    return;
  }
  state_->stop_and_join();
}

void EventLoops::pin(std::size_t i) { state_->loops[i]->pinned.fetch_add(1, std::memory_order_relaxed); }

void EventLoops::unpin(std::size_t i) { state_->loops[i]->pinned.fetch_sub(1, std::memory_order_relaxed); }

std::size_t EventLoops::pinned(std::size_t i) const { return state_->loops[i]->pinned.load(std::memory_order_relaxed); }

std::size_t EventLoops::least_loaded() {
  const auto& loops = state_->loops;
  const std::size_t n = loops.size();
  std::size_t best = state_->next_pick % n;
  std::size_t best_pinned = loops[best]->pinned.load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < n && best_pinned > 0; ++i) {
    const std::size_t k = (state_->next_pick + i) % n;
    const std::size_t p = loops[k]->pinned.load(std::memory_order_relaxed);
    if (p < best_pinned) {
      best = k;
      best_pinned = p;
    }
  }
  state_->next_pick = best + 1;
  return best;
}

void EventLoops::stop() { state_->stop_and_join(); }

std::size_t EventLoops::size() const { return state_->loops.size(); }

asio::io_context& EventLoops::loop(std::size_t i) { return state_->loops[i]->ctx; }

bool EventLoops::is_loop_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& l : state_->loops)
    if (l->id == self) return true;
  return false;
}

}  // namespace korvan::core
