#include "agent/src/log_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace korvan::agent {

namespace {

std::mutex g_mu;
std::optional<std::filesystem::path> g_program;

int open_log(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

std::uint64_t size_of(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

}  // namespace

int log_writer_main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s %s FILE MAX_BYTES\n", argv[0], kLogWriterArg);
    return 2;
  }
  const std::string path = argv[2];
  const std::string rotated = path + ".1";
  char* end = nullptr;
  const unsigned long long max = std::strtoull(argv[3], &end, 10);
  if (!end || *end != '\0' || max == 0) {
    std::fprintf(stderr, "invalid MAX_BYTES: %s\n", argv[3]);
    return 2;
  }
  // One read never exceeds the cap, so no file ever does.
  std::vector<char> buf(static_cast<std::size_t>(std::min<unsigned long long>(max, 64u << 10)));
  int fd = open_log(path);
  std::uint64_t size = fd >= 0 ? size_of(fd) : 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fd < 0 || size + static_cast<std::uint64_t>(n) > max) {
      if (fd >= 0) ::close(fd);
      if (size > 0) (void)::rename(path.c_str(), rotated.c_str());
      fd = open_log(path);
      size = fd >= 0 ? size_of(fd) : 0;
    }
    if (fd < 0) continue;  // dropped; the next chunk tries again
    const char* p = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a full disk: the rest of the chunk is dropped
      p += w;
      left -= static_cast<std::size_t>(w);
      size += static_cast<std::uint64_t>(w);
    }
  }
  if (fd >= 0) ::close(fd);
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
