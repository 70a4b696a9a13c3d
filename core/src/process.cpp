#include "core/src/process.hpp"
#include "core/src/clock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/src/own_strand.hpp"

extern char** environ;

namespace korvan::core {

namespace asio = boost::asio;
namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// After the child has exited, its pipes are read until they reach end of file
// or this long has passed: a daemonised grandchild may hold them open forever.
constexpr std::chrono::milliseconds kExitGrace{250};

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole agent. The runner ignores it process-wide once (children get the
// default disposition back at spawn) and treats EPIPE as "stopped reading".
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// Bounded capture of one output stream.
struct Capture {
  std::string data;
  std::size_t max = 0;
  bool truncated = false;
  void append(const char* p, std::size_t n) {
    std::size_t room = data.size() < max ? max - data.size() : 0;
    if (n > room) truncated = true;
    data.append(p, std::min(n, room));
  }
};

std::string program_name(const ProcessOptions& opts) {
  return opts.argv.empty() ? std::string("<empty command>") : opts.argv.front();
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = ::strsignal(signal);
  return "signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

std::string ProcessOutput::describe() const {
  std::string text = timed_out ? "timed out and was killed" : status.describe();
  std::string_view err_view = err;
  while (!err_view.empty() && (err_view.back() == '\n' || err_view.back() == '\r' ||
                               err_view.back() == ' '))
    err_view.remove_suffix(1);
  if (!err_view.empty()) {
    auto nl = err_view.rfind('\n');
    text += ": ";
    text += err_view.substr(nl == std::string_view::npos ? 0 : nl + 1);
  }
  return text;
}

// ---------------------------------------------------------------------------

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& opts) {
  if (opts.argv.empty()) return Error::make("Failed to start a process: empty command");
  ignore_sigpipe_once();

  // Parent and child ends of the requested pipes, all close-on-exec; the
  // child's ends are dup2'ed onto 0/1/2, which clears the flag there.
  UniqueFd parent_end[3], child_end[3];
  const Stdio* streams[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind != Stdio::Kind::Pipe) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return Error::from_errno(errno, "Failed to create a pipe for " + program_name(opts));
    // fds[0] reads, fds[1] writes: the child reads stdin and writes the others.
    parent_end[i].reset(i == 0 ? fds[1] : fds[0]);
    child_end[i].reset(i == 0 ? fds[0] : fds[1]);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Pipe:
        posix_spawn_file_actions_adddup2(&fa, child_end[i].get(), i);
        break;
      case Stdio::Kind::Fd:
        if (streams[i]->fd < 0)
          return Error::make("Failed to start " + program_name(opts) + ": invalid descriptor");
        posix_spawn_file_actions_adddup2(&fa, streams[i]->fd, i);
        break;
    }
  }
  // Held until the spawn is done: a borrowed descriptor numbered 3 is moved
  // out of the way first, since dup2 onto itself would keep close-on-exec.
  UniqueFd fd3_copy;
  if (opts.fd3.kind == Stdio::Kind::Fd) {
    if (opts.fd3.fd < 0) return Error::make("Failed to start " + program_name(opts) + ": invalid descriptor");
    int src = opts.fd3.fd;
    if (src == 3) {
      fd3_copy.reset(::fcntl(src, F_DUPFD_CLOEXEC, 4));
      if (!fd3_copy.valid()) return Error::from_errno(errno, "Failed to start " + program_name(opts));
      src = fd3_copy.get();
    }
    posix_spawn_file_actions_adddup2(&fa, src, 3);
  } else if (opts.fd3.kind != Stdio::Kind::Null) {
    return Error::make("Failed to start " + program_name(opts) + ": descriptor 3 must be a given descriptor");
  }
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // Whatever a library opened without close-on-exec (a listening socket, a
  // database file) stays ours: the child keeps only 0, 1 and 2 (and 3 when
  // asked for). This runs after the dup2 actions above, which put the
  // requested ends in place.
  posix_spawn_file_actions_addclosefrom_np(&fa, opts.fd3.kind == Stdio::Kind::Fd ? 4 : 3);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // Worker threads may block signals and we ignore SIGPIPE; the child starts
  // with an empty mask and default dispositions for what we changed.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env_store;
  if (!opts.clear_env)
    for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  for (const auto& entry : opts.env) {
    auto eq = entry.find('=');
    std::string_view name(entry.data(), eq == std::string::npos ? entry.size() : eq);
    std::erase_if(env_store, [&](const std::string& x) {
      return x.size() > name.size() && x.compare(0, name.size(), name) == 0 && x[name.size()] == '=';
    });
    env_store.push_back(entry);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  if (rc != 0) return Error::from_errno(rc, "Failed to start " + program_name(opts));

  ChildProcess child;
  child.pid_ = pid;
  child.own_group_ = opts.new_process_group || opts.new_session;
  int pidfd = sys_pidfd_open(pid);
  if (pidfd < 0) {
    int err = errno;
    // Without a pidfd we cannot wait safely; end the child now.
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    child.pid_ = -1;
    return Error::from_errno(err, "Failed to open a pidfd for " + program_name(opts));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  child.pidfd_.reset(pidfd);
  child.in_ = std::move(parent_end[0]);
  child.out_ = std::move(parent_end[1]);
  child.err_ = std::move(parent_end[2]);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      own_group_(o.own_group_),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    destroy();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    own_group_ = o.own_group_;
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { destroy(); }

pid_t ChildProcess::release() {
  const pid_t pid = pid_;
  pid_ = -1;
  pidfd_.reset();
  in_.reset();
  out_.reset();
  err_.reset();
  return pid;
}

void ChildProcess::destroy() noexcept {
  if (pid_ > 0 && !status_) {
    (void)kill(SIGKILL);
    (void)wait();
  }
  pid_ = -1;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return Error::make("Failed to wait for a process: no process");
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // An Asio watcher on a dup of the pidfd made it non-blocking (the flag
      // is shared); wait for readiness instead.
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    return Error::from_errno(errno, "Failed to wait for process " + std::to_string(pid_));
  }
  status_ = from_siginfo(info);
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) return Error::make("Failed to wait for a process: no process");
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::optional<ExitStatus>();  // non-blocking pidfd, still running
    return Error::from_errno(errno, "Failed to wait for process " + std::to_string(pid_));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  status_ = from_siginfo(info);
  return std::optional<ExitStatus>(*status_);
}

Task<Result<ExitStatus>> ChildProcess::async_wait() {
  if (status_) co_return *status_;
  auto ex = co_await asio::this_coro::executor;
  int fd = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return Error::from_errno(errno, "Failed to wait for process " + std::to_string(pid_));
  asio::posix::stream_descriptor sd(ex, fd);
  auto [ec] = co_await sd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
  if (ec) co_return Error::make(ec.message(), ec).with_context("Failed to wait for process " + std::to_string(pid_));
  co_return wait();
}

Status ChildProcess::kill(int sig) {
  if (status_ || pid_ <= 0) return ok();
  // The leader first through its pidfd (it may have left our group, as a
  // container's init does), then the whole group. The group id cannot have
  // been reused: its leader is not reaped yet.
  if (sys_pidfd_send_signal(pidfd_.get(), sig) != 0 && errno != ESRCH)
    return Error::from_errno(errno, "Failed to signal process " + std::to_string(pid_));
  if (own_group_ && ::kill(-pid_, sig) != 0 && errno != ESRCH)
    return Error::from_errno(errno, "Failed to signal process group " + std::to_string(pid_));
  return ok();
}

// ---------------------------------------------------------------------------

Result<ProcessOutput> run_process_sync(const ProcessOptions& opts) {
  auto child = KORVAN_TRY(ChildProcess::spawn(opts));
  UniqueFd in = child.take_stdin_fd();
  UniqueFd out = child.take_stdout_fd();
  UniqueFd err = child.take_stderr_fd();
  if (in.valid() && opts.input.empty()) in.reset();
  for (UniqueFd* fd : {&in, &out, &err})
    if (fd->valid()) set_nonblocking(fd->get());

  using Clock = std::chrono::steady_clock;
  Capture cap[2] = {{{}, opts.max_output, false}, {{}, opts.max_output, false}};
  UniqueFd* readers[2] = {&out, &err};
  std::size_t written = 0;
  bool exited = false, timed_out = false;
  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = deadline_after(Clock::now(), *opts.timeout);
  Clock::time_point quiet_until{};
  std::array<char, 65536> buf;

  for (;;) {
    if (exited && !out.valid() && !err.valid()) break;
    std::array<pollfd, 4> fds{};
    int n = 0, idx_out = -1, idx_err = -1, idx_in = -1, idx_pid = -1;
    if (out.valid()) { idx_out = n; fds[n++] = {out.get(), POLLIN, 0}; }
    if (err.valid()) { idx_err = n; fds[n++] = {err.get(), POLLIN, 0}; }
    if (in.valid()) { idx_in = n; fds[n++] = {in.get(), POLLOUT, 0}; }
    if (!exited) { idx_pid = n; fds[n++] = {child.pidfd(), POLLIN, 0}; }

    auto now = Clock::now();
    std::optional<Clock::time_point> wake;
    if (deadline && !timed_out) wake = *deadline;
    if (exited) wake = wake ? std::min(*wake, quiet_until) : quiet_until;
    int wait_ms = -1;
    if (wake) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int rc = ::poll(fds.data(), n, wait_ms);
    if (rc < 0 && errno != EINTR) return Error::from_errno(errno, "Failed to poll " + program_name(opts));
    now = Clock::now();

    if (rc > 0) {
      if (idx_pid >= 0 && fds[idx_pid].revents) {
        KORVAN_TRY(child.wait());
        exited = true;
        in.reset();
        quiet_until = now + kExitGrace;
      }
      int idx[2] = {idx_out, idx_err};
      for (int s = 0; s < 2; ++s) {
        if (idx[s] < 0 || !fds[idx[s]].revents) continue;
        for (;;) {
          ssize_t got = ::read(readers[s]->get(), buf.data(), buf.size());
          if (got > 0) {
            cap[s].append(buf.data(), static_cast<std::size_t>(got));
            if (exited) quiet_until = now + kExitGrace;
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && errno == EAGAIN) break;
          readers[s]->reset();  // end of file or a read error
          break;
        }
      }
      if (idx_in >= 0 && in.valid() && fds[idx_in].revents) {
        ssize_t put = ::write(in.get(), opts.input.data() + written, opts.input.size() - written);
        if (put > 0) written += static_cast<std::size_t>(put);
        if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == opts.input.size()) in.reset();
      }
    }
    if (deadline && !timed_out && !exited && now >= *deadline) {
      timed_out = true;
      KORVAN_TRY(child.kill(SIGKILL));
    }
    if (exited && now >= quiet_until) break;
  }

  ProcessOutput result;
  result.status = KORVAN_TRY(child.wait());
  result.timed_out = timed_out;
  result.out = std::move(cap[0].data);
  result.err = std::move(cap[1].data);
  result.out_truncated = cap[0].truncated;
  result.err_truncated = cap[1].truncated;
  return result;
}

// ---------------------------------------------------------------------------

namespace {

using asio::posix::stream_descriptor;

Task<void> read_all(stream_descriptor* sd, Capture* cap) {
  if (!sd) co_return;
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await sd->async_read_some(asio::buffer(buf), use_nothrow);
    if (n > 0) cap->append(buf.data(), n);
    if (ec) co_return;
  }
}

// Reads what is already in a pipe, without waiting; stops at its end, when
// nothing more is there, or after a bounded amount (a descendant that kept
// the pipe may still be writing).
void drain_ready(int fd, Capture* cap) {
  set_nonblocking(fd);
  std::array<char, 16384> buf;
  for (int rounds = 0; rounds < 1024; ++rounds) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    cap->append(buf.data(), static_cast<std::size_t>(n));
  }
}

Task<void> write_all(stream_descriptor* sd, const std::string* data) {
  if (!sd) co_return;
  auto [ec, n] = co_await asio::async_write(*sd, asio::buffer(*data), use_nothrow);
  (void)ec;
  (void)n;
  sd->close();
}

Task<void> streams_done(stream_descriptor* out, Capture* co, stream_descriptor* err, Capture* ce,
                        stream_descriptor* in, const std::string* input) {
  using namespace asio::experimental::awaitable_operators;
  co_await (read_all(out, co) && read_all(err, ce) && write_all(in, input));
}

Task<void> exited_then_grace(stream_descriptor* pidd) {
  // Only the child's end counts: a wake of the watch (or a failure of it)
  // while the child still runs would end the collection early, and with it
  // the race against the time limit, leaving the run to wait for the child
  // unbounded. The pidfd itself says whether the child has ended.
  for (;;) {
    auto [ec] = co_await pidd->async_wait(stream_descriptor::wait_read, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    pollfd p{pidd->native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;
    if (ec) {
      asio::steady_timer pause(pidd->get_executor(), std::chrono::milliseconds(50));
      auto [paused] = co_await pause.async_wait(use_nothrow);
      if (paused == asio::error::operation_aborted) co_return;
    }
  }
  asio::steady_timer t(pidd->get_executor(), kExitGrace);
  auto [ec2] = co_await t.async_wait(use_nothrow);
  (void)ec2;
}

// Output is complete once every pipe reached end of file, or the child has
// exited and the grace period after its exit has passed.
Task<void> collect(stream_descriptor* out, Capture* co, stream_descriptor* err, Capture* ce,
                   stream_descriptor* in, const std::string* input, stream_descriptor* pidd) {
  using namespace asio::experimental::awaitable_operators;
  co_await (streams_done(out, co, err, ce, in, input) || exited_then_grace(pidd));
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  (void)ec;
}

Task<Result<ProcessOutput>> run_process_serial(ProcessOptions opts);

}  // namespace

// The pipes, the exit watch and the time limit race each other. On a pool of
// threads two of them can complete at once (a child's exit and the end of its
// output arrive together), and the race's cancellation must never run on two
// threads: the whole run goes on a strand of its own.
Task<Result<ProcessOutput>> run_process(ProcessOptions opts) {
  co_return co_await on_own_strand(run_process_serial(std::move(opts)));
}

namespace {

Task<Result<ProcessOutput>> run_process_serial(ProcessOptions opts) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(opts);
  if (!spawned) co_return std::move(spawned).error();
  ChildProcess child = std::move(*spawned);

  std::optional<stream_descriptor> in, out, err;
  if (auto fd = child.take_stdin_fd(); fd.valid()) {
    if (!opts.input.empty()) in.emplace(ex, fd.release());
  }
  if (auto fd = child.take_stdout_fd(); fd.valid()) out.emplace(ex, fd.release());
  if (auto fd = child.take_stderr_fd(); fd.valid()) err.emplace(ex, fd.release());
  int dupfd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) co_return Error::from_errno(errno, "Failed to watch " + program_name(opts));
  stream_descriptor pidd(ex, dupfd);

  Capture co{{}, opts.max_output, false}, ce{{}, opts.max_output, false};
  auto* pin = in ? &*in : nullptr;
  auto* pout = out ? &*out : nullptr;
  auto* perr = err ? &*err : nullptr;
  bool timed_out = false;
  // If this coroutine is cancelled at any await below, `child` is destroyed
  // on the way out, which kills the process group and reaps the child.
  if (opts.timeout) {
    auto which = co_await (collect(pout, &co, perr, &ce, pin, &opts.input, &pidd) ||
                           sleep_for(*opts.timeout));
    if (which.index() == 1) {
      timed_out = true;
      if (auto killed = child.kill(SIGKILL); !killed) co_return std::move(killed).error();
    }
  } else {
    co_await collect(pout, &co, perr, &ce, pin, &opts.input, &pidd);
  }

  // (g++ 12 cannot co_await inside a statement expression, hence no CO_TRY.)
  auto status = co_await child.async_wait();
  if (!status) co_return std::move(status).error();
  // However the collection ended (the grace after the exit ran out while a
  // reader had not been scheduled yet on a loaded machine, or the exit watch
  // woke early), everything the child wrote before it ended is in the pipes
  // now: take it without waiting. Seen as a "buildah from" whose container
  // name went missing under load.
  if (pout) drain_ready(pout->native_handle(), &co);
  if (perr) drain_ready(perr->native_handle(), &ce);
  ProcessOutput result;
  result.status = *status;
  result.timed_out = timed_out;
  result.out = std::move(co.data);
  result.err = std::move(ce.data);
  result.out_truncated = co.truncated;
  result.err_truncated = ce.truncated;
  co_return result;
}

}  // namespace

// ---------------------------------------------------------------------------

Status become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return Error::from_errno(errno, "Failed to become a child subreaper");
  return ok();
}

Result<std::optional<ExitStatus>> reap_child(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    if (rc == 0) break;
    if (errno == EINTR) continue;
    return Error::from_errno(errno, "Failed to reap process " + std::to_string(pid));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(from_siginfo(info));
}

}  // namespace korvan::core
