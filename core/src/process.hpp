#pragma once
// Child processes: the one runner korvan uses for every outside program
// (runc, ip, wg, buildah, s3fs, sh for init.run, ...).
//
// Programs run from argv vectors, never through `sh -c` with spliced text.
// Each child gets a pidfd at spawn, so waiting and signalling never race with
// pid reuse, and by default its own process group, so a time-out or a
// cancellation ends everything it started, not only the first process.
//
// Two ways to run one to completion:
//   - `run_process_sync` on the calling thread (for code already on the
//     blocking pool, such as the OCI runtime's calls under its lock);
//   - `run_process`, a coroutine over Asio streams that never blocks a worker;
//     cancelling the awaiting coroutine kills the child's process group.
// `ChildProcess` is the handle for a long-running child (test fixtures,
// daemons): destroying it kills the group and reaps the child.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::core {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // for Kind::Fd: borrowed, duplicated into the child

  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct ProcessOptions {
  // argv[0] is looked up on PATH when it contains no '/'.
  std::vector<std::string> argv;
  // "NAME=value" entries added to the environment, replacing inherited ones of
  // the same name.
  std::vector<std::string> env;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  // Working directory of the child; empty keeps ours.
  std::filesystem::path cwd;
  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();
  // A fourth descriptor of the child, number 3: a channel beside the
  // standard streams (a verdict its output cannot forge). Only Null (none)
  // and Fd (borrowed, duplicated into the child) are allowed.
  Stdio fd3 = Stdio::null();
  // Written to the child's standard input when `in` is a pipe, which is then
  // closed; a child that stops reading early is no error.
  std::string input;
  // Longest run; on expiry the child's process group is killed with SIGKILL.
  std::optional<std::chrono::nanoseconds> timeout;
  // Bytes kept per captured stream; the rest is read and dropped so that a
  // chatty child never blocks on a full pipe.
  std::size_t max_output = 16u << 20;
  // Put the child in a process group of its own (so that a kill reaches its
  // descendants). Off only for children that must share our group.
  bool new_process_group = true;
  // Put the child in a session of its own (and so a group of its own): a
  // hang-up of our terminal never reaches it. For children meant to outlive
  // this process.
  bool new_session = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit status when the child exited
  int signal = 0;  // terminating signal, 0 when the child exited

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // The shell's convention: the exit status, or 128 plus the signal number.
  int shell_code() const { return signal ? 128 + signal : code; }
  // "exit status 3" or "signal 9 (Killed)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool out_truncated = false;
  bool err_truncated = false;

  bool success() const { return !timed_out && status.success(); }
  // One line for error messages: how it ended, then the last line of standard
  // error when there is one.
  std::string describe() const;
};

// A started child. Move-only; the destructor kills the process group (or the
// child alone) with SIGKILL and reaps it unless it was already waited for.
//
// The child gets standard input, output and error and nothing else: every
// other descriptor of ours is closed in it before the program starts, so no
// child ever holds a socket, pipe or file of this process.
class ChildProcess {
 public:
  // Starts argv. Pipes requested in `opts` are available through take_*_fd();
  // `opts.input` and `opts.timeout` are ignored here (they belong to the
  // run_process functions).
  static Result<ChildProcess> spawn(const ProcessOptions& opts);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool own_group() const { return own_group_; }

  // The parent ends of requested pipes; each can be taken once.
  UniqueFd take_stdin_fd() { return std::move(in_); }
  UniqueFd take_stdout_fd() { return std::move(out_); }
  UniqueFd take_stderr_fd() { return std::move(err_); }

  // Blocks until the child ends and reaps it. Idempotent.
  Result<ExitStatus> wait();
  // The status when the child has ended (reaping it), nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits without blocking a worker thread (Asio on the pidfd), then reaps.
  Task<Result<ExitStatus>> async_wait();
  // Sends `sig` to the child's process group when it has its own, else to the
  // child. A child already reaped is no error.
  Status kill(int sig);

  bool reaped() const { return status_.has_value(); }

  // Lets the child go: this handle forgets it without killing it, and the
  // child keeps running after we end (it stays our zombie until then if it
  // ends first). Returns its pid, or -1 when there was none.
  pid_t release();

 private:
  ChildProcess() = default;
  void destroy() noexcept;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_;
};

// Runs `opts` to completion on the calling thread. Fails only when the child
// cannot be started; a non-zero exit, a signal or a time-out are reported in
// the output.
Result<ProcessOutput> run_process_sync(const ProcessOptions& opts);

// The same without blocking: pipes and the pidfd are Asio descriptors on the
// caller's executor. Cancelling the awaiting coroutine kills the child's
// process group and reaps it before the cancellation completes.
Task<Result<ProcessOutput>> run_process(ProcessOptions opts);

// Marks this process a child subreaper: orphaned descendants (the init process
// of a container left behind by `runc create`, for example) are reparented to
// us, so that we can read their real exit status.
Status become_child_subreaper();

// Reaps `pid` when it is a child of ours that has ended; nothing while it
// still runs. Fails (ECHILD) when `pid` is not our child.
Result<std::optional<ExitStatus>> reap_child(pid_t pid);

}  // namespace korvan::core
