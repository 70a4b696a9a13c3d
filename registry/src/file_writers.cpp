#include "registry/src/file_writers.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvan::registry {

int create_file(int dir, const char* name) {
  struct open_how how {};
  how.flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  how.mode = 0666;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  auto open = [&] {
    for (;;) {
      long r = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
      // EAGAIN: a concurrent rename raced the scoped lookup; safe to retry.
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return static_cast<int>(r);
    }
  };
  // O_EXCL with O_NOFOLLOW never writes through a link. Whatever is at the
  // path goes first (a failure there is left to the second create to
  // report); most paths are new, so that costs nothing then.
  int fd = open();
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(dir, name, 0);
    fd = open();
  }
  return fd;
}

FileWriters::FileWriters(unsigned threads, std::size_t max_files, std::size_t max_bytes)
    : max_files_(max_files == 0 ? 1 : max_files), max_bytes_(max_bytes) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FileWriters::~FileWriters() {
  (void)finish();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

namespace {
// Buffers above this are given back to the allocator rather than kept, so
// the spares (at most one per file in flight) stay within the byte budget's
// order of size.
constexpr std::size_t kMaxSpareCapacity = 256u << 10;
// Files queued before a helper is woken, and the size from which a file
// wakes one by itself.
constexpr std::size_t kWakeBatch = 16;
constexpr std::size_t kWakeAlone = 256u << 10;
}  // namespace

std::vector<std::uint8_t> FileWriters::take_buffer() {
  std::lock_guard lock(mu_);
  if (spare_buffers_.empty()) return {};
  auto buf = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buf;
}

void FileWriters::submit(PendingFile file) {
  std::size_t bytes = file.data.size();
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    // One file larger than the whole budget still goes, alone.
    auto has_room = [&] {
      return files_in_flight_ == 0 || (files_in_flight_ < max_files_ && bytes_in_flight_ + bytes <= max_bytes_);
    };
    if (!has_room()) {
      // What fills the budget may still be queued with every helper asleep.
      wake_for_queue();
      submitter_waiting_ = true;
      room_cv_.wait(lock, has_room);
      submitter_waiting_ = false;
    }
    ++files_in_flight_;
    bytes_in_flight_ += bytes;
    queue_.push_back(std::move(file));
    wake = idle_workers_ > 0 && (queue_.size() >= kWakeBatch || bytes >= kWakeAlone);
  }
  if (wake) work_cv_.notify_one();
}

void FileWriters::wake_for_queue() {
  if (queue_.empty() || idle_workers_ == 0) return;
  if (queue_.size() == 1)
    work_cv_.notify_one();
  else
    work_cv_.notify_all();
}

void FileWriters::flush() {
  std::lock_guard lock(mu_);
  wake_for_queue();
}

bool FileWriters::failed() const {
  std::lock_guard lock(mu_);
  return error_.has_value();
}

std::optional<FileWriters::Failure> FileWriters::finish() {
  std::unique_lock lock(mu_);
  if (files_in_flight_ > 0) {
    wake_for_queue();
    submitter_waiting_ = true;
    room_cv_.wait(lock, [&] { return files_in_flight_ == 0; });
    submitter_waiting_ = false;
  }
  return error_;
}

void FileWriters::work() {
  for (;;) {
    PendingFile file;
    bool skip = false;
    {
      std::unique_lock lock(mu_);
      if (!stop_ && queue_.empty()) {
        ++idle_workers_;
        work_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        --idle_workers_;
      }
      if (queue_.empty()) return;  // stopping, nothing left
      file = std::move(queue_.front());
      queue_.pop_front();
      skip = error_.has_value();
    }
    std::size_t bytes = file.data.size();
    std::optional<Failure> failure;
    if (!skip) failure = write_one(file);
    // Closed before it stops counting against the descriptor budget.
    file.fd.reset();
    std::vector<std::uint8_t> spare;
    if (file.data.capacity() <= kMaxSpareCapacity) {
      spare = std::move(file.data);
      spare.clear();
    }
    file = PendingFile{};
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (failure && !error_) error_ = std::move(failure);
      --files_in_flight_;
      bytes_in_flight_ -= bytes;
      if (spare.capacity() > 0 && spare_buffers_.size() < max_files_) spare_buffers_.push_back(std::move(spare));
      wake = submitter_waiting_;
    }
    if (wake) room_cv_.notify_one();
  }
}

std::optional<FileWriters::Failure> FileWriters::write_one(PendingFile& file) {
  auto fail = [&](std::string what, int err) { return Failure{std::move(what) + " " + file.display_path, err}; };
  if (!file.fd.valid()) {
    file.fd.reset(create_file(file.parent ? file.parent->get() : -1, file.name.c_str()));
    if (!file.fd.valid()) return fail("failed to create file", errno);
  }
  int fd = file.fd.get();
  const std::uint8_t* p = file.data.data();
  std::size_t left = file.data.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("failed to write file", errno);
    }
    if (w == 0) return fail("failed to write file", 0);
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (file.size > file.data.size() && ::ftruncate(fd, static_cast<off_t>(file.size)) != 0)
    return fail("failed to write file", errno);

  mode_t mode = file.mode;
  if (file.owner) {
    bool applied = ::fchown(fd, file.owner->first, file.owner->second) == 0;
    if (!applied && file.strip_privileges_without_owner) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  while (::fchmod(fd, mode) != 0) {
    if (errno == EINTR) continue;
    return fail("failed to set permissions on", errno);
  }
  return std::nullopt;
}

}  // namespace korvan::registry
