#pragma once
// An exclusive lock on a lock file (flock), between threads and processes
// alike: each holder opens the file itself, so two holders in one process
// exclude each other too.
//
// Lock files are this user's, mode 0600, in a trusted directory
// (core/src/trusted_path.hpp): no other user can open one, so no other user
// can hold it. A wait is bounded all the same, and says who holds the lock.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/src/duration.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::core {

// How long a lock is waited for: KORVAN_LOCK_WAIT (a duration, "30s") when it
// is set and valid, else 60 seconds.
Duration default_lock_wait();

struct LockWait {
  Duration limit = default_lock_wait();
  // Told, when the lock is found held and then every 10 seconds of waiting,
  // a line such as "Waiting for /run/korvan/addresses.lock, held by process
  // 1234 (korvan, run by root (uid 0))". May be empty.
  std::function<void(const std::string&)> on_wait;
};

class FileLock {
 public:
  // Opens (creating it, mode 0600, or narrowing an older one to 0600) and
  // locks `path`, waiting while another holder has it, up to `wait.limit`;
  // then fails (code timed_out) naming the holder. A symbolic link at
  // `path`, or a file or directory another user owns or can write, is
  // refused.
  static Result<FileLock> take(const std::filesystem::path& path, const LockWait& wait = {});

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

// The process that holds a flock on the file open at `fd`, as the kernel
// lists it (/proc/locks); nothing when no one holds one or it cannot be told.
std::optional<pid_t> flock_holder(int fd);

// "process 1234 (sleep, run by nobody (uid 65534))"; "process 1234" alone
// when it cannot be inspected.
std::string describe_process(pid_t pid);

// Who holds the flock on `fd` opened from `path`: the description of the
// holding process, or "another process" when it cannot be told.
std::string describe_lock_holder(int fd);

}  // namespace korvan::core
