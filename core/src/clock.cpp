#include "core/src/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/src/async_semaphore.hpp"

namespace asio = boost::asio;

namespace korvan::core {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(Duration d) override {
    if (d.is_zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(d.to_chrono());
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

ClockPtr steady_clock() {
  static const ClockPtr clock = std::make_shared<SteadyClock>();
  return clock;
}

// A fixed start far from the epoch, so that "now minus a window" never
// underflows in the code under test.
ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(24 * 365)) {}

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Task<void> ManualClock::sleep(Duration d) {
  if (d.is_zero()) co_return;
  auto wake = std::make_shared<AsyncSemaphore>(0);
  {
    std::lock_guard lock(mu_);
    sleepers_.push_back({deadline_after(now_, d), wake});
    notify_watchers_locked();
  }
  // A cancelled acquire throws operation_aborted; the sleeper's entry must
  // leave the list either way, or `sleepers()` would count a dead sleep.
  struct Deregister {
    ManualClock* clock;
    AsyncSemaphore* wake;
    ~Deregister() {
      std::lock_guard lock(clock->mu_);
      std::erase_if(clock->sleepers_, [this](const Sleeper& s) { return s.wake.get() == wake; });
    }
  } deregister{this, wake.get()};
  auto permit = co_await wake->acquire(1);
  (void)permit;
}

void ManualClock::advance(Duration d) {
  std::vector<std::shared_ptr<AsyncSemaphore>> due;
  {
    std::lock_guard lock(mu_);
    now_ = deadline_after(now_, d);
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->deadline <= now_) {
        due.push_back(it->wake);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : due) w->add_permits(1);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

void ManualClock::notify_watchers_locked() {
  for (auto& w : watchers_) w->add_permits(1);
  watchers_.clear();
}

Task<void> ManualClock::wait_for_sleepers(std::size_t n) {
  for (;;) {
    std::shared_ptr<AsyncSemaphore> watcher;
    {
      std::lock_guard lock(mu_);
      if (sleepers_.size() >= n) co_return;
      watcher = std::make_shared<AsyncSemaphore>(0);
      watchers_.push_back(watcher);
    }
    auto permit = co_await watcher->acquire(1);
    (void)permit;
  }
}

Task<void> ManualClock::wait_for_deadline(TimePoint deadline) {
  for (;;) {
    std::shared_ptr<AsyncSemaphore> watcher;
    {
      std::lock_guard lock(mu_);
      if (std::any_of(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.deadline == deadline; }))
        co_return;
      watcher = std::make_shared<AsyncSemaphore>(0);
      watchers_.push_back(watcher);
    }
    auto permit = co_await watcher->acquire(1);
    (void)permit;
  }
}

}  // namespace korvan::core
