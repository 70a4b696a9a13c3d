#include "core/src/own_strand.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace korvan::core {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Task<int> after_post(int value) {
  // A hop through the executor, so the operand completes on whichever worker
  // thread picks it up.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

Task<void> ready_timer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::nanoseconds(0));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sibling operands of a race must never run at the same moment on two
// threads: that is what lets a winner's completion and the cancellation of a
// loser touch the same objects at once. Two busy siblings on an eight-thread
// runtime overlap almost at once unless the race runs on its own strand.
Task<int> busy_sibling(std::atomic<int>& inside, std::atomic<bool>& overlapped, int hops) {
  for (int i = 0; i < hops; ++i) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    inside.fetch_sub(1);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return hops;
}

TEST(OwnStrand, SiblingsOfARaceNeverRunAtOnce) {
  auto rt = AsyncRuntime::create(8);
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> inside = 0;
  std::atomic<bool> overlapped = false;
  (*rt)->block_on([&]() -> Task<void> {
    for (int round = 0; round < 200 && !overlapped; ++round) {
      auto both = co_await on_own_strand(busy_sibling(inside, overlapped, 20) && busy_sibling(inside, overlapped, 20));
      EXPECT_EQ(std::get<0>(both) + std::get<1>(both), 40);
      auto first = co_await on_own_strand(busy_sibling(inside, overlapped, 5) || ready_timer());
      EXPECT_LE(first.index(), 1u);
    }
  }());
  EXPECT_FALSE(overlapped);
}

// A race whose loser is awaited on another executor through `run_on`, lost
// at about the moment that loser finishes: the cancellation forwarded to it
// must never reach a coroutine that has already ended.
TEST(OwnStrand, CancellingACoroutineOnAnotherExecutorAsItFinishes) {
  auto rt = AsyncRuntime::create(8);
  ASSERT_TRUE(rt.has_value());
  int finished_first = 0;
  (*rt)->block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int round = 0; round < 3000; ++round) {
      auto other = Executor(asio::make_strand(ex));
      auto winner = co_await on_own_strand(run_on(other, after_post(round)) || ready_timer());
      if (winner.index() == 0) ++finished_first;
    }
  }());
  EXPECT_GE(finished_first, 0);
}

TEST(OwnStrand, PassesResultsVoidAndExceptionsThrough) {
  auto rt = AsyncRuntime::create(2);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->block_on(on_own_strand(after_post(7))), 7);
  bool ran = false;
  (*rt)->block_on([&]() -> Task<void> {
    co_await on_own_strand([&]() -> Task<void> {
      ran = true;
      co_return;
    }());
  }());
  EXPECT_TRUE(ran);
  auto thrower = []() -> Task<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW((*rt)->block_on(on_own_strand(thrower())), std::runtime_error);
}

}  // namespace
}  // namespace korvan::core
