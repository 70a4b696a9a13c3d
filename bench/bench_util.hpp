#pragma once
// Small helpers shared by the benchmarks: timing, medians, running a
// reference tool, and the one-line report "ours beside the reference".

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace korvan::bench {

// Every comparison takes at least this many samples per side, taken in
// alternation (ours, the reference, ours, ...), and reports their medians.
inline constexpr int kMinRounds = 5;

// `requested`, raised to kMinRounds.
inline int at_least_min_rounds(int requested) { return requested < kMinRounds ? kMinRounds : requested; }

// The 1, 5 and 15 minute load averages, as "0.52 0.61 0.70": printed beside
// every figure, since a busy machine moves them all.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return in ? one + " " + five + " " + fifteen : std::string("unknown");
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Starts argv (no shell) with its standard output and error going to
// `out_file`; returns the child's pid (or -1) without waiting.
inline pid_t start(const std::vector<std::string>& argv, const std::string& out_file = "/dev/null") {
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::fopen(out_file.c_str(), "w");
    if (f) {
      ::dup2(fileno(f), 1);
      ::dup2(fileno(f), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Ends a child from `start` and reaps it.
inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs argv (no shell) and waits; returns its exit status or -1. With
// `usage`, the child's own resource use (peak memory: ru_maxrss) lands there;
// with `quiet`, its standard output is discarded.
inline int run(const std::vector<std::string>& argv, rusage* usage = nullptr, bool quiet = false) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage own{};
  if (::wait4(pid, &status, 0, usage ? usage : &own) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One line per case: our median, the reference's median, how many times
// faster we are (above 1.0: faster than the reference) and the load average
// at the time of printing.
inline void report(const std::string& name, double ours, const std::string& reference, double theirs) {
  std::printf("%-44s ours %9.3f ms   %-22s %9.3f ms   ratio %.2fx   load %s\n", name.c_str(), ours * 1e3,
              reference.c_str(), theirs * 1e3, ours > 0 ? theirs / ours : 0.0, load_average().c_str());
  std::fflush(stdout);
}

}  // namespace korvan::bench
