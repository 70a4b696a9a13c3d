#include "agent/src/oci_files.hpp"

#include "core/src/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/process.hpp"
#include "core/src/tree_walk.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;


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

core::Status remove_tree(const fs::path& path) { return core::remove_tree_at(path); }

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
