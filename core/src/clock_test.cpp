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

}  // namespace
}  // namespace korvan::core
