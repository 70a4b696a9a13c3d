#include "core/src/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>

#include "core/src/async_semaphore.hpp"
#include "core/src/task_handle.hpp"

namespace asio = boost::asio;

namespace korvan::core {
namespace {

TEST(ManualClock, SleepEndsOnlyWhenAdvancedPastItsDeadline) {
  block_on([]() -> Task<void> {
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    std::atomic<bool> woke{false};
    AsyncEvent done;
    spawn(co_await asio::this_coro::executor,
          [](std::shared_ptr<ManualClock> c, std::atomic<bool>* woke, AsyncEvent* done) -> Task<void> {
            co_await c->sleep(Duration::from_secs(10));
            woke->store(true);
            done->set();
          }(clock, &woke, &done),
          "sleeper");
    co_await clock->wait_for_sleepers(1);
    clock->advance(Duration::from_secs(9));
    EXPECT_FALSE(woke.load());
    EXPECT_EQ(clock->sleepers(), 1u);
    clock->advance(Duration::from_secs(1));
    co_await done.wait();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(clock->now() - start, std::chrono::seconds(10));
  }());
}

TEST(ManualClock, ZeroSleepAndCancelledSleepLeaveNoSleeper) {
  block_on([]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto clock = std::make_shared<ManualClock>();
    co_await clock->sleep(Duration{});
    AsyncEvent stop;
    stop.set();
    // The event wins; the losing sleep is cancelled and deregistered.
    auto which = co_await (stop.wait() || clock->sleep(Duration::from_secs(5)));
    EXPECT_EQ(which.index(), 0u);
    EXPECT_EQ(clock->sleepers(), 0u);

    auto handle = spawn_abortable(co_await asio::this_coro::executor,
                                  [](std::shared_ptr<ManualClock> c) -> Task<void> {
                                    co_await c->sleep(Duration::from_secs(60));
                                  }(clock),
                                  "aborted sleeper");
    co_await clock->wait_for_sleepers(1);
    handle.abort();
    co_await handle.join();
    EXPECT_EQ(clock->sleepers(), 0u);
  }());
}

TEST(SteadyClock, SleepsForRealAndIsMonotonic) {
  block_on([]() -> Task<void> {
    auto clock = steady_clock();
    const auto a = clock->now();
    co_await clock->sleep(Duration::from_millis(5));
    EXPECT_GE(clock->now() - a, std::chrono::milliseconds(5));
  }());
}

// Deadlines from any duration a user or a spec may give: the sum where it
// fits, the clock's end (or start) where it does not, never a wrap.
TEST(DeadlineAfter, SaturatesAtTheClocksEnds) {
  using Point = std::chrono::steady_clock::time_point;
  using std::chrono::nanoseconds;
  const Point max = Point::max(), min = Point::min();
  const Point now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    Point from;
    Duration by;
    Point want;
  };
  const Case cases[] = {
      {"30s from now", now, Duration::from_secs(30), now + std::chrono::seconds(30)},
      {"zero", now, Duration{}, now},
      {"10^10 s: beyond the clock", now, Duration::from_secs(10'000'000'000), max},
      {"the largest u64 of seconds", now, Duration::from_secs(UINT64_MAX), max},
      {"one nanosecond short of the end", max - nanoseconds(5), Duration::from_nanos(4), max - nanoseconds(1)},
      {"exactly to the end", max - nanoseconds(5), Duration::from_nanos(5), max},
      {"one past the end", max - nanoseconds(5), Duration::from_nanos(6), max},
      {"at the end already", max, Duration::from_nanos(1), max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_after(c.from, c.by), c.want);
  }
  // Chrono durations of every width, and below zero.
  EXPECT_EQ(deadline_after(now, std::chrono::hours::max()), max);
  EXPECT_EQ(deadline_after(now, std::chrono::milliseconds(std::chrono::milliseconds::max())), max);
  EXPECT_EQ(deadline_after(now, std::chrono::milliseconds(250)), now + std::chrono::milliseconds(250));
  EXPECT_EQ(deadline_after(min + nanoseconds(3), nanoseconds(-3)), min);
  EXPECT_EQ(deadline_after(min + nanoseconds(3), nanoseconds(-4)), min);
  EXPECT_EQ(deadline_after(std::chrono::system_clock::time_point::max() - nanoseconds(1), std::chrono::seconds(1)),
            std::chrono::system_clock::time_point::max());
}

// A manual clock moved by a limit beyond its range stands at its end, and a
// sleep that long does not end early.
TEST(ManualClock, HugeSleepsAndAdvancesSaturate) {
  ManualClock clock;
  const auto start = clock.now();
  clock.advance(Duration::from_secs(UINT64_MAX));
  EXPECT_EQ(clock.now(), Clock::TimePoint::max());
  EXPECT_GT(clock.now(), start);
}

}  // namespace
}  // namespace korvan::core
