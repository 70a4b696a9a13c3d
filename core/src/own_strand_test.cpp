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

// Both operands finish at about the same moment on a multi-threaded runtime,
// thousands of times over: the race must always produce exactly one winner
// and never crash while the loser is being cancelled.
TEST(OwnStrand, RacesWhoseOperandsFinishTogetherOnManyThreads) {
  auto rt = AsyncRuntime::create(4);
  ASSERT_TRUE(rt.has_value());
  std::atomic<int> firsts = 0, seconds = 0;
  (*rt)->block_on([&]() -> Task<void> {
    for (int round = 0; round < 2000; ++round) {
      auto winner = co_await on_own_strand(after_post(round) || ready_timer());
      if (winner.index() == 0) {
        EXPECT_EQ(std::get<0>(winner), round);
        ++firsts;
      } else {
        ++seconds;
      }
    }
  }());
  EXPECT_EQ(firsts + seconds, 2000);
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
