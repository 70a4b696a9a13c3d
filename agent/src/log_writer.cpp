#include "agent/src/log_writer.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvan::agent {

namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_program;

std::uint64_t size_of(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

// Where the attribute cannot be kept the file goes without it.
void set_start(int fd, std::uint64_t start) {
  const std::string text = std::to_string(start);
  (void)::fsetxattr(fd, kLogStartAttr, text.data(), text.size(), 0);
}

}  // namespace

std::optional<std::uint64_t> log_file_start(int fd) {
  char buf[24];
  const ssize_t n = ::fgetxattr(fd, kLogStartAttr, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, v);
  if (ec != std::errc() || end != buf + n) return std::nullopt;
  return v;
}

RotatingLogFile::RotatingLogFile(std::filesystem::path file, std::uint64_t max_bytes)
    : path_(file.string()), rotated_(path_ + ".1"), fresh_(path_ + ".new"), max_(max_bytes) {
  // A restarted replica appends to the file its last run wrote.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ >= 0) {
    size_ = size_of(fd_);
    // A file without the attribute counts from 0: the files after it are
    // still told apart from each other.
    start_ = log_file_start(fd_).value_or(0);
  }
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::rotate() {
  const std::uint64_t next = start_ + size_;
  // The new file is complete (attribute set) before it takes the name; the
  // old one is closed before it is renamed, so a reader that sees the new
  // file knows the old one is finished.
  int fresh = ::open(fresh_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fresh >= 0) set_start(fresh, next);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (size_ > 0) (void)::rename(path_.c_str(), rotated_.c_str());
  if (fresh >= 0 && ::rename(fresh_.c_str(), path_.c_str()) == 0) {
    fd_ = fresh;
  } else {
    if (fresh >= 0) ::close(fresh);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  }
  start_ = next;
  size_ = fd_ >= 0 ? size_of(fd_) : 0;
}

void RotatingLogFile::write(std::string_view chunk) {
  if (chunk.empty()) return;
  if (fd_ < 0 || size_ + chunk.size() > max_) rotate();
  if (fd_ < 0) return;  // dropped; the next chunk tries again
  const char* p = chunk.data();
  std::size_t left = chunk.size();
  while (left > 0) {
    ssize_t w = ::write(fd_, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // a full disk: the rest of the chunk is dropped
    p += w;
    left -= static_cast<std::size_t>(w);
    size_ += static_cast<std::uint64_t>(w);
  }
}

int log_writer_main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s %s FILE MAX_BYTES\n", argv[0], kLogWriterArg);
    return 2;
  }
  char* end = nullptr;
  const unsigned long long max = std::strtoull(argv[3], &end, 10);
  if (!end || *end != '\0' || max == 0) {
    std::fprintf(stderr, "invalid MAX_BYTES: %s\n", argv[3]);
    return 2;
  }
  RotatingLogFile file(argv[2], max);
  // One read never exceeds the cap, so no file ever does.
  std::vector<char> buf(static_cast<std::size_t>(std::min<unsigned long long>(max, 64u << 10)));
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return 0;
}

void set_log_writer_program(std::filesystem::path program) {
  std::lock_guard lock(g_mu);
  g_program = std::move(program);
}

std::optional<std::filesystem::path> log_writer_program() {
  std::lock_guard lock(g_mu);
  return g_program;
}

}  // namespace korvan::agent
