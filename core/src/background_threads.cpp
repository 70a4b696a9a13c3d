#include "core/src/background_threads.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace korvan::core {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;  // a thread ended, or a stop returned
  // A thread's own entry moves from `running` to `ended` once its body has
  // returned; only the thread itself moves it, so an entry stays valid for
  // as long as its thread may touch it.
  std::list<std::thread> running;
  std::list<std::thread> ended;

  struct Stop {
    std::uint64_t id;
    std::function<void()> stop;
    bool called = false;
    bool under_way = false;
  };
  std::list<Stop> stops;
  std::uint64_t next_stop = 0;
};

// Never destroyed: a thread may still end, and move its entry, while static
// objects are being destroyed.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

void join_all(std::list<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

// Calls the stops not called yet, one at a time and without the lock: a stop
// joins threads that may themselves register, or end a registration.
void call_stops(Registry& r) {
  std::unique_lock lock(r.mu);
  for (;;) {
    auto next = r.stops.begin();
    while (next != r.stops.end() && next->called) ++next;
    if (next == r.stops.end()) return;
    next->called = true;
    next->under_way = true;
    auto stop = next->stop;
    lock.unlock();
    stop();
    lock.lock();
    next->under_way = false;  // the entry stays until its owner ends it
    r.changed.notify_all();
  }
}

// For programs that never call end_background_threads() themselves.
struct EndAtExit {
  ~EndAtExit() { end_background_threads(); }
} end_at_exit;

}  // namespace

Status start_background_thread(std::function<void()> body) {
  auto& r = registry();
  std::list<std::thread> reaped;
  Status started;
  {
    std::lock_guard lock(r.mu);
    reaped.swap(r.ended);
    auto self = r.running.emplace(r.running.end());
    try {
      // The new thread cannot reach its entry before this assignment: it
      // takes the lock first.
      *self = std::thread([&r, self, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        std::lock_guard lock(r.mu);
        r.ended.splice(r.ended.end(), r.running, self);
        r.changed.notify_all();
      });
    } catch (const std::system_error& e) {
      r.running.erase(self);
      started = Error::make(e.what(), e.code()).with_context("Failed to start a background thread");
    }
  }
  // Their bodies have returned: what is left of them is the thread's exit.
  join_all(reaped);
  return started;
}

StopAtExit::StopAtExit(std::function<void()> stop) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  id_ = r.next_stop++;
  r.stops.push_back(Registry::Stop{id_, std::move(stop)});
}

StopAtExit::~StopAtExit() {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  for (auto it = r.stops.begin(); it != r.stops.end(); ++it) {
    if (it->id != id_) continue;
    r.changed.wait(lock, [&] { return !it->under_way; });
    r.stops.erase(it);
    return;
  }
}

void end_background_threads() {
  auto& r = registry();
  call_stops(r);
  std::unique_lock lock(r.mu);
  for (;;) {
    r.changed.wait(lock, [&] { return !r.ended.empty() || r.running.empty(); });
    if (r.ended.empty()) return;
    std::list<std::thread> ended;
    ended.swap(r.ended);
    lock.unlock();
    join_all(ended);
    lock.lock();
  }
}

std::size_t background_threads_for_test() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.running.size() + r.ended.size();
}

}  // namespace korvan::core
