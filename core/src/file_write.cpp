#include "core/src/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/src/process.hpp"

namespace korvan::core {

Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  const std::string tmp = path.string() + ".tmp";
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return Error::from_errno(errno, "Failed to write " + tmp);
    // A temporary file left by an earlier run keeps its old mode otherwise.
    if (::fchmod(fd.get(), mode) != 0) return Error::from_errno(errno, "Failed to write " + tmp);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::from_errno(errno, "Failed to write " + tmp);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return Error::from_errno(errno, "Failed to write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::from_errno(errno, "Failed to write " + path.string());
  return ok();
}

}  // namespace korvan::core
