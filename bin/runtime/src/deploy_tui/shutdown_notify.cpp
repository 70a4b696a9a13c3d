#include "bin/runtime/src/deploy_tui/shutdown_notify.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace asio = boost::asio;

namespace korvan::cli {

struct ShutdownNotify::State {
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H h_) : h(std::move(h_)) {}
    void complete(boost::system::error_code ec) override { std::move(h)(ec); }
    H h;
  };
  struct Waiter {
    std::unique_ptr<HandlerBase> handler;
    core::Executor ex;
    std::uint64_t id = 0;
  };

  mutable std::mutex mu;
  bool permit = false;
  bool foreground = false;
  bool early_fired = false;
  bool force_fired = false;
  std::optional<Waiter> waiter;
  std::uint64_t next_id = 0;
  std::function<void()> early_hook;
  std::function<void()> force_hook;

  // Resumes the waiter on its own executor, never inline: the caller may be
  // the view's thread.
  static void complete(Waiter w, boost::system::error_code ec = {}) {
    asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { h->complete(ec); });
  }

  void cancel(std::uint64_t id) {
    std::optional<Waiter> w;
    {
      std::lock_guard lock(mu);
      if (waiter && waiter->id == id) {
        w = std::move(waiter);
        waiter.reset();
      }
    }
    if (w) complete(std::move(*w), asio::error::operation_aborted);
  }
};

ShutdownNotify::ShutdownNotify() : state_(std::make_shared<State>()) {}
ShutdownNotify::~ShutdownNotify() = default;

void ShutdownNotify::notify() {
  std::optional<State::Waiter> w;
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->foreground && !state_->early_fired) {
      state_->early_fired = true;
      hook = state_->early_hook;
    }
    if (state_->waiter) {
      w = std::move(state_->waiter);
      state_->waiter.reset();
    } else {
      state_->permit = true;
    }
  }
  if (w) State::complete(std::move(*w));
  if (hook) hook();
}

void ShutdownNotify::force() {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mu);
    if (state_->force_fired) return;
    state_->force_fired = true;
    hook = state_->force_hook;
  }
  if (hook) hook();
}

void ShutdownNotify::begin_foreground_wait() {
  std::lock_guard lock(state_->mu);
  state_->foreground = true;
}

bool ShutdownNotify::is_in_foreground_wait() const {
  std::lock_guard lock(state_->mu);
  return state_->foreground;
}

void ShutdownNotify::on_early_request(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->early_hook = std::move(hook);
}

void ShutdownNotify::on_force(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->force_hook = std::move(hook);
}

core::Task<void> ShutdownNotify::wait() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    st->foreground = true;
    if (st->permit) {
      st->permit = false;
      co_return;
    }
  }
  // Captures only a raw pointer: `st` in this frame keeps the state alive
  // for the whole wait.
  State* raw = st.get();
  auto initiation = [raw](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    core::Executor ex = asio::get_associated_executor(handler);
    State::Waiter w{std::make_unique<State::HandlerImpl<decltype(handler)>>(std::move(handler)), std::move(ex), 0};
    std::unique_lock lock(raw->mu);
    // A request may have come since the check above.
    if (raw->permit) {
      raw->permit = false;
      lock.unlock();
      State::complete(std::move(w));
      return;
    }
    w.id = raw->next_id++;
    const std::uint64_t id = w.id;
    raw->waiter = std::move(w);
    if (slot.is_connected()) slot.assign([raw, id](asio::cancellation_type) { raw->cancel(id); });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, asio::use_awaitable);
}

}  // namespace korvan::cli
