#pragma once
// Asynchronous synchronisation for Asio coroutines: a fair counting semaphore,
// a read-write lock and a mutex built on it, and a one-shot event.
//
// Waiters are served strictly in arrival order: a waiter that needs more
// permits than are free blocks those behind it. That is what keeps a writer
// of AsyncRwLock from starving behind a stream of readers (a registration
// waiting for running scale operations, say). None of these primitives may be
// re-entered by a task that already holds them: a second read guard taken by
// the same task while a writer waits deadlocks, as with any fair lock.
//
// All operations may be called from any thread. Permits and guards release on
// destruction, also after the primitive itself is gone.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/src/async.hpp"

namespace korvan::core {

class AsyncSemaphore {
  struct State;

 public:
  // Returns its permits to the semaphore when destroyed. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    // Gives the permits back now instead of at destruction.
    void release();

   private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<State> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<State> state_;
    std::size_t count_ = 0;
  };

  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits until `n` permits are free and it is this waiter's turn. Completes
  // with no permit when the semaphore is (or becomes) closed.
  Task<std::optional<Permit>> acquire(std::size_t n = 1);
  // Takes `n` permits at once when they are free and nobody waits.
  std::optional<Permit> try_acquire(std::size_t n = 1);
  // Adds permits that no Permit owns (used to open an event).
  void add_permits(std::size_t n);
  // Refuses every present and future acquire.
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  friend class AsyncEvent;
  std::shared_ptr<State> state_;
};

// A read-write lock guarding a value of type T: any number of readers or one
// writer. Readers and writers queue fairly (see above).
template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class AsyncRwLock;
    ReadGuard(AsyncSemaphore::Permit p, const T* v) : permit_(std::move(p)), value_(v) {}
    AsyncSemaphore::Permit permit_;
    const T* value_;
  };
  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncRwLock;
    WriteGuard(AsyncSemaphore::Permit p, T* v) : permit_(std::move(p)), value_(v) {}
    AsyncSemaphore::Permit permit_;
    T* value_;
  };

  AsyncRwLock() : sem_(kMaxReaders) {}
  explicit AsyncRwLock(T value) : sem_(kMaxReaders), value_(std::move(value)) {}

  Task<ReadGuard> read() {
    auto permit = co_await sem_.acquire(1);
    KORVAN_CHECK(permit.has_value());  // never closed
    co_return ReadGuard(std::move(*permit), &value_);
  }
  Task<WriteGuard> write() {
    auto permit = co_await sem_.acquire(kMaxReaders);
    KORVAN_CHECK(permit.has_value());
    co_return WriteGuard(std::move(*permit), &value_);
  }

 private:
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
  AsyncSemaphore sem_;
  T value_;
};

// Mutual exclusion between tasks, with no value of its own.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  Task<Guard> lock() {
    auto permit = co_await sem_.acquire(1);
    KORVAN_CHECK(permit.has_value());
    co_return std::move(*permit);
  }

 private:
  AsyncSemaphore sem_;
};

// Set once; every waiter, present and future, then passes. A waiter may
// destroy the event as soon as its wait has returned, while set() is still
// running on another thread: set() touches nothing of the event once it is
// set.
class AsyncEvent {
 public:
  AsyncEvent() : sem_(0) {}
  void set();
  bool is_set() const { return set_.load(); }
  Task<void> wait();

 private:
  AsyncSemaphore sem_;
  std::atomic<bool> set_{false};
};

}  // namespace korvan::core
