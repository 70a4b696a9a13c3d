#pragma once
// The asynchronous runtime every command runs on: one multi-threaded I/O
// context plus a blocking pool for calls that block (outside programs, SQLite,
// large file work). Headers that declare coroutines include only this file;
// Asio proper stays in .cpp files.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/src/error.hpp"

namespace korvan::core {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own
// executor afterwards. `job` must not throw.
Task<void> run_blocking_void(std::function<void()> job);

template <class F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_void([&f] { f(); });
  } else {
    std::optional<R> out;
    co_await run_blocking_void([&f, &out] { out.emplace(f()); });
    co_return std::move(*out);
  }
}

// Starts `task` on `ex` without awaiting it. A failure (an exception escaping
// the coroutine) is logged under `name` instead of being silently dropped.
void spawn(Executor ex, Task<void> task, std::string name);

// The multi-threaded runtime: worker threads (one per core by default) driving
// one I/O context.
class AsyncRuntime {
 public:
  static Result<std::unique_ptr<AsyncRuntime>> create(unsigned threads = 0);
  // A runtime without worker threads: `block_on` drives the I/O context on
  // the calling thread until the task ends. For commands that do their work
  // in one short task (validate), where starting a thread costs more than
  // the command itself. The blocking pool still starts threads on demand.
  static std::unique_ptr<AsyncRuntime> create_on_caller();
  // As create(), with the blocking pool's threads ending after
  // `pool_keep_alive` without work instead of 10 seconds.
  static Result<std::unique_ptr<AsyncRuntime>> create_for_test(unsigned threads,
                                                               std::chrono::milliseconds pool_keep_alive);
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  Executor executor();

  // Runs `task` on the runtime and blocks the calling thread until it ends.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      block_on_void(std::move(task));
    } else {
      std::optional<T> out;
      block_on_void(store(std::move(task), out));
      return std::move(*out);
    }
  }

 private:
  struct Impl;
  explicit AsyncRuntime(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<AsyncRuntime>> start(std::unique_ptr<Impl> impl, unsigned threads);
  template <class T>
  static Task<void> store(Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  void block_on_void(Task<void> task);
  std::unique_ptr<Impl> impl_;
};

// Convenience for tests and small tools: a fresh runtime for one task.
template <class T>
T block_on(Task<T> task) {
  auto rt = AsyncRuntime::create();
  KORVAN_CHECK(rt.has_value());
  return (*rt)->template block_on<T>(std::move(task));
}

}  // namespace korvan::core
