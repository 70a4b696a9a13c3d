#include "core/src/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace korvan::core {

namespace {
asio::thread_pool& blocking_pool() {
  // Blocking jobs are few and long (outside programs, SQLite, unpacking); a
  // fixed pool keeps thread creation off the hot path.
  static asio::thread_pool pool(64);
  return pool;
}
}  // namespace

Task<void> run_blocking_void(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::co_spawn(
      blocking_pool(), [job = std::move(job)]() -> Task<void> { job(); co_return; },
      asio::use_awaitable);
  // Hop back onto the caller's executor.
  co_await asio::dispatch(ex, asio::use_awaitable);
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
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<Impl>();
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

AsyncRuntime::~AsyncRuntime() {
  impl_->guard.reset();
  impl_->ctx.stop();
  for (auto& t : impl_->workers) t.join();
}

Executor AsyncRuntime::executor() { return impl_->ctx.get_executor(); }

void AsyncRuntime::block_on_void(Task<void> task) {
  auto fut = asio::co_spawn(impl_->ctx, std::move(task), asio::use_future);
  fut.get();  // rethrows an escaped exception: a broken invariant, not input
}

}  // namespace korvan::core
