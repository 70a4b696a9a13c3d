#include "agent/src/runtimes/oci_direct.hpp"
#include "core/src/clock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/src/oci_files.hpp"
#include "core/src/file_read.hpp"
#include "core/src/process.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// runc writes state.json itself; anything near this size is not its work.
constexpr std::size_t kStateLimit = 8u << 20;

struct SavedState {
  pid_t init_pid = -1;
  std::uint64_t init_start = 0;
  // Controller ("" for the unified hierarchy) and its cgroup directory.
  std::vector<std::pair<std::string, fs::path>> cgroups;
  bool rootless = false;
  bool intel_rdt = false;
  bool poststop_hooks = false;
  bool systemd_cgroups = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// A small file below `dir_fd`, never through a symbolic link.
core::Result<std::string> read_at(int dir_fd, const char* name, std::size_t limit) {
  core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno);
  return core::read_to_end(fd.get(), limit);
}

core::Result<std::string> read_small_file(const fs::path& path) {
  return core::read_file(path, 1u << 20, /*no_follow=*/true);
}

core::Result<SavedState> parse_saved_state(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Error::make("state.json is not a JSON object");
  SavedState st;
  auto pid = doc.find("init_process_pid");
  auto start = doc.find("init_process_start");
  if (pid == doc.end() || !pid->is_number_integer() || pid->get<std::int64_t>() <= 0 ||
      pid->get<std::int64_t>() > 0x7FFFFFFF)
    return core::Error::make("state.json has no usable init_process_pid");
  if (start == doc.end() || !start->is_number_unsigned())
    return core::Error::make("state.json has no usable init_process_start");
  st.init_pid = static_cast<pid_t>(pid->get<std::int64_t>());
  st.init_start = start->get<std::uint64_t>();

  if (auto paths = doc.find("cgroup_paths"); paths != doc.end() && !paths->is_null()) {
    if (!paths->is_object()) return core::Error::make("state.json's cgroup_paths is not an object");
    for (auto it = paths->begin(); it != paths->end(); ++it) {
      if (!it.value().is_string()) return core::Error::make("state.json's cgroup_paths holds a non-string");
      st.cgroups.emplace_back(it.key(), fs::path(it.value().get<std::string>()));
    }
  }
  if (auto rootless = doc.find("rootless"); rootless != doc.end()) {
    if (!rootless->is_boolean()) return core::Error::make("state.json's rootless is not a flag");
    st.rootless = rootless->get<bool>();
  }
  if (auto rdt = doc.find("intel_rdt_path"); rdt != doc.end() && !rdt->is_null())
    st.intel_rdt = !rdt->is_string() || !rdt->get<std::string>().empty();
  auto config = doc.find("config");
  if (config == doc.end() || !config->is_object()) return core::Error::make("state.json has no config");
  if (auto hooks = config->find("Hooks"); hooks != config->end() && !hooks->is_null()) {
    if (!hooks->is_object()) return core::Error::make("state.json's hooks are not an object");
    if (auto poststop = hooks->find("poststop"); poststop != hooks->end())
      st.poststop_hooks = !poststop->is_null() && !(poststop->is_array() && poststop->empty());
  }
  if (auto cgroups = config->find("cgroups"); cgroups != config->end() && cgroups->is_object()) {
    for (const char* key : {"Systemd", "systemd"})
      if (auto flag = cgroups->find(key); flag != cgroups->end())
        st.systemd_cgroups = st.systemd_cgroups || !flag->is_boolean() || flag->get<bool>();
  }
  return st;
}

core::Result<SavedState> read_saved_state(int dir_fd) {
  auto text = read_at(dir_fd, "state.json", kStateLimit);
  if (!text) return std::move(text).error().with_context("failed to read state.json");
  return parse_saved_state(*text);
}

core::UniqueFd open_dir(const fs::path& dir) {
  return core::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

core::UniqueFd open_pidfd(pid_t pid) { return core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the saved init still runs, the way runc decides it: alive, not a
// zombie, and started when the state says (else its pid was reused). With
// `pidfd`, the process that was checked stays pinned for later waits.
bool init_alive(const SavedState& st, core::UniqueFd* pidfd) {
  core::UniqueFd fd = open_pidfd(st.init_pid);
  if (!fd.valid()) return false;
  // Checked after the pidfd exists: a pid reused in between shows another
  // start time, so a match means the pidfd holds the recorded init.
  auto stat = read_proc_stat(st.init_pid);
  if (!stat || stat->start_time != st.init_start || stat->state == 'Z' || stat->state == 'X' || stat->state == 'x')
    return false;
  if (pidfd) *pidfd = std::move(fd);
  return true;
}

// Whether any recorded cgroup is frozen (or its freezer cannot be read, which
// is just as unexpected). A missing cgroup is not frozen.
std::optional<std::string> frozen_cgroup(const SavedState& st) {
  for (const auto& [controller, dir] : st.cgroups) {
    const char* file = controller == "freezer" ? "freezer.state" : controller.empty() ? "cgroup.freeze" : nullptr;
    if (!file) continue;
    auto text = read_small_file(dir / file);
    if (!text) {
      if (text.error().code() == std::errc::no_such_file_or_directory) continue;
      return path_text(dir / file) + ": " + text.error().flat();
    }
    std::string_view value = trim(*text);
    if (value != (controller.empty() ? "0" : "THAWED")) return path_text(dir / file) + " says " + lossy_utf8(value);
  }
  return std::nullopt;
}

// Reads what is waiting in the fifo without blocking. True at end of file.
core::Result<bool> drain(int fd, std::size_t& got) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return false;
    return core::Error::from_errno(errno, "failed to read the exec fifo");
  }
}

// --- cgroups ------------------------------------------------------------------

bool is_cgroup_fs(const fs::path& dir, bool& missing) {
  struct statfs sfs;
  missing = false;
  if (::statfs(dir.c_str(), &sfs) != 0) {
    missing = errno == ENOENT;
    return false;
  }
  return sfs.f_type == CGROUP_SUPER_MAGIC || sfs.f_type == CGROUP2_SUPER_MAGIC;
}

// The path is absolute, plain (no "." or ".." steps) and ends with `expected`.
bool ends_with_cgroup(const fs::path& dir, const fs::path& expected) {
  if (!dir.is_absolute() || expected.empty()) return false;
  for (const auto& part : dir)
    if (part == "." || part == "..") return false;
  std::vector<fs::path> tail(expected.begin(), expected.end());
  std::vector<fs::path> parts(dir.begin(), dir.end());
  // More than the root and the expected steps: the mount point stays outside.
  if (parts.size() <= tail.size() + 1) return false;
  return std::equal(tail.rbegin(), tail.rend(), parts.rbegin());
}

std::vector<pid_t> cgroup_procs(const fs::path& dir) {
  std::vector<pid_t> pids;
  auto text = read_small_file(dir / "cgroup.procs");
  if (!text) return pids;
  for (auto line : split_lines(*text)) {
    auto pid = parse_u64(trim(line));
    if (pid && *pid > 0 && *pid <= 0x7FFFFFFF) pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

bool listed(const fs::path& dir, pid_t pid) {
  auto pids = cgroup_procs(dir);
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// One kill round over `dir`; true when it was empty.
bool kill_round(const fs::path& dir, std::set<pid_t>& killed) {
  auto pids = cgroup_procs(dir);
  if (pids.empty()) return true;
  killed.insert(pids.begin(), pids.end());
  // The unified hierarchy kills the whole cgroup in one atomic write.
  if (core::UniqueFd kill_fd(::open((dir / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC)); kill_fd.valid()) {
    if (::write(kill_fd.get(), "1", 1) == 1) return false;
  }
  for (pid_t pid : pids) {
    // The pidfd pins the process; it is signalled only when the process the
    // pidfd holds is still listed, so a reused pid is never hit.
    core::UniqueFd fd = open_pidfd(pid);
    if (!fd.valid() || !listed(dir, pid)) continue;
    ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0);
  }
  return false;
}

// Removes the cgroup `dir`, its sub-cgroups first. Cgroup directories hold
// only the kernel's files, which go with rmdir.
core::Status remove_cgroup(const fs::path& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<fs::path> children;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (e->d_type == DT_DIR && name != "." && name != "..") children.push_back(dir / e->d_name);
    }
    ::closedir(d);
    for (const auto& child : children) KORVAN_TRY(remove_cgroup(child));
  }
  // A killed process may take a moment to leave; the wait for empty cgroups
  // came first, so only a short race is left.
  auto delay = std::chrono::milliseconds(1);
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return core::ok();
    if (errno != EBUSY || attempt == 6) return core::Error::from_errno(errno, "failed to remove cgroup " + path_text(dir));
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

}  // namespace

std::optional<RuncVersion> parse_runc_version(std::string_view text) {
  constexpr std::string_view kPrefix = "runc version ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  unsigned parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && digits < 6 && text[digits] >= '0' && text[digits] <= '9')
      value = value * 10 + static_cast<unsigned>(text[digits++] - '0');
    if (digits == 0 || (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')) return std::nullopt;
    parts[i] = value;
    text.remove_prefix(digits);
    if (i < 2) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  // A suffix such as "+ds1" or "-rc.1" may follow, then the end of the line.
  if (!text.empty() && text.front() != '+' && text.front() != '-' && text.front() != '\n' && text.front() != ' ')
    return std::nullopt;
  return RuncVersion{parts[0], parts[1], parts[2]};
}

bool has_known_state_layout(const RuncVersion& version) { return version.major == 1 && version.minor == 1; }

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ...": the command may hold blanks and parentheses, so the
  // fields start after the last ')'. State is field 3, start time field 22.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  std::vector<std::string_view> fields;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    if (!rest.empty()) fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  auto start = parse_u64(trim(fields[19]));
  if (!start) return std::nullopt;
  return ProcStat{fields[0][0], *start};
}

core::Result<std::variant<Started, Declined>> start_created(const fs::path& container_dir, StartOptions options) {
  using Out = std::variant<Started, Declined>;
  core::UniqueFd dir = open_dir(container_dir);
  if (!dir.valid()) return Out{Declined{"cannot open the state directory: " + core::Error::from_errno(errno).flat()}};
  auto st = read_saved_state(dir.get());
  if (!st) return Out{Declined{st.error().flat()}};
  // With NOTIFY_SOCKET in its environment runc keeps a socket here and its
  // start relays the container's readiness to systemd: not done here.
  struct stat notify;
  if (::fstatat(dir.get(), "notify", &notify, AT_SYMLINK_NOFOLLOW) == 0)
    return Out{Declined{"runc relays readiness notifications for it"}};
  core::UniqueFd pidfd;
  if (!init_alive(*st, &pidfd)) return Out{Declined{"not created: its init has ended"}};
  if (auto frozen = frozen_cgroup(*st)) return Out{Declined{"not created: " + *frozen}};

  // Non-blocking, so that opening never waits for a writer; the init, blocked
  // in its own open for writing, goes on once this reader exists.
  core::UniqueFd fifo(::openat(dir.get(), "exec.fifo", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fifo.valid()) {
    if (errno == ENOENT) return Out{Declined{"not created: it has no exec fifo (already started)"}};
    return Out{Declined{"cannot open the exec fifo: " + core::Error::from_errno(errno).flat()}};
  }
  struct stat fst;
  if (::fstat(fifo.get(), &fst) != 0 || !S_ISFIFO(fst.st_mode)) return Out{Declined{"exec.fifo is not a fifo"}};

  // The init writes one byte, then execs the user process, which closes its
  // end: end of file. Before any writer, poll reports nothing (a fifo hangs
  // up only after a writer has come and gone), so end of file is never seen
  // too early.
  const auto deadline = core::deadline_after(Clock::now(), options.limit);
  std::size_t got = 0;
  bool init_ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return core::Error::make("the container's init did not start its process within " +
                               std::to_string(options.limit.count()) + " ms");
    pollfd fds[2] = {{fifo.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno, "failed to wait for the container's init");
    if (n == 0) continue;
    if (fds[0].revents) {
      auto eof = drain(fifo.get(), got);
      if (!eof) return std::move(eof).error();
      if (*eof) break;
    }
    if (fds[1].revents) {
      // The init has ended; whatever it wrote before is still in the fifo
      // (it started the process, which ran and ended already).
      init_ended = true;
      auto eof = drain(fifo.get(), got);
      if (!eof) return std::move(eof).error();
      break;
    }
  }
  if (got == 0) {
    if (init_ended) return core::Error::make("container process is already dead");
    return core::Error::make("cannot start an already running container");
  }
  // Without the fifo the state reads "running" from now on.
  if (::unlinkat(dir.get(), "exec.fifo", 0) != 0 && errno != ENOENT)
    return core::Error::from_errno(errno, "failed to remove the exec fifo");
  return Out{Started{st->init_pid}};
}

core::Result<std::variant<CleanedUp, Declined>> clean_up_stopped(const fs::path& container_dir,
                                                                 const CleanupOptions& options) {
  using Out = std::variant<CleanedUp, Declined>;
  core::UniqueFd dir = open_dir(container_dir);
  if (!dir.valid()) return Out{Declined{"cannot open the state directory: " + core::Error::from_errno(errno).flat()}};
  auto st = read_saved_state(dir.get());
  if (!st) return Out{Declined{st.error().flat()}};
  dir.reset();
  if (st->rootless) return Out{Declined{"a rootless container"}};
  if (st->intel_rdt) return Out{Declined{"Intel RDT is in use"}};
  if (st->poststop_hooks) return Out{Declined{"it has poststop hooks"}};
  if (st->systemd_cgroups) return Out{Declined{"its cgroups are managed by systemd"}};

  // Only the container's own cgroups, on a cgroup file system: killing every
  // process in a cgroup shared with others is never right.
  std::vector<fs::path> cgroups;
  for (const auto& [controller, path] : st->cgroups) {
    if (!ends_with_cgroup(path, options.expected_cgroup))
      return Out{Declined{"unexpected cgroup " + path_text(path) + " for \"" + lossy_utf8(controller) + "\""}};
    bool missing = false;
    if (is_cgroup_fs(path, missing)) cgroups.push_back(path);
    else if (!missing) return Out{Declined{path_text(path) + " is not on a cgroup file system"}};
  }
  if (init_alive(*st, nullptr)) return Out{Declined{"not stopped: its init is still running"}};
  if (auto frozen = frozen_cgroup(*st)) return Out{Declined{"frozen: " + *frozen}};

  // What is left in the cgroups (processes that escaped a private pid
  // namespace's end, or of a container sharing the host's) is killed; new
  // arrivals (forks racing the kill) are caught by the next round.
  std::set<pid_t> killed;
  const auto deadline = core::deadline_after(Clock::now(), options.kill_limit);
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    bool empty = true;
    for (const auto& cg : cgroups) empty = kill_round(cg, killed) && empty;
    if (empty) break;
    if (Clock::now() >= deadline) {
      std::string left;
      for (const auto& cg : cgroups)
        if (!cgroup_procs(cg).empty()) left += (left.empty() ? "" : ", ") + path_text(cg);
      return core::Error::make("processes are left in " + left + " after SIGKILL");
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
  for (const auto& cg : cgroups) KORVAN_TRY(remove_cgroup(cg));

  // Last, so that a failure above leaves the state for the command line.
  if (auto removed = remove_tree(container_dir); !removed)
    return std::move(removed).error().with_context("failed to remove the state directory");
  return Out{CleanedUp{killed.size()}};
}

}  // namespace korvan::agent
