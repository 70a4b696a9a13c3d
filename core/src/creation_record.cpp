#include "core/src/creation_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "core/src/file_read.hpp"
#include "core/src/sha256.hpp"

namespace korvan::core {

const std::string& current_boot_id() {
  static const std::string id = [] {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    std::getline(in, text);
    return text;
  }();
  return id;
}

bool made_this_boot(const CreatedThing& thing) {
  return thing.boot_id.empty() || current_boot_id().empty() || thing.boot_id == current_boot_id();
}

bool file_bears_mark(const std::string& path, const std::string& mark) {
  if (mark.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() <= (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (sha256_hex(std::string_view(text).substr(start, end - start)) == mark) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // A process may end between the open and the read, which then fails
  // ("No such process"): it runs no more either way.
  auto read = read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The command name (field 2) is in parentheses and may hold blanks and
  // parentheses itself: count fields from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Field 3 (state) is the first after ')'; field 22 is the start time.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
    // A process that has ended but is not yet reaped by its parent (a
    // zombie, "Z"; "X" while it goes) runs no more.
    if (i == 3 && (field == "Z" || field == "X")) return std::nullopt;
  }
  try {
    return static_cast<std::uint64_t>(std::stoull(field));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CreatedThing CreatedThing::process(std::string what, pid_t pid) {
  return {Kind::Process, std::move(what), pid, process_start_time(pid).value_or(0)};
}

}  // namespace korvan::core
