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

#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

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

// Stands for the state a library keeps for each thread that used it (OpenSSL
// does): its destructor runs while the thread ends, after the thread's last
// line of pool code, and here it takes a while.
struct PoolThreadState {
  static inline std::mutex mu;
  static inline std::condition_variable changed;
  static inline int exits_begun = 0;
  static inline int exits_done = 0;
  bool used = false;
  ~PoolThreadState() {
    if (!used) return;
    {
      std::lock_guard lock(mu);
      ++exits_begun;
    }
    changed.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mu);
    ++exits_done;
  }
  static void reset() {
    std::lock_guard lock(mu);
    exits_begun = exits_done = 0;
  }
  static int done() {
    std::lock_guard lock(mu);
    return exits_done;
  }
  static bool wait_for_exits_begun(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return exits_begun >= n; });
  }
};
thread_local PoolThreadState pool_thread_state;

// Each job waits at the gate, so that `jobs` of them hold a thread each.
void run_jobs_on_their_own_threads(AsyncRuntime& rt, int jobs) {
  Gate gate(jobs);
  auto job = [](Gate& g) -> Task<bool> {
    co_return co_await run_blocking([&g] {
      pool_thread_state.used = true;
      return g.arrive_and_wait(std::chrono::seconds(30));
    });
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < jobs; ++i)
    results.push_back(boost::asio::co_spawn(rt.executor(), job(gate), boost::asio::use_future));
  for (auto& r : results) EXPECT_TRUE(r.get());
}

// Once the runtime is gone, every thread its pool started has ended,
// thread-local destructors included: the process may go on to its exit-time
// clean-up. Threads idle at the end and threads that ended for want of work
// before it are joined alike.
TEST(BlockingPool, NoThreadOfThePoolOutlivesTheRuntime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool ended_before;  // the threads ended for want of work before the runtime went
  };
  const Case cases[] = {
      {"idle at the end", std::chrono::minutes(10), false},
      {"ended after their keep-alive time", std::chrono::milliseconds(1), true},
  };
  constexpr int kThreads = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PoolThreadState::reset();
    auto rt = AsyncRuntime::create_for_test(2, c.keep_alive);
    ASSERT_TRUE(rt);
    run_jobs_on_their_own_threads(**rt, kThreads);
    if (c.ended_before) ASSERT_TRUE(PoolThreadState::wait_for_exits_begun(kThreads));
    rt->reset();
    EXPECT_EQ(PoolThreadState::done(), kThreads);
    // A joined thread may still be listed for a moment; one still running
    // would stay.
    EXPECT_TRUE(korvan::testing::wait_until([] { return korvan::testing::threads_named("korvan-blocking") == 0; },
                                            std::chrono::seconds(30)));
  }
}

// A thread that ended for want of work is joined when the next job comes:
// such threads do not pile up unjoined in a long-running process.
TEST(BlockingPool, AThreadEndedForWantOfWorkIsJoinedWhenTheNextJobComes) {
  PoolThreadState::reset();
  // One worker: the next job is submitted from it, and its awaiting
  // coroutine resumes on it once the submit has returned.
  auto rt = AsyncRuntime::create_for_test(1, std::chrono::milliseconds(1));
  ASSERT_TRUE(rt);
  run_jobs_on_their_own_threads(**rt, 1);
  ASSERT_TRUE(PoolThreadState::wait_for_exits_begun(1));
  (*rt)->block_on(run_blocking([] {}));
  EXPECT_EQ(PoolThreadState::done(), 1);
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
