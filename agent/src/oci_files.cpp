#include "agent/src/oci_files.hpp"

#include "core/src/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/process.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

core::Status remove_entries(int dirfd, const std::string& shown, dev_t dev);

core::Status remove_at(int parent, const char* name, const std::string& shown, dev_t dev) {
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::ok();
    return core::Error::from_errno(errno, "failed to inspect " + shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
      return core::Error::from_errno(errno, "failed to remove " + shown);
    return core::ok();
  }
  if (st.st_dev != dev)
    return core::Error::make("refusing to remove " + shown + ": it is on another file system");
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno, "failed to open directory " + shown);
  core::UniqueFd dir(fd);
  KORVAN_TRY(remove_entries(dir.get(), shown, dev));
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return core::Error::from_errno(errno, "failed to remove directory " + shown);
  return core::ok();
}

core::Status remove_entries(int dirfd, const std::string& shown, dev_t dev) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return core::Error::from_errno(errno, "failed to read directory " + shown);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return core::Error::from_errno(err, "failed to read directory " + shown);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return core::Error::from_errno(err, "failed to read directory " + shown);
  for (const auto& n : names) KORVAN_TRY(remove_at(dirfd, n.c_str(), shown + "/" + lossy_utf8(n), dev));
  return core::ok();
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return core::is_valid_utf8(text); }

std::string lossy_utf8(std::string_view text) { return core::lossy_utf8(text); }

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

core::Result<std::string> read_utf8_file(const fs::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno);
  core::UniqueFd file(fd);
  std::string data;
  char buf[65536];
  bool cut = false;
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (n == 0) break;
    std::size_t room = limit - data.size();
    if (static_cast<std::size_t>(n) >= room) {
      data.append(buf, room);
      cut = static_cast<std::size_t>(n) > room || ::read(file.get(), buf, 1) > 0;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (cut) {
    // Drop a character that the limit split in two.
    for (int back = 0; back < 4 && !data.empty() && !is_valid_utf8(data); ++back) data.pop_back();
  }
  if (!is_valid_utf8(data)) return core::Error::make("stream did not contain valid UTF-8");
  return data;
}

core::Status remove_tree(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..")
    return core::Error::make("refusing to remove " + path_text(path));
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return core::ok();
    return core::Error::from_errno(errno, "failed to open directory " + path_text(parent));
  }
  core::UniqueFd dir(fd);
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::ok();
    return core::Error::from_errno(errno, "failed to inspect " + path_text(path));
  }
  // The device of the top directory itself bounds the walk.
  return remove_at(dir.get(), name.c_str(), path_text(path), st.st_dev);
}

bool is_safe_container_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace korvan::agent
