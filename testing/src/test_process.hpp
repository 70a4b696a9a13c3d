#pragma once
// A real peer process started by a test fixture (registry, S3 server): its
// output goes to a log file, and it is stopped by its pid (SIGTERM, then
// SIGKILL after a grace period) when the fixture ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvan::testing {

class TestProcess {
 public:
  // Starts `argv` (searched on PATH) with `env` entries ("K=V") added to this
  // process's environment; standard output and error go to `log_path`.
  // Throws std::runtime_error when the program cannot be started.
  static std::unique_ptr<TestProcess> start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& env,
                                            const std::filesystem::path& log_path);
  ~TestProcess();
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool running();
  // Stops the process and reaps it; idempotent.
  void stop();
  // What the process has written so far.
  std::string log() const;

 private:
  TestProcess(pid_t pid, std::filesystem::path log) : pid_(pid), log_path_(std::move(log)) {}
  pid_t pid_;
  bool reaped_ = false;
  std::filesystem::path log_path_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// A process that holds an exclusive flock on `path` (a file or a directory,
// opened for reading) until it ends: the writer of a temporary entry, alive,
// or dead once killed with SIGKILL (nothing of it is left then). Returns once
// the lock is held. Needs flock(1).
std::unique_ptr<TestProcess> start_lock_holder(const std::filesystem::path& path,
                                               const std::filesystem::path& log_path);

// True when a TCP connection to 127.0.0.1:`port` succeeds.
bool port_accepts(int port);

}  // namespace korvan::testing
