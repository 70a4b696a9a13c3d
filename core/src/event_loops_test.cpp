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
// and their threads are joined.
TEST(EventLoops, MayBeStoppedAndDestroyedFromOneOfItsOwnLoops) {
  for (const bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped, then destroyed" : "destroyed");
    auto created = EventLoops::create(2, "test-loops");
    ASSERT_TRUE(created.has_value());
    auto loops = std::move(*created);
    std::promise<bool> on_own_thread;
    auto done = on_own_thread.get_future();
    auto& loop = loops->loop(1);
    asio::post(loop, [owned = loops.release(), &on_own_thread, stop_first] {
      const bool own = owned->is_loop_thread();
      if (stop_first) owned->stop();
      delete owned;
      on_own_thread.set_value(own);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(done.get());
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
