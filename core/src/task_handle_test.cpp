#include "core/src/task_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "core/src/async_semaphore.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace korvan::core {
namespace {

TEST(TaskHandle, AbortEndsALoopWaitingOnATimer) {
  block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ticks = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<AsyncEvent>();
    auto handle = spawn_abortable(ex, [](std::shared_ptr<std::atomic<int>> ticks,
                                         std::shared_ptr<AsyncEvent> started) -> Task<void> {
      for (;;) {
        ++*ticks;
        started->set();
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);
      }
    }(ticks, started), "looper");
    co_await started->wait();
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    handle.abort();  // idempotent
    co_await handle.join();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(handle.is_aborted());
    EXPECT_EQ(ticks->load(), 1);
  }());
}

TEST(TaskHandle, FinishedTaskCanStillBeAbortedAndJoined) {
  block_on([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn_abortable(ex, []() -> Task<void> { co_return; }(), "quick");
    co_await handle.join();
    EXPECT_TRUE(handle.is_finished());
    handle.abort();
    co_await handle.join();
    TaskHandle empty;
    EXPECT_FALSE(empty.valid());
    empty.abort();
    co_await empty.join();
  }());
}

}  // namespace
}  // namespace korvan::core
