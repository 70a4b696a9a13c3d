#include "core/src/held_temp.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace korvan::core {

namespace {

namespace fs = std::filesystem;

// How often a new entry is made again when sweeps keep taking it before it
// is locked; each loss needs a sweep in a window of a few system calls.
constexpr int kAttempts = 16;

bool is_kind(const struct stat& st, TempKind kind) {
  return kind == TempKind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_ino == b.st_ino && a.st_dev == b.st_dev; }

// Whether `path` still names the entry open at `fd`.
bool still_named(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_entry(held, named);
}

void remove_entry(const std::string& path, TempKind kind) {
  if (kind == TempKind::File)
    ::unlink(path.c_str());
  else
    ::rmdir(path.c_str());
}

}  // namespace

Result<HeldTemp> create_held_temp(const fs::path& dir, std::string_view prefix, TempKind kind, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    const std::string templ = (dir / (std::string(prefix) + "XXXXXX")).string();
    std::string pattern = templ;
    UniqueFd fd;
    // Both make a new entry (O_EXCL for the file): never through a link.
    if (kind == TempKind::File) {
      fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
      if (!fd.valid()) return Error::from_errno(errno, "Failed to create " + templ);
    } else {
      if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno, "Failed to create " + templ);
      fd.reset(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) {
        const int err = errno;
        // Gone already: a sweep took the new directory before it was open.
        if (err == ENOENT && attempt < kAttempts) continue;
        remove_entry(pattern, kind);
        return Error::from_errno(err, "Failed to open " + pattern);
      }
    }
    // mkostemp and mkdtemp leave the umask's mark on the mode.
    if (::fchmod(fd.get(), mode) != 0) {
      const int err = errno;
      remove_entry(pattern, kind);
      return Error::from_errno(err, "Failed to set the mode of " + pattern);
    }
    int locked;
    while ((locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
      const int err = errno;
      remove_entry(pattern, kind);
      return Error::from_errno(err, "Failed to lock " + pattern);
    }
    // A sweep that took the entry first has removed it by now.
    if (still_named(fd.get(), pattern)) return HeldTemp{fs::path(std::move(pattern)), std::move(fd)};
    if (attempt == kAttempts) return Error::from_errno(ENOENT, "Failed to keep " + pattern);
  }
}

std::vector<fs::path> remove_abandoned_temps(const fs::path& dir, const AbandonedTemps& which) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!which.is_candidate || !which.is_candidate(path)) continue;
    // O_NONBLOCK: a FIFO of a candidate's name is not waited on.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (which.kind == TempKind::Directory ? O_DIRECTORY : 0);
    UniqueFd fd(::open(path.c_str(), flags));
    struct stat held {};
    if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || !is_kind(held, which.kind) || held.st_uid != ::geteuid())
      continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its writer lives
    if (which.confirm && !which.confirm(fd.get())) continue;
    // The name may have been renamed into place, or over, since it was
    // listed: only the very entry that is locked goes.
    if (!still_named(fd.get(), path.string())) continue;
    if (which.kind == TempKind::File) {
      if (::unlink(path.c_str()) != 0) continue;
    } else {
      std::error_code removing;
      fs::remove_all(path, removing);
      if (removing) continue;
    }
    removed.push_back(path);
  }
  return removed;
}

}  // namespace korvan::core
