#pragma once
// A budget of connections for a server, and the lists of the connections that
// wait for a request, from which the budget sheds the one that has waited
// longest when it runs out. A client that opens connections and sends nothing
// can then never keep a fresh client out: at the cap, its oldest silent
// connection makes room.
//
// Threads: a server runs one or more event loops, each single-threaded. Each
// loop owns one IdleList, touched on that loop's thread only (park, unpark,
// the shed itself); the budget's count is one atomic, so the request path
// touches nothing shared. The budget's mutex guards only the registry of the
// lists and is taken when a loop starts or stops and when the budget is
// exhausted (to choose a connection to shed).

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace korvan::core {

// One connection's place in its loop's IdleList. Lives in the connection's
// frame; touched on its loop only. `watch` names the socket that a shed
// closes; the socket must outlive the entry's time in a list.
class IdleEntry {
 public:
  using Clock = std::chrono::steady_clock;

  template <class Socket>
  void watch(Socket& s) {
    target_ = &s;
    close_ = [](void* p) {
      boost::system::error_code ec;
      static_cast<Socket*>(p)->close(ec);
    };
  }
  void forget() {
    target_ = nullptr;
    close_ = nullptr;
  }
  bool is_parked() const { return parked_; }

 private:
  friend class IdleList;
  void* target_ = nullptr;
  void (*close_)(void*) = nullptr;
  Clock::time_point since_{};
  IdleEntry* prev_ = nullptr;
  IdleEntry* next_ = nullptr;
  bool parked_ = false;
};

// The connections of one loop that wait for a request, oldest first. The
// list is touched on that loop's thread only; `oldest` (when the first one
// began to wait) is also read by the accepting side to choose where to shed.
class IdleList {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

  // `ex`: the loop that owns the list; a shed is posted there.
  explicit IdleList(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  const boost::asio::any_io_executor& executor() const { return ex_; }
  Clock::rep oldest() const { return oldest_.load(std::memory_order_relaxed); }

  // Idempotent. `now`: when the wait began (a coarse reading will do).
  void park(IdleEntry& e, Clock::time_point now) {
    if (e.parked_) return;
    e.since_ = now;
    e.prev_ = tail_;
    e.next_ = nullptr;
    if (tail_)
      tail_->next_ = &e;
    else
      head_ = &e;
    tail_ = &e;
    e.parked_ = true;
    if (head_ == &e) publish();
  }
  // Idempotent.
  void unpark(IdleEntry& e) {
    if (!e.parked_) return;
    const bool was_head = head_ == &e;
    (e.prev_ ? e.prev_->next_ : head_) = e.next_;
    (e.next_ ? e.next_->prev_ : tail_) = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.parked_ = false;
    if (was_head) publish();
  }
  // Closes the socket of the connection that has waited longest; its pending
  // read ends at once. Nothing when the list is empty.
  void close_oldest() {
    IdleEntry* e = head_;
    if (!e) return;
    unpark(*e);
    if (e->target_ && e->close_) e->close_(e->target_);
  }

 private:
  void publish() {
    oldest_.store(head_ ? head_->since_.time_since_epoch().count() : kNone, std::memory_order_relaxed);
  }

  boost::asio::any_io_executor ex_;
  IdleEntry* head_ = nullptr;
  IdleEntry* tail_ = nullptr;
  std::atomic<Clock::rep> oldest_{kNone};
};
using IdleListPtr = std::shared_ptr<IdleList>;

// The count of a server's open connections against its budget. Thread-safe.
// Must outlive every shed it posts: keep it alive until the loops of its
// lists have stopped.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(std::size_t budget) : budget_(budget) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Registers a loop's list; it must be removed before its loop stops.
  void add_loop(const IdleListPtr& list);
  void remove_loop(const IdleListPtr& list);

  enum class Admission {
    Open,  // a place was taken
    Wait,  // connections shed a moment ago are still closing: try again shortly
    Full,  // nothing can be shed
  };
  // Takes a place for a new connection. At the budget the connection that
  // has waited longest for a request is shed to make room (it closes a
  // moment later, on its own loop). Sheds not yet carried out are bounded,
  // so a flood of connections cannot push the count far past the budget
  // while the loops catch up.
  Admission try_open() {
    std::size_t n = open_.load(std::memory_order_relaxed);
    while (n < budget_)
      if (open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return Admission::Open;
    if (pending_sheds_.load() >= kMaxPendingSheds) return Admission::Wait;
    if (!shed_one()) return Admission::Full;
    open_.fetch_add(1, std::memory_order_relaxed);  // the victim's release brings the count back under the budget
    return Admission::Open;
  }
  // Gives back a place taken by try_open.
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Closes the connection that has waited longest for a request; false when
  // no connection waits.
  bool shed_one();
  std::size_t budget() const { return budget_; }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kMaxPendingSheds = 4;

  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> pending_sheds_{0};
  const std::size_t budget_;
  std::mutex mu_;
  std::vector<IdleListPtr> lists_;
};

}  // namespace korvan::core
