#include "core/src/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace korvan::core {
namespace {

// Counts arrivals and lets everyone through once `expected` have arrived, or
// gives up at the deadline.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}
  bool arrive_and_wait(std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    if (++arrived_ >= expected_) cv_.notify_all();
    return cv_.wait_for(lock, deadline, [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

Task<bool> blocking_arrival(Gate& gate) {
  co_return co_await run_blocking([&gate] { return gate.arrive_and_wait(std::chrono::seconds(30)); });
}

TEST(BlockingPool, GrowsSoThatManyBlockingJobsRunAtOnce) {
  // 200 jobs that each wait until all 200 are running: a pool that could not
  // grow past a fixed size would leave them stuck at the gate.
  constexpr int kJobs = 200;
  auto rt = AsyncRuntime::create(2);
  ASSERT_TRUE(rt);
  Gate gate(kJobs);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kJobs; ++i)
    results.push_back(boost::asio::co_spawn((*rt)->executor(), blocking_arrival(gate),
                                            boost::asio::use_future));
  int passed = 0;
  for (auto& r : results) passed += r.get() ? 1 : 0;
  EXPECT_EQ(passed, kJobs);
}

TEST(BlockingPool, AnExceptionFromAJobReachesTheAwaitingCoroutine) {
  auto task = []() -> Task<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("job broke"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(block_on(task()), "job broke");
}

TEST(BlockingPool, ReleasingTheRuntimeWaitsForRunningJobs) {
  auto rt = AsyncRuntime::create(2);
  ASSERT_TRUE(rt);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<int> order{0};
  int finished_at = 0, destroyed_at = 0;

  auto job = [&]() -> Task<void> {
    co_await run_blocking([&] {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      finished_at = ++order;
    });
  };
  spawn((*rt)->executor(), job(), "blocking job");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; }));
  }
  std::thread destroyer([&] {
    rt->reset();
    destroyed_at = ++order;
  });
  // The runtime must still be waiting while the job runs.
  {
    std::unique_lock lock(mu);
    EXPECT_FALSE(cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return destroyed_at != 0; }));
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  EXPECT_LT(finished_at, destroyed_at);
}

// The runtime without workers: block_on drives the context on the calling
// thread, also across suspensions (a blocking job resumes the task through the
// context), returns values, rethrows what escapes, and may be called again.
TEST(CallerRuntime, RunsTasksOnTheCallingThreadUntilTheyEnd) {
  auto rt = AsyncRuntime::create_on_caller();
  const auto caller = std::this_thread::get_id();
  auto task = [&]() -> Task<std::string> {
    if (std::this_thread::get_id() != caller) co_return "started on another thread";
    auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    if (job_thread == caller) co_return "the blocking job ran on the caller";
    if (std::this_thread::get_id() != caller) co_return "resumed on another thread";
    co_return "ok";
  };
  EXPECT_EQ(rt->block_on(task()), "ok");
  EXPECT_EQ(rt->block_on(task()), "ok");

  auto failing = []() -> Task<void> {
    throw std::runtime_error("task broke");
    co_return;
  };
  EXPECT_THROW(rt->block_on(failing()), std::runtime_error);
  EXPECT_EQ(rt->block_on(task()), "ok");
}

}  // namespace
}  // namespace korvan::core
