#pragma once
// An exclusive lock on a lock file (flock), between threads and processes
// alike: each holder opens the file itself, so two holders in one process
// exclude each other too.

#include <filesystem>

#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::core {

class FileLock {
 public:
  // Opens (creating it, mode 0644) and locks `path`, waiting while another
  // holder has it. A symbolic link at `path` is refused.
  static Result<FileLock> take(const std::filesystem::path& path);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // closing it releases the lock
};

}  // namespace korvan::core
