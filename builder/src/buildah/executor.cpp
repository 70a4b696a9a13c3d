#include "builder/src/buildah/executor.hpp"

#include <fcntl.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <optional>
#include <source_location>
#include <utility>

#include "builder/src/error.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/process_tree.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using core::Task;

namespace {

constexpr std::string_view kTarget = "korvan_builder::buildah::executor";

// A command's span, opened inside `parent` when there is one (entered just
// for the opening: the span keeps its parent from then on).
obs::Span command_span(const obs::Span* parent, std::string_view name, const BuildahCommand& cmd,
                       std::source_location where = std::source_location::current()) {
  std::optional<obs::Span::Entered> entered;
  if (parent) entered.emplace(parent->enter());
  return obs::Span(obs::Level::Info, kTarget, name, {{"cmd", cmd.debug_text()}, {"command", cmd.to_command_string()}},
                   where);
}
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// How long lines may still arrive after the child ended: a descendant that
// inherited a pipe must not hold the build forever.
constexpr std::chrono::seconds kDrainGrace{10};
// How long a buildah asked to stop may take before it is killed.
constexpr std::chrono::milliseconds kTermGrace{5000};

std::int32_t exit_code_of(const core::ExitStatus& s) { return s.exited() ? s.code : -1; }

// One output stream split into lines as it is read.
struct LineStream {
  bool is_stderr = false;
  std::string pending;   // bytes after the last line feed
  std::string collected; // every delivered line plus "\n"
  bool at_end = false;
  const LineHandler* on_line = nullptr;

  void deliver(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!core::is_valid_utf8(line)) {
      KORVAN_ERROR(kTarget, is_stderr ? "Error reading stderr: stream did not contain valid UTF-8"
                                      : "Error reading stdout: stream did not contain valid UTF-8");
      return;
    }
    if (*on_line) (*on_line)(line, is_stderr);
    collected += line;
    collected += '\n';
  }

  void feed(const char* data, std::size_t n) {
    pending.append(data, n);
    std::size_t start = 0;
    for (;;) {
      auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      deliver(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }

  void finish() {
    at_end = true;
    if (!pending.empty()) deliver(std::exchange(pending, {}));
  }
};

// Reads until the end of the stream. Cancellation leaves the stream as it is,
// so that a later pump() goes on where this one stopped.
Task<void> pump(stream_descriptor* sd, LineStream* ls) {
  if (!sd || ls->at_end) co_return;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await sd->async_read_some(asio::buffer(buf), use_nothrow);
    if (n > 0) ls->feed(buf.data(), n);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::eof) {
      ls->finish();
      co_return;
    }
    if (ec) {
      KORVAN_ERROR(kTarget, std::string(ls->is_stderr ? "Error reading stderr: " : "Error reading stdout: ") +
                                ec.message());
      ls->finish();
      co_return;
    }
  }
}

Task<void> exited(stream_descriptor* pidd) {
  auto [ec] = co_await pidd->async_wait(stream_descriptor::wait_read, use_nothrow);
  (void)ec;
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  (void)ec;
}

// Both pumps until both streams end, or the child exits first.
Task<void> pumps(stream_descriptor* out, LineStream* lo, stream_descriptor* err, LineStream* le) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(out, lo) && pump(err, le));
}

// The OCI runtime container a process runs in under buildah's OCI isolation
// ("buildah-buildah1234", the last part of its cgroup path), if any.
std::optional<std::string> oci_container_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(f, line);) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string last = line.substr(slash + 1);
    if (last.rfind("buildah-buildah", 0) == 0 &&
        last.find_first_not_of("0123456789", std::string_view("buildah-buildah").size()) == std::string::npos)
      return last;
  }
  return std::nullopt;
}

// Kills what still runs of a buildah command (the whole tree, also a RUN
// step's processes that left buildah's group) and names the OCI runtime
// containers its processes ran in.
std::set<std::string> kill_tree(pid_t buildah) {
  std::set<std::string> containers;
  core::kill_process_tree(buildah, [&containers](const std::vector<pid_t>& tree) {
    for (pid_t pid : tree)
      if (auto c = oci_container_of(pid)) containers.insert(*c);
  });
  return containers;
}

core::ProcessOptions runc_delete(const std::string& container) {
  core::ProcessOptions p;
  p.argv = {"runc", "delete", "--force", container};
  p.timeout = std::chrono::seconds(10);
  return p;
}

// Ends a buildah command and everything it started, waiting only
// asynchronously. buildah is asked first: on SIGTERM it ends its step and
// removes the run directory it made under $TMPDIR, which a kill would leave
// behind. Whatever still runs after a short grace is killed. A RUN step
// under OCI isolation runs in a runc container whose processes leave
// buildah's group, and whose state and cgroups outlive a killed buildah: the
// container is deleted too, once its processes are dead. Runs on the
// command's own strand; the awaiting coroutine must not be cancelled (its
// cancellation state reset) while this runs.
Task<void> stop_step(core::ChildProcess* child, stream_descriptor* pidd) {
  using namespace asio::experimental::awaitable_operators;
  const pid_t buildah = child->pid();
  // The step's containers are named while buildah still holds them: a
  // buildah that ends on SIGTERM before it has ended its step (as a slow
  // machine shows) leaves the container's processes outside its tree, where
  // the walk below no longer finds them.
  auto containers = co_await core::run_blocking([buildah] {
    std::set<std::string> found;
    for (pid_t pid : core::process_descendants(buildah))
      if (auto c = oci_container_of(pid)) found.insert(*c);
    return found;
  });
  if (::kill(buildah, SIGTERM) == 0) co_await (exited(pidd) || sleep_for(kTermGrace));
  // Walking /proc and stopping the tree round by round is quick, but it is
  // file system work: off the event loop.
  const auto remaining = co_await core::run_blocking([buildah] { return kill_tree(buildah); });
  containers.insert(remaining.begin(), remaining.end());
  for (const auto& c : containers) {
    if (!std::filesystem::exists("/run/runc/" + c)) continue;
    (void)co_await core::run_process(runc_delete(c));
  }
  (void)co_await child->async_wait();
}

// The same without waiting, for a command whose coroutine is destroyed
// without unwinding (its event loop torn down): nothing is left to await on.
void kill_step_now(pid_t buildah) {
  for (const auto& c : kill_tree(buildah))
    if (std::filesystem::exists("/run/runc/" + c)) (void)core::run_process_sync(runc_delete(c));
}

}  // namespace

std::string trim_text(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

core::ProcessOptions BuildahExecutor::build_command(const BuildahCommand& cmd) const {
  core::ProcessOptions p;
  p.argv.push_back(buildah_path_.string());
  if (storage_driver) {
    p.argv.push_back("--storage-driver");
    p.argv.push_back(*storage_driver);
  }
  if (root) {
    p.argv.push_back("--root");
    p.argv.push_back(root->string());
  }
  if (runroot) {
    p.argv.push_back("--runroot");
    p.argv.push_back(runroot->string());
  }
  p.argv.insert(p.argv.end(), cmd.args.begin(), cmd.args.end());
  for (const auto& [k, v] : cmd.env) p.env.push_back(k + "=" + v);
  // No buildah child (nor a RUN step under it) reads our terminal: a step
  // that reads standard input sees its end at once.
  p.in = core::Stdio::null();
  p.out = core::Stdio::pipe();
  p.err = core::Stdio::pipe();
  p.timeout = timeout;
  p.max_output = std::numeric_limits<std::size_t>::max();
  return p;
}

Task<core::Result<CommandOutput>> BuildahExecutor::execute(const BuildahCommand& cmd) const {
  obs::Span span = command_span(parent_span, "execute", cmd);
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kTarget, "Executing buildah command");
    KORVAN_TRACE(kTarget, "Full command: " + cmd.debug_text());
  }
  auto run = co_await core::run_process(build_command(cmd));
  auto entered = span.enter();
  if (!run) {
    KORVAN_ERROR(kTarget, "Failed to spawn buildah process: " + run.error().flat());
    co_return build_error::io(std::move(run).error());
  }
  CommandOutput out{core::lossy_utf8(run->out), core::lossy_utf8(run->err), exit_code_of(run->status)};
  if (out.exit_code != 0)
    KORVAN_DEBUG(kTarget, "Buildah command failed with exit code " + std::to_string(out.exit_code) + ": " +
                              trim_text(out.stderr_text));
  co_return out;
}

Task<core::Result<CommandOutput>> BuildahExecutor::execute_checked(const BuildahCommand& cmd) const {
  auto out = co_await execute(cmd);
  if (!out) co_return std::move(out).error();
  if (out->exit_code != 0)
    co_return build_error::buildah_execution(cmd.to_command_string(), out->exit_code, out->stderr_text);
  co_return std::move(*out);
}

Task<core::Result<CommandOutput>> BuildahExecutor::execute_streaming(const BuildahCommand& cmd,
                                                                     LineHandler on_line) const {
  // The output pumps, the exit watch and the time limit race each other. On
  // a pool of threads two of them can complete at once (the child's exit
  // and the end of its output arrive together), and the race's cancellation
  // must not run on two threads; the line handler must also see one line at
  // a time. A strand of its own serialises all of that.
  co_return co_await core::on_own_strand(execute_streaming_serial(cmd, std::move(on_line)));
}

Task<core::Result<CommandOutput>> BuildahExecutor::execute_streaming_serial(const BuildahCommand& cmd,
                                                                            LineHandler on_line) const {
  using namespace asio::experimental::awaitable_operators;
  obs::Span span = command_span(parent_span, "execute_streaming", cmd);
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kTarget, "Executing buildah command with streaming output");
  }
  auto ex = co_await asio::this_coro::executor;
  auto opts = build_command(cmd);
  auto spawned = core::ChildProcess::spawn(opts);
  if (!spawned) {
    auto entered = span.enter();
    KORVAN_ERROR(kTarget, "Failed to spawn buildah process: " + spawned.error().flat());
    co_return build_error::io(std::move(spawned).error());
  }
  // A cancellation (the build aborted) is caught below and the command
  // stopped with asynchronous waits before it goes on. Should the coroutine
  // be destroyed without unwinding, `tree` still kills every process the
  // command started, also a RUN step's processes in a session of their own
  // (buildah's OCI isolation starts them so), and destroying `child` kills
  // the process group and reaps it.
  core::ChildProcess child = std::move(*spawned);
  struct TreeKill {
    core::ChildProcess* child;
    ~TreeKill() {
      if (!child->reaped()) kill_step_now(child->pid());
    }
  } tree{&child};
  stream_descriptor out(ex, child.take_stdout_fd().release());
  stream_descriptor err(ex, child.take_stderr_fd().release());
  int dupfd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) co_return build_error::io(core::Error::from_errno(errno, "Failed to watch buildah"));
  stream_descriptor pidd(ex, dupfd);

  LineStream lo{false, {}, {}, false, &on_line};
  LineStream le{true, {}, {}, false, &on_line};

  std::exception_ptr cancelled;
  std::optional<core::Result<core::ExitStatus>> status;
  try {
    bool timed_out = false;
    if (opts.timeout) {
      auto which = co_await ((pumps(&out, &lo, &err, &le) && exited(&pidd)) || sleep_for(*opts.timeout));
      timed_out = which.index() == 1;
    } else {
      co_await (pumps(&out, &lo, &err, &le) || exited(&pidd));
    }
    if (timed_out) co_await stop_step(&child, &pidd);
    // The child has ended (or both streams did); what is still unread comes
    // now, standard output first.
    co_await (pump(&out, &lo) || sleep_for(kDrainGrace));
    co_await (pump(&err, &le) || sleep_for(kDrainGrace));
    status.emplace(co_await child.async_wait());
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // Aborted while the command ran: it is stopped before the abort goes
    // on, with every wait asynchronous, so that no event loop blocks.
    co_await asio::this_coro::reset_cancellation_state();
    if (!child.reaped()) co_await stop_step(&child, &pidd);
    std::rethrow_exception(cancelled);
  }
  if (!*status) co_return build_error::io(std::move(*status).error());
  co_return CommandOutput{std::move(lo.collected), std::move(le.collected), exit_code_of(**status)};
}

Task<core::Result<std::string>> BuildahExecutor::commit_image(const std::string& container,
                                                              const std::string& image,
                                                              const std::optional<std::string>& format,
                                                              bool squash) const {
  auto out = co_await execute_checked(BuildahCommand::commit(container, image, format, squash));
  if (!out) co_return std::move(out).error();
  co_return trim_text(out->stdout_text);
}

}  // namespace korvan::builder
