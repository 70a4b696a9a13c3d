#include "core/src/writable_dir.hpp"

#include "core/src/trusted_path.hpp"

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

Status ensure_private_dir(const std::filesystem::path& dir) { return ensure_trusted_dir(dir, 0700); }

}  // namespace korvan::core
