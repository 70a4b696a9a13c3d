#pragma once
// The process-wide budget of proxied connections, and the lists of the
// connections that wait for a request head, from which the budget sheds the
// one that has waited longest when it runs out. Library-private (see
// server_internal.hpp).

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/src/server_internal.hpp"

namespace korvan::proxy {

// One connection's place in its loop's list of connections waiting for a
// request head. Lives in the connection's frame; touched on its loop only.
struct IdleEntry {
  LoopSocket* sock = nullptr;
  Clock::time_point since{};
  IdleEntry* prev = nullptr;
  IdleEntry* next = nullptr;
  bool parked = false;
};

// The connections of one loop that wait for a request head, oldest first.
// The list is touched on that loop's thread only; `oldest` (when the first
// one began to wait) is also read by the accepting side to choose where to
// shed a connection.
class ParkedList {
 public:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();

  explicit ParkedList(LoopExecutor ex) : ex_(std::move(ex)) {}
  const LoopExecutor& executor() const { return ex_; }
  Clock::rep oldest() const { return oldest_.load(std::memory_order_relaxed); }

  void park(IdleEntry& e, Clock::time_point now) {
    if (e.parked) return;
    e.since = now;
    e.prev = tail_;
    e.next = nullptr;
    if (tail_)
      tail_->next = &e;
    else
      head_ = &e;
    tail_ = &e;
    e.parked = true;
    if (head_ == &e) publish();
  }
  void unpark(IdleEntry& e) {
    if (!e.parked) return;
    const bool was_head = head_ == &e;
    (e.prev ? e.prev->next : head_) = e.next;
    (e.next ? e.next->prev : tail_) = e.prev;
    e.prev = e.next = nullptr;
    e.parked = false;
    if (was_head) publish();
  }
  // Closes the connection that has waited longest; its read ends at once.
  void close_oldest() {
    IdleEntry* e = head_;
    if (!e) return;
    unpark(*e);
    boost::system::error_code ec;
    if (e->sock) e->sock->close(ec);
  }

 private:
  void publish() { oldest_.store(head_ ? head_->since.time_since_epoch().count() : kNone, std::memory_order_relaxed); }

  LoopExecutor ex_;
  IdleEntry* head_ = nullptr;
  IdleEntry* tail_ = nullptr;
  std::atomic<Clock::rep> oldest_{kNone};
};
using ParkedListPtr = std::shared_ptr<ParkedList>;

// The process-wide connection budget shared by every listener. Each proxied
// connection holds two descriptors (client and backend); a reserve stays for
// everything else the process does (containers, health checks, DNS, the
// API), so that a saturated proxy cannot starve them.
//
// The count is one atomic; the request path touches only its own loop's
// ParkedList. The mutex guards the registry of those lists and is taken
// only when the budget is exhausted (to find a connection to shed) or when a
// loop starts.
class ConnectionTable {
 public:
  static ConnectionTable& instance();
  // Half of RLIMIT_NOFILE's soft limit after the reserve.
  static std::size_t budget_from_limit();

  // Registers a loop's list; it must be removed before its loop stops.
  void add_loop(const ParkedListPtr& list);
  void remove_loop(const ParkedListPtr& list);

  enum class Admission {
    Open,  // a place was taken
    Wait,  // connections shed a moment ago are still closing: try again shortly
    Full,  // nothing can be shed
  };
  // Takes a place for a new connection. At the budget the connection that
  // has waited longest for a request head is shed to make room (it closes a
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
  void release() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // Closes the connection that has waited longest for a head; false when no
  // connection waits.
  bool shed_one();
  std::size_t budget() const { return budget_; }

 private:
  explicit ConnectionTable(std::size_t budget) : budget_(budget) {}

  static constexpr std::size_t kMaxPendingSheds = 4;

  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> pending_sheds_{0};
  const std::size_t budget_;
  std::mutex mu_;
  std::vector<ParkedListPtr> lists_;
};

}  // namespace korvan::proxy
