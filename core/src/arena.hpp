#pragma once
// A bump arena for the many small, short-lived blocks of one unit of work
// (the header fields of one HTTP request and its response): blocks are taken
// from one buffer by moving a pointer, freeing one costs nothing, and the
// whole arena is made empty again once nothing taken from it is in use.
// What does not fit comes from the heap and goes back to it when freed.
// Not thread-safe: an arena belongs to one connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace korvan::core {

class Arena {
 public:
  // `capacity`: the buffer's size, allocated at the first block taken.
  explicit Arena(std::size_t capacity) : capacity_(capacity) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* allocate(std::size_t n, std::size_t align) {
    if (!buf_) buf_.reset(new std::byte[capacity_]);
    const auto base = reinterpret_cast<std::uintptr_t>(buf_.get());
    const std::uintptr_t at = (base + used_ + align - 1) & ~(static_cast<std::uintptr_t>(align) - 1);
    if (align <= alignof(std::max_align_t) && at + n <= base + capacity_) {
      used_ = at + n - base;
      return reinterpret_cast<void*>(at);
    }
    return ::operator new(n, std::align_val_t(align));
  }

  void deallocate(void* p, std::size_t n, std::size_t align) {
    if (owns(p)) return;
    ::operator delete(p, n, std::align_val_t(align));
  }

  // Makes the whole buffer free again. Only when no block taken from the
  // buffer is still in use.
  void reset() { used_ = 0; }

  bool owns(const void* p) const {
    const auto* b = static_cast<const std::byte*>(p);
    return buf_ && b >= buf_.get() && b < buf_.get() + capacity_;
  }

 private:
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::unique_ptr<std::byte[]> buf_;
};

// A standard allocator over an Arena; without one (default-constructed) it
// takes from the heap.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena_(o.arena()) {}

  T* allocate(std::size_t n) {
    if (!arena_) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(arena_->allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!arena_) {
      ::operator delete(p, n * sizeof(T), std::align_val_t(alignof(T)));
      return;
    }
    arena_->deallocate(p, n * sizeof(T), alignof(T));
  }

  Arena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept {
    return arena_ == o.arena();
  }

 private:
  Arena* arena_ = nullptr;
};

}  // namespace korvan::core
