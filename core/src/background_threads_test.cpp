#include "core/src/background_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace korvan::core {
namespace background_threads_test {

// Sets its flag when destroyed: a capture whose end the join must wait for.
struct EndMark {
  std::atomic<bool>* ended;
  ~EndMark() { ended->store(true); }
};

// The join waits for bodies still running, for what they capture, and for
// threads that a background thread starts while the join waits.
TEST(BackgroundThreads, JoinWaitsForEveryThreadAndTheThreadsItStarts) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<bool> first_ended{false}, second_ran{false}, second_ended{false};
  auto started = start_background_thread([released, &first_ended, &second_ran, &second_ended,
                                          mark = std::make_shared<EndMark>(EndMark{&first_ended})] {
    EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto again = start_background_thread([&second_ran, mark = std::make_shared<EndMark>(EndMark{&second_ended})] {
      second_ran.store(true);
    });
    EXPECT_TRUE(again);
  });
  ASSERT_TRUE(started);
  EXPECT_EQ(background_threads_for_test(), 1u);

  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    end_background_threads();
    joined.store(true);
  });
  // Still waiting while the first body waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(joined.load());
  go.set_value();
  joiner.join();
  EXPECT_TRUE(first_ended.load());
  EXPECT_TRUE(second_ran.load());
  EXPECT_TRUE(second_ended.load());
  EXPECT_EQ(background_threads_for_test(), 0u);
}

// The end calls each registered stop once, and a registration that ends
// meanwhile is no longer called.
TEST(BackgroundThreads, TheEndCallsEveryLiveStopOnce) {
  int first = 0, second = 0, gone = 0;
  StopAtExit a([&] { ++first; });
  auto b = std::make_unique<StopAtExit>([&] { ++second; });
  { StopAtExit c([&] { ++gone; }); }
  end_background_threads();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(gone, 0);
  end_background_threads();
  EXPECT_EQ(first, 1) << "a stop is called once";
  b.reset();
}

}  // namespace background_threads_test
}  // namespace korvan::core
