#include "core/src/async_semaphore.hpp"

#include <gtest/gtest.h>

#include "core/src/task_handle.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace korvan::core {
namespace {

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Gives queued tasks time to run up to their next wait.
Task<void> settle() { co_await pause(20ms); }

void raise_peak(std::atomic<int>& peak, int now) {
  int prev = peak.load();
  while (now > prev && !peak.compare_exchange_weak(prev, now)) {}
}

struct SemBench {
  AsyncSemaphore sem{3};
  std::atomic<int> inside{0}, peak{0}, done{0};
  AsyncEvent all_done;
  static constexpr int kTasks = 40;
};

// Spawned coroutines take their state as parameters: a capturing lambda
// coroutine would outlive its captures.
Task<void> sem_user(SemBench* b) {
  auto p = co_await b->sem.acquire();
  raise_peak(b->peak, ++b->inside);
  co_await pause(1ms);
  --b->inside;
  p.reset();
  if (++b->done == SemBench::kTasks) b->all_done.set();
}

TEST(AsyncSemaphore, BoundsConcurrencyUnderManyTasks) {
  auto rt = AsyncRuntime::create(4);
  ASSERT_TRUE(rt.has_value());
  SemBench b;
  for (int i = 0; i < SemBench::kTasks; ++i) spawn((*rt)->executor(), sem_user(&b), "sem-user");
  (*rt)->block_on(b.all_done.wait());
  EXPECT_LE(b.peak.load(), 3);
  EXPECT_GE(b.peak.load(), 2);
  EXPECT_EQ(b.sem.available(), 3u);
}

struct CloseCase {
  AsyncSemaphore sem{1};
  std::optional<std::optional<AsyncSemaphore::Permit>> waited;
  AsyncEvent finished;
};

Task<void> close_waiter(CloseCase* c) {
  c->waited.emplace(co_await c->sem.acquire());
  c->finished.set();
}

TEST(AsyncSemaphore, CloseRefusesWaitersAndLaterAcquires) {
  CloseCase c;
  block_on([](CloseCase* c) -> Task<void> {
    auto held = c->sem.try_acquire();
    EXPECT_TRUE(held.has_value());
    spawn(co_await asio::this_coro::executor, close_waiter(c), "waiter");
    co_await settle();
    EXPECT_FALSE(c->waited.has_value()) << "a waiter must block while the permit is held";
    c->sem.close();
    co_await c->finished.wait();
    EXPECT_FALSE(c->waited->has_value());
    EXPECT_FALSE((co_await c->sem.acquire()).has_value());
    EXPECT_TRUE(c->sem.is_closed());
  }(&c));
}

struct FairCase {
  AsyncRwLock<int> lock{0};
  std::mutex mu;
  std::vector<std::string> journal;
  AsyncEvent writer_done, reader_done;
  void add(std::string e) {
    std::lock_guard l(mu);
    journal.push_back(std::move(e));
  }
};

Task<void> fair_writer(FairCase* c) {
  {
    auto w = co_await c->lock.write();
    c->add("writer");
    *w = 1;
  }
  c->writer_done.set();
}

Task<void> fair_late_reader(FairCase* c) {
  {
    auto r = co_await c->lock.read();
    c->add("late reader saw " + std::to_string(*r));
  }
  c->reader_done.set();
}

TEST(AsyncRwLock, QueuedWriterIsNotOvertakenByLaterReaders) {
  FairCase c;
  block_on([](FairCase* c) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<AsyncRwLock<int>::ReadGuard> first_reader(co_await c->lock.read());
    spawn(ex, fair_writer(c), "writer");
    co_await settle();
    spawn(ex, fair_late_reader(c), "late-reader");
    co_await settle();
    EXPECT_TRUE(c->journal.empty()) << "the writer waits for the first reader, the late "
                                       "reader waits behind the writer";
    first_reader.reset();
    co_await c->writer_done.wait();
    co_await c->reader_done.wait();
    EXPECT_EQ(c->journal, (std::vector<std::string>{"writer", "late reader saw 1"}));
  }(&c));
}

struct RwBench {
  AsyncRwLock<std::vector<int>> lock;
  std::atomic<int> readers_inside{0}, max_readers{0}, writers_inside{0}, done{0};
  std::atomic<bool> overlap{false};
  AsyncEvent all_done;
  static constexpr int kTasks = 60;
};

Task<void> rw_user(RwBench* b, int i) {
  if (i % 4 == 0) {
    auto w = co_await b->lock.write();
    if (++b->writers_inside != 1 || b->readers_inside.load() != 0) b->overlap = true;
    w->push_back(i);
    co_await pause(1ms);
    --b->writers_inside;
  } else {
    auto r = co_await b->lock.read();
    int now = ++b->readers_inside;
    if (b->writers_inside.load() != 0) b->overlap = true;
    raise_peak(b->max_readers, now);
    co_await pause(2ms);
    --b->readers_inside;
  }
  if (++b->done == RwBench::kTasks) b->all_done.set();
}

Task<size_t> read_size(RwBench* b) { co_return (co_await b->lock.read())->size(); }

TEST(AsyncRwLock, ReadersShareAndWriterExcludes) {
  auto rt = AsyncRuntime::create(4);
  ASSERT_TRUE(rt.has_value());
  RwBench b;
  for (int i = 0; i < RwBench::kTasks; ++i) spawn((*rt)->executor(), rw_user(&b, i), "rw-user");
  (*rt)->block_on(b.all_done.wait());
  EXPECT_FALSE(b.overlap.load());
  EXPECT_GT(b.max_readers.load(), 1) << "readers should hold the lock together";
  EXPECT_EQ((*rt)->block_on(read_size(&b)), 15u);
}

}  // namespace
}  // namespace korvan::core

namespace korvan::core {
namespace {

struct CancelCase {
  AsyncRwLock<int> lock{0};
  std::atomic<bool> got_write{false};
};

Task<void> blocked_writer(CancelCase* c) {
  auto w = co_await c->lock.write();
  c->got_write = true;
}

TEST(AsyncRwLock, AbortedWaiterLeavesTheQueue) {
  CancelCase c;
  block_on([](CancelCase* c) -> Task<void> {
    std::optional<AsyncRwLock<int>::ReadGuard> held(co_await c->lock.read());
    auto handle = spawn_abortable(co_await asio::this_coro::executor, blocked_writer(c), "writer");
    co_await settle();
    handle.abort();
    co_await handle.join();
    EXPECT_FALSE(c->got_write.load());
    // The cancelled writer no longer blocks readers queued behind it, and the
    // lock is whole again once the reader leaves.
    auto second = co_await c->lock.read();
    held.reset();
    (void)second;
  }(&c));
  block_on([](CancelCase* c) -> Task<void> {
    auto w = co_await c->lock.write();
    *w = 7;
  }(&c));
}

}  // namespace
}  // namespace korvan::core

namespace korvan::core {
namespace {

Task<void> wait_then_destroy(AsyncEvent* event) {
  co_await event->wait();
  delete event;
}

// A waiter that finds the event set passes at once and may destroy it while
// set() still runs on the setting thread: an event that lives with its
// waiter, set from elsewhere. Each round races the two; a set() that touched
// the event after setting it would use freed memory, which the thread
// sanitizer reports on the first round and the address sanitizer when the
// two overlap.
TEST(AsyncEvent, AWaiterMayDestroyTheEventWhileSetStillRuns) {
  constexpr int kRounds = 500;
  std::atomic<AsyncEvent*> current{nullptr};
  std::thread waiter([&] {
    auto rt = AsyncRuntime::create_on_caller();
    for (int i = 0; i < kRounds; ++i) {
      AsyncEvent* event = nullptr;
      while ((event = current.load()) == nullptr) std::this_thread::yield();
      while (!event->is_set()) std::this_thread::yield();
      rt->block_on(wait_then_destroy(event));
      current.store(nullptr);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto* event = new AsyncEvent;
    current.store(event);
    event->set();
    while (current.load() != nullptr) std::this_thread::yield();
  }
  waiter.join();
}

}  // namespace
}  // namespace korvan::core
