#include "core/src/file_read.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

namespace korvan::core {

Status check_creatable_directory(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (dir.empty()) return ok();
  const fs::path absolute = dir.is_absolute() ? dir : fs::absolute(dir);
  fs::path probe = absolute;
  for (;;) {
    struct stat st{};
    if (::stat(probe.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return Error::from_errno(ENOTDIR).with_context("directory " + dir.string() + " cannot be created");
      if (probe == absolute) return ok();
      // The kernel's own file systems take no new directories, whoever asks
      // (root passes the access check there).
      struct statfs fsinfo{};
      if (::statfs(probe.c_str(), &fsinfo) == 0 &&
          (fsinfo.f_type == PROC_SUPER_MAGIC || fsinfo.f_type == SYSFS_MAGIC))
        return Error::from_errno(EACCES).with_context("directory " + dir.string() + " cannot be created in " +
                                                      probe.string());
      if (::access(probe.c_str(), W_OK | X_OK) != 0)
        return Error::from_errno(errno).with_context("directory " + dir.string() + " cannot be created in " +
                                                     probe.string());
      return ok();
    }
    if (errno != ENOENT)
      return Error::from_errno(errno).with_context("directory " + dir.string() + " cannot be created");
    if (!probe.has_parent_path() || probe.parent_path() == probe) return ok();
    probe = probe.parent_path();
  }
}

}  // namespace korvan::core
