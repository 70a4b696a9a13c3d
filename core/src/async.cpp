#include "core/src/async.hpp"

#include <pthread.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace korvan::core {

namespace {

// The blocking pool of one execution context: threads are started on demand,
// up to kMaxThreads, and end after their keep-alive time without work. It is
// an Asio service so that each runtime has its own pool and tears it down with
// it: on shutdown, jobs that have not started are dropped and the ones running
// are waited for, without a time limit.
//
// Every thread is joined, never detached: shutdown joins them all, and one
// that ended for want of work is joined by the next submit or by shutdown. A
// thread's exit runs the destructors of its thread-local state (OpenSSL keeps
// some for every thread that used it), which must be over before the process
// goes on to its exit-time clean-up of the same state.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::milliseconds kKeepAlive{10'000};
  static constexpr const char* kThreadName = "korvan-blocking";  // at most 15 characters

  explicit BlockingPool(asio::execution_context& ctx, std::chrono::milliseconds keep_alive = kKeepAlive)
      : asio::execution_context::service(ctx), keep_alive_(keep_alive) {}
  ~BlockingPool() override { shutdown(); }

  void submit(std::function<void()> job) {
    std::list<std::thread> idled;
    std::function<void()> run_here;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // the awaiting coroutine is being torn down anyway
      idled.swap(idled_);
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && workers_.size() < kMaxThreads) {
        auto self = workers_.emplace(workers_.end());
        try {
          // The thread takes the lock before it looks at its entry.
          *self = std::thread([this, self] {
            ::pthread_setname_np(::pthread_self(), kThreadName);
            work(self);
          });
        } catch (const std::system_error&) {
          workers_.erase(self);
          if (workers_.empty()) {
            // No thread at all: run the job here rather than never.
            run_here = std::move(queue_.front());
            queue_.pop_front();
          } else {
            wake_.notify_one();
          }
        }
      } else {
        wake_.notify_one();
      }
    }
    // Outside the lock: their work loops are over, what is left is their exit.
    for (auto& t : idled) t.join();
    if (run_here) run_here();
  }

  void shutdown() override {
    std::deque<std::function<void()>> dropped;
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      threads.splice(threads.end(), workers_);
      threads.splice(threads.end(), idled_);
    }
    wake_.notify_all();
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
      // A job that destroys the context whose pool runs it would wait for
      // itself.
      KORVAN_CHECK(t.get_id() != self);
      t.join();
    }
    dropped.clear();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      if (queue_.empty()) {
        // Once stopping, shutdown owns every entry and joins this thread.
        if (stopping_) return;
        ++idle_;
        bool woke = wake_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke) {
          // Idle too long: the entry goes to those left for the next submit
          // (or shutdown) to join.
          idled_.splice(idled_.end(), workers_, self);
          return;
        }
        continue;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const std::chrono::milliseconds keep_alive_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  // The threads with their work loop still going, and those whose loop has
  // ended without work but that nobody has joined yet. A thread moves only
  // its own entry, under `mu_` and only while not stopping.
  std::list<std::thread> workers_;
  std::list<std::thread> idled_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

asio::execution_context::id BlockingPool::id;

}  // namespace

Task<void> run_blocking_void(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&pool, &job](auto handler) {
        // The pending completion keeps the runtime from running out of work.
        auto done_on = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool.submit([job = std::move(job), h, done_on]() mutable {
          std::exception_ptr error;
          try {
            job();
          } catch (...) {
            // Contract breach by the job; hand it to the awaiting coroutine
            // instead of ending the process from a pool thread.
            error = std::current_exception();
          }
          asio::post(done_on, [h, error] { std::move(*h)(error); });
        });
      },
      asio::use_awaitable);
}

void spawn(Executor ex, Task<void> task, std::string name) {
  asio::co_spawn(ex, std::move(task), [name = std::move(name)](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvan: task %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "korvan: task %s failed\n", name.c_str());
    }
  });
}

struct AsyncRuntime::Impl {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<std::thread> workers;
};

AsyncRuntime::AsyncRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::create(unsigned threads) {
  return start(std::make_unique<Impl>(), threads);
}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::create_for_test(unsigned threads,
                                                                    std::chrono::milliseconds pool_keep_alive) {
  auto impl = std::make_unique<Impl>();
  asio::make_service<BlockingPool>(impl->ctx, pool_keep_alive);
  return start(std::move(impl), threads);
}

Result<std::unique_ptr<AsyncRuntime>> AsyncRuntime::start(std::unique_ptr<Impl> impl, unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < threads; ++i)
      impl->workers.emplace_back([ctx = &impl->ctx] { ctx->run(); });
  } catch (const std::system_error& e) {
    impl->guard.reset();
    impl->ctx.stop();
    for (auto& t : impl->workers) t.join();
    return Error::make(e.what(), e.code()).with_context("Failed to start the asynchronous runtime");
  }
  return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(std::move(impl)));
}

std::unique_ptr<AsyncRuntime> AsyncRuntime::create_on_caller() {
  return std::unique_ptr<AsyncRuntime>(new AsyncRuntime(std::make_unique<Impl>()));
}

AsyncRuntime::~AsyncRuntime() {
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
}

Executor AsyncRuntime::executor() { return impl_->ctx.get_executor(); }

void AsyncRuntime::block_on_void(Task<void> task) {
  if (impl_->workers.empty()) {
    std::exception_ptr escaped;
    bool done = false;
    asio::co_spawn(impl_->ctx, std::move(task), [&](std::exception_ptr e) {
      escaped = e;
      done = true;
    });
    // The work guard keeps run_one waiting for work rather than returning
    // while the task waits on something; only stop() ends it early.
    while (!done && impl_->ctx.run_one() > 0) {
    }
    if (escaped) std::rethrow_exception(escaped);
    return;
  }
  auto fut = asio::co_spawn(impl_->ctx, std::move(task), asio::use_future);
  fut.get();  // rethrows an escaped exception: a broken invariant, not input
}

}  // namespace korvan::core
