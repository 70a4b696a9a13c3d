#pragma once
// The OCI runtime reached through its standard command line: `runc` (or
// `crun` where it works on the host) with `--root` set to korvan's state
// directory. This is the one place that builds those command lines.
//
// Every call runs the runtime binary once, synchronously, with a time limit:
// call from the blocking pool. Every argument list ends the options with "--"
// before the container id and any container-supplied words, so an id or a
// command word can never be read as an option. Errors carry the runtime's
// own message (read from its JSON log lines) as their text.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

// Container statuses as OCI runtimes report them.
enum class OciStatus { Creating, Created, Running, Stopped, Paused };
std::string_view to_string(OciStatus status);

struct OciState {
  OciStatus status = OciStatus::Stopped;
  // The container's init process as the runtime recorded it; absent when the
  // runtime reports none (0, as for a stopped container).
  std::optional<std::uint32_t> pid;
};

struct OciCliOptions {
  std::filesystem::path binary = "runc";
  // The runtime's state directory (`--root`).
  std::filesystem::path root;
  // Let the runtime manage cgroups through systemd (`--systemd-cgroup`).
  bool systemd_cgroup = false;
  // Longest run of one invocation; a runtime that hangs is killed.
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  // Longest run of a `state` query: the supervisor asks every replica's
  // state every few seconds, and an answer that long in coming says nothing.
  std::chrono::nanoseconds state_timeout = std::chrono::seconds(15);
};

class OciCli {
 public:
  explicit OciCli(OciCliOptions options) : options_(std::move(options)) {}
  const OciCliOptions& options() const { return options_; }

  // `create`: the container exists, its init process waits for `start`. The
  // runtime hands `stdout_fd` and `stderr_fd` on to the container's process
  // (standard input is /dev/null) and writes the init's pid to `pid_file`.
  // Its own log goes to `log_file`, since its standard error is the
  // container's.
  core::Status create(std::string_view id, const std::filesystem::path& bundle, int stdout_fd,
                      int stderr_fd, const std::filesystem::path& pid_file,
                      const std::filesystem::path& log_file) const;
  // `start`: runs the user process of a created container.
  core::Status start(std::string_view id) const;
  core::Result<OciState> state(std::string_view id) const;
  // `kill [--all] -- ID SIGNAL`; `signal` is a name such as "SIGTERM".
  core::Status kill(std::string_view id, std::string_view signal, bool all) const;
  // `delete [--force]`.
  core::Status remove(std::string_view id, bool force) const;
  // `exec --detach`: starts `args` inside the container with the given
  // standard output and error and returns its process id. Once the runtime
  // has exited the process is a child of the nearest subreaper (korvan).
  core::Result<pid_t> exec_detached(std::string_view id, const std::vector<std::string>& args,
                                    int stdout_fd, int stderr_fd, const std::filesystem::path& pid_file,
                                    const std::filesystem::path& log_file) const;

  // `--version`: the runtime's version text (its first line names it, as in
  // "runc version 1.1.5").
  core::Result<std::string> version() const;

  // The leading words of every command line (binary and global options).
  std::vector<std::string> global_args(const std::filesystem::path* log_file = nullptr) const;

 private:
  OciCliOptions options_;
};

// Finds the OCI runtime binary: `runc` on PATH, else `crun`.
core::Result<std::filesystem::path> find_oci_runtime();

// The error message an OCI runtime left in its JSON log lines (the last entry
// of level "error" or "fatal"), else the last non-empty line, else nothing.
std::optional<std::string> runtime_error_text(std::string_view log);

}  // namespace korvan::agent
