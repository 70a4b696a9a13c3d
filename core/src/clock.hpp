#pragma once
// A monotonic clock that background loops read and sleep on, so that tests
// can drive supervision, health probing and autoscaling by moving time
// instead of waiting for it.
//
// `steady_clock()` is the real one: `now` is std::chrono::steady_clock and
// `sleep` an Asio timer. `ManualClock` stands still until a test calls
// `advance`; a sleep on it ends once the clock has been advanced past its
// deadline. Both sleeps honour cancellation like an Asio timer: a cancelled
// sleep (an `||` that another branch won, an aborted task) throws
// operation_aborted at its caller.
//
// Every operation may be called from any thread. A clock must outlive the
// sleeps on it; loops hold it by shared pointer.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/duration.hpp"

namespace korvan::core {

class AsyncSemaphore;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Completes once `d` has passed on this clock; a zero duration completes
  // at once.
  virtual Task<void> sleep(Duration d) = 0;
};

using ClockPtr = std::shared_ptr<Clock>;

// The process's steady clock (one shared instance).
ClockPtr steady_clock();

// `from + d`, or the latest (earliest, for a negative `d`) time point the
// clock can hold when the sum lies beyond it. Every deadline made from a
// duration that a user or a spec gives goes through here: a limit of 10^10
// seconds is "never", not a signed overflow that lands in the past.
template <class C>
std::chrono::time_point<C, std::chrono::nanoseconds> deadline_after(
    std::chrono::time_point<C, std::chrono::nanoseconds> from, std::chrono::nanoseconds d) {
  using Point = std::chrono::time_point<C, std::chrono::nanoseconds>;
  const auto at = from.time_since_epoch().count();
  const auto by = d.count();
  if (by > 0 && at > Point::max().time_since_epoch().count() - by) return Point::max();
  if (by < 0 && at < Point::min().time_since_epoch().count() - by) return Point::min();
  return from + d;
}
template <class C>
std::chrono::time_point<C, std::chrono::nanoseconds> deadline_after(
    std::chrono::time_point<C, std::chrono::nanoseconds> from, Duration d) {
  return deadline_after(from, d.to_chrono());
}
// A coarser limit is widened to nanoseconds saturating, not wrapping.
template <class C, class Rep, class Period>
  requires(!std::is_same_v<std::chrono::duration<Rep, Period>, std::chrono::nanoseconds>)
std::chrono::time_point<C, std::chrono::nanoseconds> deadline_after(
    std::chrono::time_point<C, std::chrono::nanoseconds> from, std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, std::nano>;
  const Wide wide = d;
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  constexpr auto kMin = std::chrono::nanoseconds::min().count();
  if (wide.count() >= static_cast<long double>(kMax)) return deadline_after(from, std::chrono::nanoseconds::max());
  if (wide.count() <= static_cast<long double>(kMin)) return deadline_after(from, std::chrono::nanoseconds::min());
  return deadline_after(from, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// A clock that moves only when told to. Starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  // Clock
  TimePoint now() const override;
  Task<void> sleep(Duration d) override;

  // Moves the clock forward and wakes every sleep whose deadline has come.
  void advance(Duration d);
  // The number of sleeps waiting now.
  std::size_t sleepers() const;
  // Completes once at least `n` sleeps are waiting: how a test knows that a
  // loop has finished its work and gone to sleep before it moves time on.
  Task<void> wait_for_sleepers(std::size_t n);
  // Completes once a sleep that ends exactly at `deadline` is waiting: how a
  // test tells one particular sleep of a loop from the others.
  Task<void> wait_for_deadline(TimePoint deadline);

 private:
  struct Sleeper {
    TimePoint deadline;
    std::shared_ptr<AsyncSemaphore> wake;
  };
  void notify_watchers_locked();

  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Sleeper> sleepers_;
  std::vector<std::shared_ptr<AsyncSemaphore>> watchers_;
};

}  // namespace korvan::core
