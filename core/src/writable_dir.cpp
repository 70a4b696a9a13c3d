#include "core/src/writable_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvan::core {

namespace {

Error refusal(const std::filesystem::path& dir, int err, std::string_view setting) {
  std::string message = "cannot write to " + dir.string() + ": " + Error::from_errno(err).message();
  if (err == EACCES || err == EPERM || err == EROFS)
    message += "; choose another directory with " + std::string(setting);
  return Error::make(std::move(message), std::error_code(err, std::generic_category()));
}

}  // namespace

Status ensure_writable_dir(const std::filesystem::path& dir, std::string_view setting) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return refusal(dir, ec.value(), setting);
  std::string probe = (dir / ".korvan-write-check-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return refusal(dir, errno, setting);
  ::close(fd);
  ::unlink(probe.c_str());
  return ok();
}

Status ensure_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return ok();
  // The missing components, outermost first, each made 0700 as it is made.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Error::from_errno(errno, "failed to inspect " + p.string());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return Error::from_errno(errno, "failed to create directory " + it->string());
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno, "failed to inspect " + dir.string());
  if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR, "failed to create directory " + dir.string());
  if ((st.st_mode & 077) != 0 && (st.st_mode & S_ISVTX) == 0 && st.st_uid == ::geteuid() &&
      ::chmod(dir.c_str(), 0700) != 0)
    return Error::from_errno(errno, "failed to restrict " + dir.string());
  return ok();
}

}  // namespace korvan::core
