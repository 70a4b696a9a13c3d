#include "core/src/orphan_reaper.hpp"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/src/process.hpp"

namespace korvan::core {

namespace {

namespace fs = std::filesystem;

std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string out;
  if (!in) return out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

bool parse_pid(std::string_view text, pid_t& pid) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), pid);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && pid > 0;
}

}  // namespace

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid;
    if (!parse_pid(it->path().filename().native(), pid)) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so
    // the fields are read after its last ')'.
    std::string stat = read_small_file(it->path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    std::string_view rest = std::string_view(stat).substr(close + 4);
    pid_t ppid;
    if (!parse_pid(rest.substr(0, rest.find(' ')), ppid)) continue;
    if (state == 'Z' && ppid == self) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> pids_held_by_pidfds() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fdinfo", ec), end; !ec && it != end; it.increment(ec)) {
    std::string info = read_small_file(it->path());
    // Only a pidfd's fdinfo has a "Pid:" line.
    auto at = info.find("\nPid:\t");
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(info).substr(at + 6);
    pid_t pid;
    if (parse_pid(rest.substr(0, rest.find('\n')), pid)) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<pid_t> OrphanReaper::reap_once(std::chrono::steady_clock::time_point now) {
  std::vector<pid_t> reaped;
  std::vector<pid_t> zombies = zombie_children();
  if (zombies.empty()) {
    first_seen_.clear();
    return reaped;
  }
  std::vector<pid_t> held = pids_held_by_pidfds();
  std::map<pid_t, std::chrono::steady_clock::time_point> still;
  for (pid_t pid : zombies) {
    if (std::binary_search(held.begin(), held.end(), pid)) continue;
    auto seen = first_seen_.find(pid);
    auto since = seen == first_seen_.end() ? now : seen->second;
    if (now - since < options_.grace) {
      still.emplace(pid, since);
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) {
      reaped.push_back(pid);
    }
  }
  first_seen_ = std::move(still);
  return reaped;
}

struct OrphanReaping::State {
  OrphanReaperOptions options;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mu
  std::thread thread;

  void run() {
    OrphanReaper reaper(options);
    std::unique_lock lock(mu);
    while (!wake.wait_for(lock, options.interval, [&] { return stopping; })) {
      lock.unlock();
      (void)reaper.reap_once(std::chrono::steady_clock::now());
      lock.lock();
    }
  }
};

OrphanReaping::OrphanReaping(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<OrphanReaping>> OrphanReaping::start(OrphanReaperOptions options) {
  KORVAN_TRY(become_child_subreaper());
  auto state = std::make_unique<State>();
  state->options = options;
  try {
    state->thread = std::thread([s = state.get()] {
      ::pthread_setname_np(::pthread_self(), "korvan-reaper");
      s->run();
    });
  } catch (const std::system_error& e) {
    return Error::make(e.what(), e.code()).with_context("Failed to start orphan reaping");
  }
  return std::unique_ptr<OrphanReaping>(new OrphanReaping(std::move(state)));
}

OrphanReaping::~OrphanReaping() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

}  // namespace korvan::core
