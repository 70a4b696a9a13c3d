#include "core/src/event_loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "core/src/background_threads.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::core {
namespace {

namespace asio = boost::asio;

// The thread that runs `loop`, seen from a handler posted to it.
std::thread::id thread_of(asio::io_context& loop) {
  std::promise<std::thread::id> id;
  auto seen = id.get_future();
  asio::post(loop, [&id] { id.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return seen.get();
}

TEST(EventLoops, EachLoopRunsOnAThreadOfItsOwnThatOnlyItUses) {
  auto loops = EventLoops::create(3, "test-loops");
  ASSERT_TRUE(loops.has_value());
  ASSERT_EQ((*loops)->size(), 3u);
  EXPECT_FALSE((*loops)->is_loop_thread());
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto first = thread_of((*loops)->loop(i));
    EXPECT_EQ(thread_of((*loops)->loop(i)), first) << "a loop keeps its thread";
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);

  auto defaulted = EventLoops::create(0, "test-loops");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ((*defaulted)->size(), std::max(1u, std::thread::hardware_concurrency()));
}

// The last owner may go away on one of the loops (a server whose last
// connection ends there), after stopping them or not: the loops still stop
// and their threads are joined, by a background thread that the process
// joins before it exits. The thread that posted the handler in which that
// happens holds its own share of the owner until its post has returned, as
// every thread that hands the loops work must.
TEST(EventLoops, MayBeStoppedAndDestroyedFromOneOfItsOwnLoops) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped, then destroyed" : "destroyed");
    auto created = EventLoops::create(2, "test-loops");
    ASSERT_TRUE(created.has_value());
    std::shared_ptr<EventLoops> loops(std::move(*created));
    std::promise<void> poster_let_go;
    std::shared_future<void> let_go = poster_let_go.get_future().share();
    std::promise<bool> on_own_thread;
    auto done = on_own_thread.get_future();
    asio::post(loops->loop(1), [owned = loops, let_go, &on_own_thread, stop_first]() mutable {
      const bool own = owned->is_loop_thread();
      EXPECT_EQ(let_go.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      if (stop_first) owned->stop();
      owned.reset();  // the last share
      on_own_thread.set_value(own);
    });
    loops.reset();
    poster_let_go.set_value();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(background_threads_for_test(), 1u) << "the helper that finishes the destruction";
    end_background_threads();
    EXPECT_EQ(background_threads_for_test(), 0u);
  }
}

// After stop() nothing runs on the loops any more, yet their contexts live
// on: an I/O object with an operation still pending can be destroyed then,
// and its handler is never called.
TEST(EventLoops, StopJoinsTheThreadsAndKeepsTheContexts) {
  auto loops = EventLoops::create(2, "test-loops").value();
  auto timer = std::make_unique<asio::steady_timer>(loops->loop(0), asio::steady_timer::time_point::max());
  std::atomic<bool> waited{false};
  std::promise<void> armed;
  asio::post(loops->loop(0), [&] {
    timer->async_wait([&](const boost::system::error_code&) { waited = true; });
    armed.set_value();
  });
  ASSERT_EQ(armed.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  loops->stop();
  loops->stop();  // idempotent
  EXPECT_TRUE(loops->loop(0).stopped());
  EXPECT_TRUE(loops->loop(1).stopped());
  std::atomic<bool> ran{false};
  asio::post(loops->loop(1), [&] { ran = true; });
  timer.reset();
  loops.reset();
  EXPECT_FALSE(waited.load());
  EXPECT_FALSE(ran.load());
}

// Loops whose owner is still alive when the program ends (kept so by work
// queued on them) are stopped then, and their threads joined: the program
// leaves no thread running at exit.
TEST(EventLoops, TheProgramsEndStopsLoopsStillRunning) {
  auto loops = EventLoops::create(2, "test-kept");
  ASSERT_TRUE(loops.has_value());
  // Each thread names itself once it runs.
  ASSERT_TRUE(korvan::testing::wait_until([] { return korvan::testing::threads_named("test-kept") == 2; },
                                          std::chrono::seconds(30)));
  end_background_threads();
  EXPECT_TRUE((*loops)->loop(0).stopped());
  EXPECT_TRUE((*loops)->loop(1).stopped());
  EXPECT_TRUE(korvan::testing::wait_until([] { return korvan::testing::threads_named("test-kept") == 0; },
                                          std::chrono::seconds(30)));
  (*loops)->stop();  // the owner's own stop, or its destruction, still works afterwards
  loops->reset();
}

// A new connection goes to the loop with the fewest; ties go round robin.
TEST(EventLoops, LeastLoadedAvoidsBusyLoopsAndSpreadsTies) {
  auto loops = EventLoops::create(3, "test-loops").value();
  std::vector<std::size_t> picks;
  for (int i = 0; i < 4; ++i) picks.push_back(loops->least_loaded());
  EXPECT_EQ(picks, (std::vector<std::size_t>{0, 1, 2, 0}));
  loops->pin(0);
  loops->pin(0);
  loops->pin(1);
  EXPECT_EQ(loops->least_loaded(), 2u);
  loops->pin(2);
  loops->pin(2);  // 2, 1, 2
  EXPECT_EQ(loops->least_loaded(), 1u);
  EXPECT_EQ(loops->least_loaded(), 1u) << "still the fewest, though chosen last";
  // Connections end on their own loops' threads.
  std::thread([&] {
    loops->unpin(0);
    loops->unpin(0);
  }).join();
  EXPECT_EQ(loops->pinned(0), 0u);
  EXPECT_EQ(loops->pinned(2), 2u);
  EXPECT_EQ(loops->least_loaded(), 0u);
}

}  // namespace
}  // namespace korvan::core
