#include "core/src/trusted_path.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/src/file_read.hpp"

namespace korvan::core {

namespace {

namespace fs = std::filesystem;

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::string user_name(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_name != nullptr)
    return pw.pw_name;
  return {};
}

// Who may own what the program trusts, as a name for messages.
std::string me() {
  const uid_t uid = ::geteuid();
  if (uid == 0) return "root";
  auto name = user_name(uid);
  return name.empty() ? "uid " + std::to_string(uid) : name;
}

Error refused(std::string message) {
  return Error::make(std::move(message), std::make_error_code(std::errc::operation_not_permitted));
}

bool others_may_write(const struct stat& st) { return (st.st_mode & 022) != 0; }

// "Refusing {path}: it is owned by ... and has mode ..., and korvan trusts
// only ... (fix: ...)", with only the fixes this entry needs.
Error untrusted_entry(const fs::path& path, const struct stat& st) {
  const bool foreign = st.st_uid != ::geteuid();
  std::string fix;
  if (foreign) fix = "chown " + me() + " " + path.string();
  if (others_may_write(st)) fix += (fix.empty() ? "" : " && ") + std::string("chmod go-w ") + path.string();
  return refused("Refusing " + path.string() + ": it is owned by " + describe_user(st.st_uid) + " and has mode " +
                 mode_text(st.st_mode) + ", and korvan trusts only what " + me() +
                 " owns and no other user can write (fix: " + fix + ")");
}

// A directory above a trusted one: root's or this user's, and writable by no
// one else unless sticky (then others may add entries but not rename ours).
Status check_ancestor(const fs::path& below, const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ok();  // made by us later, or the caller's own error
    return Error::from_errno(errno, "Failed to inspect " + dir.string());
  }
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  // What a link names is checked on the resolved path; the link itself must
  // be root's or ours, as anything else there would be.
  if (S_ISLNK(st.st_mode)) {
    if (owner_ok) return ok();
    return refused("Refusing " + below.string() + ": " + dir.string() + " above it is a symbolic link owned by " +
                   describe_user(st.st_uid) + " (fix: remove the link)");
  }
  if (!S_ISDIR(st.st_mode))
    return refused("Refusing " + below.string() + ": " + dir.string() + " is not a directory (fix: remove it)");
  const bool mode_ok = !others_may_write(st) || (st.st_mode & S_ISVTX) != 0;
  if (owner_ok && mode_ok) return ok();
  std::string fix;
  if (!owner_ok) fix = "chown root " + dir.string();
  if (!mode_ok) fix += (fix.empty() ? "" : " && ") + std::string("chmod go-w ") + dir.string();
  return refused("Refusing " + below.string() + ": " + dir.string() + " above it is owned by " +
                 describe_user(st.st_uid) + " and has mode " + mode_text(st.st_mode) +
                 ", so another user could replace what is below it (fix: " + fix + ")");
}

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) out = path;
  out = out.lexically_normal();
  if (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

Status check_chain(const fs::path& below, fs::path dir) {
  for (;;) {
    KORVAN_TRY(check_ancestor(below, dir));
    if (dir == dir.parent_path() || dir.empty()) return ok();
    dir = dir.parent_path();
  }
}

}  // namespace

std::string describe_user(uid_t uid) {
  auto name = user_name(uid);
  return name.empty() ? "uid " + std::to_string(uid) : name + " (uid " + std::to_string(uid) + ")";
}

Status check_trusted_ancestors(const fs::path& path) {
  const fs::path full = absolute_normal(path);
  if (full == full.root_path()) return ok();
  const fs::path parent = full.parent_path();
  KORVAN_TRY(check_chain(full, parent));
  // The same directories as the kernel reaches them through any links.
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(parent, ec);
  if (ec) return Error::make("Failed to resolve " + parent.string() + ": " + ec.message());
  if (resolved != parent) KORVAN_TRY(check_chain(full, resolved));
  return ok();
}

Status check_trusted(const fs::path& path, TrustedKind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + path.string());
  if (S_ISLNK(st.st_mode)) {
    // Only a link this user made may stand for a trusted entry, and only
    // when the entry it names (and every directory on the way) is trusted.
    if (st.st_uid != ::geteuid())
      return refused("Refusing " + path.string() + ": it is a symbolic link owned by " + describe_user(st.st_uid) +
                     " (fix: remove the link)");
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec) return Error::make("Failed to resolve " + path.string() + ": " + ec.message());
    KORVAN_TRY(check_trusted_ancestors(target));
    if (::lstat(target.c_str(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + target.string());
    if (st.st_uid != ::geteuid() || others_may_write(st)) return untrusted_entry(target, st);
  } else if (st.st_uid != ::geteuid() || others_may_write(st)) {
    return untrusted_entry(path, st);
  }
  if (kind == TrustedKind::Directory && !S_ISDIR(st.st_mode))
    return refused("Refusing " + path.string() + ": it is not a directory (fix: remove it)");
  if (kind == TrustedKind::File && !S_ISREG(st.st_mode))
    return refused("Refusing " + path.string() + ": it is not a regular file (fix: remove it)");
  return ok();
}

Status make_dirs_with_mode(const fs::path& dir, mode_t mode) {
  // The missing components, outermost first, each made with `mode` as it is
  // made (mkdir's mode passes through the umask; chmod does not).
  std::vector<fs::path> missing;
  for (fs::path p = absolute_normal(dir); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Error::from_errno(errno, "Failed to inspect " + p.string());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile: left as it is
      return Error::from_errno(errno, "Failed to create directory " + it->string());
    }
    if (::chmod(it->c_str(), mode) != 0) return Error::from_errno(errno, "Failed to set the mode of " + it->string());
  }
  return ok();
}

Status ensure_trusted_dir(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return ok();
  KORVAN_TRY(check_trusted_ancestors(dir));
  struct stat before {};
  const bool made_some = ::lstat(dir.c_str(), &before) != 0;
  KORVAN_TRY(make_dirs_with_mode(dir, mode));
  // Again: a component made meanwhile by someone else is among them now.
  if (made_some) KORVAN_TRY(check_trusted_ancestors(dir));
  KORVAN_TRY(check_trusted(dir, TrustedKind::Directory));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + dir.string());
  // Read and search bits beyond `mode` are taken away; write bits for others
  // were refused above.
  const mode_t extra = st.st_mode & 0077 & ~mode;
  if (extra != 0 && ::chmod(dir.c_str(), (st.st_mode & 07777) & ~extra) != 0)
    return Error::from_errno(errno, "Failed to restrict " + dir.string());
  return ok();
}

Status check_trusted_parts(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return ok();
  KORVAN_TRY(check_trusted_ancestors(dir));
  KORVAN_TRY(check_trusted(dir, TrustedKind::Directory));
  std::error_code ec;
  std::vector<fs::path> parts;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (!ec && (type == fs::file_type::directory || type == fs::file_type::symlink)) parts.push_back(it->path());
  }
  if (ec) return Error::make("Failed to list " + dir.string() + ": " + ec.message());
  std::sort(parts.begin(), parts.end());
  for (const auto& part : parts) KORVAN_TRY(check_trusted(part, TrustedKind::Directory));
  return ok();
}

namespace {

// `path` opened without following a link and without blocking on a FIFO,
// refused unless it is a regular file; with what fstat says of it.
Result<std::pair<UniqueFd, struct stat>> open_regular_file(const fs::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd.valid()) {
    if (errno == ELOOP) return refused("Refusing " + path.string() + ": it is a symbolic link (fix: remove it)");
    return Error::from_errno(errno, "Failed to open " + path.string());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + path.string());
  if (!S_ISREG(st.st_mode))
    return refused("Refusing " + path.string() + ": it is not a regular file (fix: remove it)");
  return std::pair<UniqueFd, struct stat>(std::move(fd), st);
}

// Reads and writes on `fd` block as usual from here on.
void make_blocking(const UniqueFd& fd) {
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

Result<UniqueFd> open_trusted_file(const fs::path& path, int flags, mode_t mode) {
  KORVAN_TRY(check_trusted_ancestors(path));
  auto [fd, st] = KORVAN_TRY(open_regular_file(path, flags, mode));
  if (st.st_uid != ::geteuid()) return untrusted_entry(path, st);
  if ((flags & O_CREAT) != 0) {
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
      return Error::from_errno(errno, "Failed to set the mode of " + path.string());
  } else if (others_may_write(st)) {
    return untrusted_entry(path, st);
  }
  make_blocking(fd);
  return std::move(fd);
}

Result<UniqueFd> open_stored_file(const fs::path& path) {
  auto [fd, st] = KORVAN_TRY(open_regular_file(path, O_RDONLY, 0));
  if (st.st_uid != ::geteuid() || others_may_write(st)) return untrusted_entry(path, st);
  make_blocking(fd);
  return std::move(fd);
}

Status check_trusted_module(const fs::path& path) {
  const fs::path full = absolute_normal(path);
  KORVAN_TRY(check_trusted_ancestors(full));
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + full.string());
  if (S_ISLNK(st.st_mode) && st.st_uid != 0 && st.st_uid != ::geteuid())
    return refused("Refusing " + full.string() + ": it is a symbolic link owned by " + describe_user(st.st_uid) +
                   " (fix: remove the link)");
  std::error_code ec;
  const fs::path target = fs::canonical(full, ec);
  if (ec) return Error::make("Failed to resolve " + full.string() + ": " + ec.message(), ec);
  if (target != full) {
    // Every link on the way is root's or ours (checked above); what it
    // names must sit in trusted directories too.
    KORVAN_TRY(check_trusted_ancestors(target));
  }
  if (::lstat(target.c_str(), &st) != 0) return Error::from_errno(errno, "Failed to inspect " + target.string());
  if (!S_ISREG(st.st_mode))
    return refused("Refusing " + target.string() + ": it is not a regular file (fix: remove it)");
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || others_may_write(st)) return untrusted_entry(target, st);
  return ok();
}

Result<std::optional<std::string>> read_trusted_file(const fs::path& path, std::size_t limit) {
  auto fd = open_trusted_file(path, O_RDONLY);
  if (!fd) {
    if (fd.error().frames().back().code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::move(fd).error();
  }
  auto text = read_to_end(fd->get(), limit);
  if (!text) return std::move(text).error().with_context("Failed to read " + path.string());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace korvan::core
