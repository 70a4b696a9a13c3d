#include "core/src/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdio>
#include <exception>

#include "core/src/async_semaphore.hpp"

namespace asio = boost::asio;

namespace korvan::core {

struct TaskHandle::State {
  explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  // Touched only on `strand`: the coroutine installs its handler there and
  // abort() emits there.
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
  // Written once before `finished`, read only after it.
  std::optional<std::string> failure;
  AsyncEvent done;
};

void TaskHandle::abort() const {
  if (!state_ || state_->aborted.exchange(true)) return;
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
}

bool TaskHandle::is_aborted() const { return state_ && state_->aborted.load(); }

bool TaskHandle::is_finished() const { return !state_ || state_->finished.load(); }

std::optional<std::string> TaskHandle::failure() const {
  if (!state_ || !state_->finished.load()) return std::nullopt;
  return state_->failure;
}

Task<void> TaskHandle::join() const {
  if (!state_) co_return;
  auto s = state_;
  co_await s->done.wait();
}

TaskHandle spawn_abortable(Executor ex, Task<void> task, std::string name) {
  auto state = std::make_shared<TaskHandle::State>(ex);
  asio::co_spawn(
      state->strand, std::move(task),
      asio::bind_cancellation_slot(
          state->signal.slot(), [state, name = std::move(name)](std::exception_ptr ep) {
            if (ep) {
              try {
                std::rethrow_exception(ep);
              } catch (const boost::system::system_error& e) {
                // An abort surfaces as operation_aborted from the awaited
                // operation; only anything else is a failure.
                if (!(state->aborted.load() && e.code() == asio::error::operation_aborted)) {
                  state->failure = e.what();
                  std::fprintf(stderr, "korvan: task %s failed: %s\n", name.c_str(), e.what());
                }
              } catch (const std::exception& e) {
                state->failure = e.what();
                std::fprintf(stderr, "korvan: task %s failed: %s\n", name.c_str(), e.what());
              } catch (...) {
                state->failure = "unknown failure";
                std::fprintf(stderr, "korvan: task %s failed\n", name.c_str());
              }
            }
            state->finished.store(true);
            state->done.set();
          }));
  return TaskHandle(state);
}

}  // namespace korvan::core
