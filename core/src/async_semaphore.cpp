#include "core/src/async_semaphore.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <vector>

namespace asio = boost::asio;

namespace korvan::core {

struct AsyncSemaphore::State {
  // The suspended coroutine's completion handler, type-erased by hand.
  struct HandlerBase {
    virtual ~HandlerBase() = default;
    virtual void complete(boost::system::error_code ec, bool granted) = 0;
  };
  template <class H>
  struct HandlerImpl final : HandlerBase {
    explicit HandlerImpl(H h_) : h(std::move(h_)) {}
    void complete(boost::system::error_code ec, bool granted) override { std::move(h)(ec, granted); }
    H h;
  };
  using Handler = std::unique_ptr<HandlerBase>;
  // A suspended acquire: its handler and the executor it resumes on.
  struct Pending {
    Handler handler;
    Executor ex;
  };
  struct Waiter {
    std::size_t n;
    Pending pending;
    std::uint64_t id;
  };

  mutable std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  std::deque<Waiter> waiters;  // arrival order
  std::uint64_t next_id = 0;

  // Completes a waiter on its own executor, never inline: the releasing
  // thread may hold other locks, and the waiter's coroutine must resume where
  // it expects to.
  static void complete(Pending p, bool granted, boost::system::error_code ec = {}) {
    asio::post(p.ex, [h = std::move(p.handler), granted, ec]() mutable { h->complete(ec, granted); });
  }

  // A cancelled acquire leaves the queue at once (and may let those behind
  // it through); one already granted is not affected.
  void cancel(std::uint64_t id) {
    std::optional<Pending> cancelled;
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mu);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          cancelled.emplace(std::move(it->pending));
          waiters.erase(it);
          break;
        }
      }
      if (cancelled) ready = grant_locked();
    }
    if (cancelled) complete(std::move(*cancelled), false, asio::error::operation_aborted);
    for (auto& r : ready) complete(std::move(r), true);
  }

  // Hands free permits to the waiters at the front, in order. Called with `mu`
  // held; returns the handlers to complete after unlocking.
  std::vector<Pending> grant_locked() {
    std::vector<Pending> ready;
    while (!waiters.empty() && waiters.front().n <= permits) {
      permits -= waiters.front().n;
      ready.push_back(std::move(waiters.front().pending));
      waiters.pop_front();
    }
    return ready;
  }

  void release(std::size_t n) {
    std::vector<Pending> ready;
    {
      std::lock_guard lock(mu);
      permits += n;
      ready = grant_locked();
    }
    for (auto& h : ready) complete(std::move(h), true);
  }
};

void AsyncSemaphore::Permit::release() {
  if (state_ && count_ > 0) state_->release(count_);
  state_.reset();
  count_ = 0;
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
  state_->permits = permits;
}

AsyncSemaphore::~AsyncSemaphore() = default;

Task<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire(std::size_t n) {
  std::shared_ptr<State> st = state_;
  // 0: wait, 1: granted at once, 2: closed. Decided under the lock, acted on
  // outside it (no lock is held across a suspension point).
  int fast = 0;
  {
    std::lock_guard lock(st->mu);
    if (st->closed) {
      fast = 2;
    } else if (st->waiters.empty() && st->permits >= n) {
      st->permits -= n;
      fast = 1;
    }
  }
  bool granted = fast == 1;
  if (fast == 0) {
    // The initiation captures only trivially destructible values: g++ 12 may
    // destroy a temporary of a co_await full-expression twice, and `st` (kept
    // by this frame) outlives the wait anyway.
    State* raw = st.get();
    auto initiation = [raw, n](auto handler) {
      State* st = raw;
      Executor ex = asio::get_associated_executor(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      using H = decltype(handler);
      State::Pending p{std::make_unique<State::HandlerImpl<H>>(std::move(handler)), std::move(ex)};
      std::unique_lock lock(st->mu);
      // The state may have changed since the fast path looked.
      if (st->closed) {
        lock.unlock();
        State::complete(std::move(p), false);
        return;
      }
      const std::uint64_t id = st->next_id++;
      st->waiters.push_back(State::Waiter{n, std::move(p), id});
      if (slot.is_connected())
        slot.assign([st, id](asio::cancellation_type) { st->cancel(id); });
      auto ready = st->grant_locked();
      lock.unlock();
      for (auto& r : ready) State::complete(std::move(r), true);
    };
    // A cancelled wait throws operation_aborted, like any cancelled operation.
    granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(boost::system::error_code, bool)>(
        initiation, asio::use_awaitable);
  }
  std::optional<Permit> out;
  if (granted) out.emplace(Permit(st, n));
  co_return out;
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->waiters.empty() || state_->permits < n) return std::nullopt;
  state_->permits -= n;
  return Permit(state_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->release(n); }

void AsyncSemaphore::close() {
  std::deque<State::Waiter> waiters;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    waiters.swap(state_->waiters);
  }
  for (auto& w : waiters) State::complete(std::move(w.pending), false);
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

void AsyncEvent::set() {
  // Taken before `set_` flips: from then on a waiter may pass without
  // waiting and destroy this event, also while the release below still runs.
  std::shared_ptr<AsyncSemaphore::State> state = sem_.state_;
  // One permit that every waiter borrows and gives back lets all of them
  // through, one after another.
  if (!set_.exchange(true)) state->release(1);
}

Task<void> AsyncEvent::wait() {
  if (set_.load()) co_return;
  auto permit = co_await sem_.acquire(1);
  (void)permit;
}

}  // namespace korvan::core
