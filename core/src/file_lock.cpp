#include "core/src/file_lock.hpp"
#include "core/src/clock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/src/trusted_path.hpp"

namespace korvan::core {

namespace {

constexpr auto kProgressEvery = std::chrono::seconds(10);

std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

Duration default_lock_wait() {
  if (const char* text = std::getenv("KORVAN_LOCK_WAIT"); text != nullptr && *text != '\0')
    if (auto d = parse_duration(text)) return *d;
  return Duration::from_secs(60);
}

std::optional<pid_t> flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters are listed
  // as "1: -> FLOCK ..." and hold nothing.
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string id, type, advisory, access, device;
    long pid = 0;
    if (!(words >> id >> type) || type == "->" || type != "FLOCK") continue;
    if (!(words >> advisory >> access >> pid >> device)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(st.st_dev) && min == minor(st.st_dev) && ino == st.st_ino && pid > 0)
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

std::string describe_process(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string comm = first_line_of(base + "/comm");
  struct stat st {};
  if (comm.empty() || ::stat(base.c_str(), &st) != 0) return "process " + std::to_string(pid);
  return "process " + std::to_string(pid) + " (" + comm + ", run by " + describe_user(st.st_uid) + ")";
}

std::string describe_lock_holder(int fd) {
  auto pid = flock_holder(fd);
  return pid ? describe_process(*pid) : "another process";
}

Result<FileLock> FileLock::take(const std::filesystem::path& path, const LockWait& wait) {
  auto fd = KORVAN_TRY(open_trusted_file(path, O_RDWR | O_CREAT, 0600));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = deadline_after(start, wait.limit);
  auto next_progress = start;
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Error::from_errno(errno, "Failed to lock " + path.string());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return Error::make("Gave up waiting for " + path.string() + " after " + debug_duration(wait.limit) +
                             ": it is held by " + describe_lock_holder(fd.get()) +
                             "; end that process, or try again once it is done",
                         std::make_error_code(std::errc::timed_out));
    if (wait.on_wait && now >= next_progress) {
      wait.on_wait("Waiting for " + path.string() + ", held by " + describe_lock_holder(fd.get()));
      next_progress = now + kProgressEvery;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

}  // namespace korvan::core
