#include "core/src/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace korvan::core {

Result<FileLock> FileLock::take(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return Error::from_errno(errno, "Failed to open " + path.string());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Error::from_errno(errno, "Failed to lock " + path.string());
  }
  return FileLock(std::move(fd));
}

}  // namespace korvan::core
