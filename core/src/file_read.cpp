#include "core/src/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/process.hpp"

namespace korvan::core {

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit == kNoReadLimit ? limit : limit + 1));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return Error::make("larger than " + std::to_string(limit) + " bytes");
  }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, bool no_follow) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0)));
  if (!fd.valid()) return Error::from_errno(errno);
  return read_to_end(fd.get(), limit);
}

}  // namespace korvan::core
