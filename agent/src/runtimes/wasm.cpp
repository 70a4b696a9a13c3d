#include "agent/src/runtimes/wasm.hpp"
#include "core/src/clock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "agent/src/bundle.hpp"
#include "agent/src/env.hpp"
#include "agent/src/runtimes/wasm_limits.hpp"
#include "agent/src/runtimes/wasm_sandbox.hpp"
#include "core/src/file_read.hpp"
#include "core/src/float_text.hpp"
#include "core/src/auth/resolver.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "core/src/task_handle.hpp"
#include "core/src/tree_walk.hpp"
#include "core/src/utf8.hpp"
#include "core/src/writable_dir.hpp"
#include "observability/src/log.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_artifact.hpp"
#include "spec/src/types.hpp"

// The runner script, embedded by agent/CMakeLists.txt.
extern "C" const char korvan_wasm_runner_script[];
extern "C" const char korvan_wasm_runner_script_end[];

#ifndef KORVAN_WASM_RUNNER_MODULES
#define KORVAN_WASM_RUNNER_MODULES ""
#endif

namespace korvan::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::Task;
using registry::WasiVersion;

namespace {

constexpr const char* kTarget = "korvan_agent::runtimes::wasm";

// Logs inside a span: entering is per thread and never held across a
// co_await, so each event enters on its own.
#define WASM_LOG(span, level, ...)         \
  do {                                     \
    auto korvan_entered_ = (span).enter(); \
    KORVAN_##level(kTarget, __VA_ARGS__);  \
  } while (0)

// The span of an operation on one instance; `extra` fields follow `id`.
obs::Span instance_span(std::string_view name, std::string_view otel, const ContainerId& id,
                        std::initializer_list<obs::Field> extra = {}, bool with_service = true) {
  obs::Span span(obs::Level::Info, kTarget, name, {{"id", id.debug_text()}});
  for (const auto& f : extra) span.record(f);
  span.record(obs::Field("otel.name", otel));
  span.record(obs::Field("container.id", id.name()));
  if (with_service) span.record(obs::Field("service.name", id.service));
  return span;
}

obs::Span policy_pull_span(const std::string& image, spec::PullPolicy policy) {
  const std::string policy_text(spec::variant_name(policy));
  return obs::Span(obs::Level::Info, kTarget, "pull_image_with_policy",
                   {{"image", image}, {"policy", policy_text}, {"otel.name", "wasm.pull"},
                    {"container.image.name", image}, {"pull_policy", policy_text}});
}
constexpr const char* kRuntimeId = "wasm-runtime";
constexpr const char* kNotFound = "WASM instance not found";
constexpr std::size_t kOutputLimit = 1u << 20;
constexpr auto kWaitPoll = std::chrono::milliseconds(100);
constexpr auto kStopPoll = std::chrono::milliseconds(10);
// What a guest that was killed by a stop reports: the shell's code for
// SIGKILL, as the other back-ends report a killed main process.
constexpr std::int32_t kKilledExitCode = 128 + 9;

std::string io_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errno_text(int err) { return io_text(std::error_code(err, std::generic_category())); }

// ---------------------------------------------------------------------------
// Instance records

struct WasmExecOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::int32_t exit_code = 0;
};

// A run's result: the guest's output and exit code, or why it failed.
using RunResult = std::variant<WasmExecOutput, std::string>;

// Where an execution task leaves its result; the task never touches the
// instance record, which may be replaced or removed while the run goes on.
struct RunSlot {
  std::mutex mutex;
  std::optional<RunResult> result;
};

struct RunHandle {
  core::TaskHandle task;
  std::shared_ptr<RunSlot> slot;

  bool is_finished() const { return task.is_finished(); }
};

struct StateCreated {};
struct StateRunning {
  std::chrono::steady_clock::time_point started_at;
};
struct StateExited {
  std::int32_t code = 0;
};
struct StateFailed {
  std::string reason;
};
using InstanceState = std::variant<StateCreated, StateRunning, StateExited, StateFailed>;

struct WasmInstance {
  ContainerId id;
  std::string image;
  std::shared_ptr<const std::string> wasm_bytes;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  std::vector<spec::StorageSpec> mounts;
  InstanceState state = StateCreated{};
  std::optional<RunHandle> task;
  WasiVersion wasi_version = WasiVersion::Unknown;
  // The service's resources, applied to every run.
  GuestLimits limits;
};

// Writes a finished run's result into its record (the outcome recording).
void record_result(WasmInstance& record, RunResult result) {
  if (auto* out = std::get_if<WasmExecOutput>(&result)) {
    record.stdout_bytes = std::move(out->stdout_bytes);
    record.stderr_bytes = std::move(out->stderr_bytes);
    record.state = StateExited{out->exit_code};
  } else {
    record.state = StateFailed{std::move(std::get<std::string>(result))};
  }
}

// The outcome of a run whose task has ended: its result, or, when the task
// ended without one (it was aborted), a join failure.
RunResult take_outcome(const RunHandle& handle) {
  std::lock_guard lock(handle.slot->mutex);
  if (handle.slot->result) return std::move(*handle.slot->result);
  return std::string("task join error: task was cancelled");
}

ContainerState reported_state(const InstanceState& s) {
  if (std::holds_alternative<StateCreated>(s)) return ContainerState::pending();
  if (std::holds_alternative<StateRunning>(s)) return ContainerState::running();
  if (auto* e = std::get_if<StateExited>(&s)) return ContainerState::exited(e->code);
  return ContainerState::failed(std::get<StateFailed>(s).reason);
}

bool is_running(const WasmInstance& r) { return std::holds_alternative<StateRunning>(r.state); }

// Lines of a text: split at line feeds, one carriage return dropped at each
// line's end, no empty last line after a final line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Files


// Writes `data` to a temporary file beside `path`, syncs it and renames it
// over `path`, so a reader sees the old file or the whole new one.
core::Status write_file_atomic(const fs::path& path, std::string_view data) {
  static std::atomic<std::uint64_t> seq{0};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return core::Error::make(errno_text(errno));
  core::UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(tmp.c_str());
      return core::Error::make(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(owned.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Error::make(errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::Error::make(errno_text(err));
  }
  return core::ok();
}

bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------
// Preopened directories

struct Preopen {
  std::string guest;
  fs::path host;
  bool readonly = false;
  std::string label;  // what a failure names
  bool is_volume = false;  // a named volume (korvan's own storage)
};

// A named volume's name is one path component of its own: never empty, "."
// or "..", and without '/' or NUL, so it cannot leave the volume directory.
bool is_safe_volume_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

// The preopens of a storage list, checked on the host: bind sources and
// named volumes must be directories; a named volume must be a directory of
// its own inside the volume directory (the guest's host follows symbolic
// links, so one leading out is refused). Unsupported kinds are skipped with
// a warning. On failure: the message of the run.
std::variant<std::vector<Preopen>, std::string> build_wasi_preopens(const std::vector<spec::StorageSpec>& mounts,
                                                                   const fs::path& volume_dir) {
  std::vector<Preopen> out;
  for (const auto& m : mounts) {
    if (auto* b = std::get_if<spec::StorageSpec::Bind>(&m.value)) {
      const std::string label = "failed to preopen bind mount '" + b->source + "' -> '" + b->target + "'";
      std::error_code ec;
      if (!fs::is_directory(b->source, ec))
        return label + ": " + (ec ? io_text(ec) : std::string("Not a directory (os error 20)"));
      out.push_back({b->target, b->source, b->readonly, label, false});
      KORVAN_DEBUG(kTarget, "configured bind mount for WASM",
                   {{"source", b->source}, {"target", b->target}, {"readonly", b->readonly}});
    } else if (auto* n = std::get_if<spec::StorageSpec::Named>(&m.value)) {
      const std::string label = "failed to preopen named volume '" + n->name + "' at '" + n->target + "'";
      if (!is_safe_volume_name(n->name)) return label + ": the volume name is not a single path component";
      const fs::path path = volume_dir / n->name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return label + ": " + errno_text(errno);
      if (S_ISLNK(st.st_mode)) return label + ": the volume is a symbolic link";
      if (!S_ISDIR(st.st_mode)) return label + ": Not a directory (os error 20)";
      std::error_code ec;
      const fs::path real = fs::canonical(path, ec);
      const fs::path real_dir = ec ? fs::path() : fs::canonical(volume_dir, ec);
      if (ec) return label + ": " + io_text(ec);
      if (!is_within(real, real_dir) || real == real_dir) return label + ": the volume leads out of the volume directory";
      out.push_back({n->target, real, n->readonly, label, true});
      KORVAN_DEBUG(kTarget, "configured named volume for WASM",
                   {{"name", n->name}, {"volume_path", path.string()}, {"target", n->target}, {"readonly", n->readonly}});
    } else if (auto* a = std::get_if<spec::StorageSpec::Anonymous>(&m.value)) {
      KORVAN_WARN(kTarget, "anonymous storage not supported for WASM, skipping", {{"target", a->target}});
    } else if (auto* t = std::get_if<spec::StorageSpec::Tmpfs>(&m.value)) {
      KORVAN_WARN(kTarget, "tmpfs storage not supported for WASM, skipping", {{"target", t->target}});
    } else if (auto* s = std::get_if<spec::StorageSpec::S3>(&m.value)) {
      KORVAN_WARN(kTarget, "S3 storage not supported for WASM, skipping", {{"bucket", s->bucket}, {"target", s->target}});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// One run of a guest in a child Node.js process

struct RunJob {
  std::string instance;
  std::shared_ptr<const std::string> wasm_bytes;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  std::vector<spec::StorageSpec> mounts;
  bool is_component = false;
  GuestLimits limits;
  // Settings of the runtime.
  std::uint64_t epoch_deadline = 0;
  bool enable_epochs = false;
  fs::path work_dir;
  fs::path volume_dir;
  fs::path node_modules;
  std::vector<std::string> node_flags;
  std::string bwrap;
  std::shared_ptr<const SandboxBase> sandbox;
  std::shared_ptr<const GuestCgroupSupport> cgroups;
};

// Removes a transpile job's scratch directory when it is over, also when
// the run's task is cancelled (the child is killed and reaped first: it is
// destroyed before this guard, which was made before it).
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    if (!path.empty()) (void)core::remove_tree_at(path);
  }
};

std::string next_run_dir_name(const std::string& instance) {
  static std::atomic<std::uint64_t> seq{0};
  return instance + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
}

const fs::path kInside = kSandboxDir;

// What the runner reads on its standard input: one line of JSON (the job,
// with "files" naming the files that follow and their sizes), then those
// files' bytes one after another. Nothing of the runner's (the module, a
// transpiled component, the job with the guest's environment) is ever a
// file the guest could reach.
using RunnerFile = std::pair<std::string, std::string_view>;

std::string runner_input(nlohmann::json job, const std::vector<RunnerFile>& files) {
  nlohmann::json listed = nlohmann::json::array();
  std::size_t total = 0;
  for (const auto& [name, data] : files) {
    listed.push_back({{"name", name}, {"size", data.size()}});
    total += data.size();
  }
  job["files"] = std::move(listed);
  std::string out = job.dump();
  out += '\n';
  out.reserve(out.size() + total);
  for (const auto& [name, data] : files) out.append(data);
  return out;
}

// The runner's verdict channel: a pipe whose write end is the runner's
// descriptor 3. The guest's own streams are the runner's standard output
// and error, so a verdict there could be forged; this one cannot, as the
// guest has no way to name the runner's descriptors (the sandbox has no
// /proc).
struct VerdictPipe {
  core::UniqueFd read_end;
  core::UniqueFd write_end;

  static core::Result<VerdictPipe> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::Error::from_errno(errno, "failed to create a pipe");
    VerdictPipe pipe{core::UniqueFd(fds[0]), core::UniqueFd(fds[1])};
    // Our end never blocks (a sandbox process may outlive the runner and
    // keep the write end open); the runner's end is an ordinary one.
    if (::fcntl(pipe.read_end.get(), F_SETFL, O_NONBLOCK) != 0)
      return core::Error::from_errno(errno, "failed to create a pipe");
    return pipe;
  }

  // What was written, once the runner is gone (at most `limit` bytes; the
  // pipe holds 64 KiB, more than any verdict).
  std::string take(std::size_t limit) {
    write_end.reset();
    std::string out;
    char buf[4096];
    while (out.size() < limit) {
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(n), limit - out.size())));
    }
    return out;
  }
};

// The guest's preopens mapped into the sandbox, and their description for
// the runner. Returns the failure message of the run instead when one
// cannot be made.
struct GuestMounts {
  std::vector<SandboxMount> mounts;
  nlohmann::json preopens = nlohmann::json::array();
};

// Files of a volume the hand-over left to their owner, each named once (the
// hand-over happens once per volume); a volume full of them is summed up
// after the first few.
void warn_files_left(const std::string& volume, const std::vector<std::string>& left) {
  constexpr std::size_t kNamed = 20;
  for (std::size_t i = 0; i < left.size() && i < kNamed; ++i)
    KORVAN_WARN(kTarget, "file with more than one link left to its owner, not given to the guests' user",
                {{"volume", volume}, {"path", left[i]}});
  if (left.size() > kNamed)
    KORVAN_WARN(kTarget, "more files with more than one link left to their owner",
                {{"volume", volume}, {"count", left.size() - kNamed}});
}

std::variant<GuestMounts, std::string> guest_mounts(const RunJob& job) {
  auto preopens = build_wasi_preopens(job.mounts, job.volume_dir);
  if (auto* msg = std::get_if<std::string>(&preopens)) return *msg;
  GuestMounts out;
  for (const auto& p : std::get<std::vector<Preopen>>(preopens)) {
    auto inside = sandbox_guest_path(p.guest, *job.sandbox);
    if (auto* why = std::get_if<std::string>(&inside)) return p.label + ": " + *why;
    const fs::path& at = std::get<fs::path>(inside);
    if (p.is_volume && !p.readonly && job.sandbox->user) {
      auto given = hand_over_to_sandbox_user(p.host, *job.sandbox->user);
      if (!given) return p.label + ": failed to give the volume to the guests' user: " + given.error().flat();
      warn_files_left(p.label, *given);
    }
    out.mounts.push_back({p.host, at, p.readonly});
    out.preopens.push_back({{"guest", core::lossy_utf8(p.guest)}, {"host", at.string()}, {"readonly", p.readonly}});
  }
  // A directory mounted inside another comes after it.
  std::stable_sort(out.mounts.begin(), out.mounts.end(),
                   [](const SandboxMount& a, const SandboxMount& b) { return a.inside < b.inside; });
  return out;
}

constexpr std::size_t kVerdictLimit = 64u << 10;

// Runs the runner once in a sandbox with `input` on its standard input and
// its verdict channel on descriptor 3, inside `cgroup` when there is one.
Task<core::Result<core::ProcessOutput>> run_sandboxed(const RunJob& job, SandboxSpec spec, std::string input,
                                                      int verdict_fd, const GuestCgroup* cgroup) {
  std::vector<std::string> command = {job.sandbox->node};
  command.insert(command.end(), job.node_flags.begin(), job.node_flags.end());
  // The runner is the program text itself, never a file inside.
  command.insert(command.end(), {"--input-type=module", "-e", std::string(wasm_runner_script())});
  core::ProcessOptions opts;
  opts.argv = sandbox_argv(job.bwrap, *job.sandbox, spec, command);
  if (cgroup && !cgroup->procs_files().empty()) opts.argv = join_cgroups_argv(cgroup->procs_files(), opts.argv);
  // Nothing of the agent's environment reaches the sandbox.
  opts.clear_env = true;
  opts.env = {"PATH=/usr/bin:/bin"};
  opts.in = core::Stdio::pipe();
  opts.input = std::move(input);
  opts.fd3 = core::Stdio::from_fd(verdict_fd);
  opts.max_output = kOutputLimit;
  co_return co_await core::run_process(std::move(opts));
}

nlohmann::json parse_verdict(const std::string& text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nlohmann::json();
  return v;
}

RunResult verdict_of(const std::string& text, const core::ProcessOutput& output, const RunJob& job,
                     const GuestCgroup* cgroup) {
  if (text.empty()) {
    // The kernel's kill reaches the sandbox inside the runner's shell, which
    // then exits with 128 + SIGKILL.
    if (cgroup && output.status.shell_code() == 128 + SIGKILL && cgroup->memory_limit_hit())
      return "the guest reached its memory limit of " + std::to_string(*job.limits.memory_bytes) +
             " bytes and was stopped";
    return "guest runner ended without a result: " + output.describe();
  }
  nlohmann::json v = parse_verdict(text);
  if (v.is_null()) return "guest runner wrote an unreadable result";
  if (auto it = v.find("exit_code"); it != v.end() && it->is_number_integer())
    return WasmExecOutput{output.out, output.err, it->get<std::int32_t>()};
  if (auto it = v.find("exec_error"); it != v.end() && it->is_string())
    return "execution error: " + it->get<std::string>() + " (stdout: " + std::to_string(output.out.size()) +
           " bytes, stderr: " + std::to_string(output.err.size()) + " bytes)";
  if (auto it = v.find("error"); it != v.end() && it->is_string()) return it->get<std::string>();
  return "guest runner wrote an unreadable result";
}

// Transpiles a component once per digest into `component_dir`, in a
// sandbox of its own with one writable directory: the cache a later run
// reads is never writable by a guest. Returns the failure message, nothing
// on success.
Task<std::optional<std::string>> transpile_component(const RunJob& job, const fs::path& component_dir) {
  ScratchDir scratch;
  const fs::path run = job.work_dir / "runs" / next_run_dir_name(job.instance);
  scratch.path = run;
  auto prepared = co_await core::run_blocking([&]() -> std::optional<std::string> {
    std::error_code ec;
    fs::create_directory(run, ec);
    if (!ec) fs::permissions(run, fs::perms::owner_all, ec);
    if (ec) return "failed to prepare the component's transpile directory: " + io_text(ec);
    if (job.sandbox->user && ::chown(run.c_str(), job.sandbox->user->uid, job.sandbox->user->gid) != 0)
      return "failed to prepare the component's transpile directory: " + errno_text(errno);
    return std::nullopt;
  });
  if (prepared) co_return prepared;
  SandboxSpec spec;
  spec.mounts.push_back({run, kInside / "out", false});
  // Under a directory named node_modules, where node's package resolution
  // looks for the transpiler's own dependencies.
  spec.mounts.push_back({job.node_modules, kInside / "node_modules", true});
  const nlohmann::json description = {
      {"kind", "transpile"},
      {"modules", (kInside / "node_modules").string()},
      {"out", (kInside / "out" / "component").string()},
  };
  auto verdict = VerdictPipe::open();
  if (!verdict) co_return "failed to start the guest runner: " + verdict.error().flat();
  // Named before the await: g++ 12 cannot keep a braced list in a
  // coroutine frame.
  std::vector<RunnerFile> files;
  files.emplace_back("guest.wasm", *job.wasm_bytes);
  std::string input = runner_input(description, files);
  auto output = co_await run_sandboxed(job, std::move(spec), std::move(input), verdict->write_end.get(), nullptr);
  if (!output) co_return "failed to start the guest runner: " + output.error().flat();
  nlohmann::json v = parse_verdict(verdict->take(kVerdictLimit));
  if (v.is_null()) co_return "guest runner ended without a result: " + output->describe();
  if (auto it = v.find("error"); it != v.end() && it->is_string()) co_return it->get<std::string>();
  if (auto it = v.find("transpiled"); it == v.end() || !it->is_boolean() || !it->get<bool>())
    co_return std::string("guest runner wrote an unreadable result");
  co_return co_await core::run_blocking([&]() -> std::optional<std::string> {
    std::error_code ec;
    fs::create_directories(component_dir.parent_path(), ec);
    // When two runs race, the first rename wins and the other's copy goes.
    if (::rename((run / "component").c_str(), component_dir.c_str()) != 0 && !entry_exists(component_dir))
      return "failed to keep the transpiled component: " + errno_text(errno);
    return std::nullopt;
  });
}

// The files of a transpiled component (its bindings and core modules),
// read for the runner: regular files at the top of the directory.
core::Result<std::vector<std::pair<std::string, std::string>>> component_files(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    if (name == "package.json") continue;
    auto data = core::read_file(e.path());
    if (!data) return std::move(data).error();
    files.emplace_back(name, std::move(*data));
  }
  if (ec) return core::Error::make(io_text(ec));
  return files;
}

Task<RunResult> run_guest(RunJob job) {
  auto mounted = co_await core::run_blocking([&] { return guest_mounts(job); });
  if (auto* msg = std::get_if<std::string>(&mounted)) co_return *msg;
  GuestMounts& guest = std::get<GuestMounts>(mounted);

  SandboxSpec spec;
  spec.mounts = std::move(guest.mounts);
  nlohmann::json description = {
      {"kind", job.is_component ? "component" : "module"},
      {"args", nlohmann::json::array()},
      {"env", nlohmann::json::array()},
      {"preopens", std::move(guest.preopens)},
  };
  for (const auto& [k, v] : job.env) description["env"].push_back({core::lossy_utf8(k), core::lossy_utf8(v)});
  for (const auto& a : job.args) description["args"].push_back(core::lossy_utf8(a));
  std::vector<std::pair<std::string, std::string>> owned;
  std::vector<RunnerFile> files;
  if (job.is_component) {
    const std::string digest = core::sha256_hex(std::string_view(*job.wasm_bytes));
    const fs::path component_dir = job.work_dir / "components" / digest;
    if (!entry_exists(component_dir / "guest.js")) {
      if (auto failed = co_await transpile_component(job, component_dir)) co_return *failed;
    }
    auto read = co_await core::run_blocking([&] { return component_files(component_dir); });
    if (!read) co_return "failed to read the transpiled component: " + read.error().flat();
    owned = std::move(*read);
    for (const auto& [name, data] : owned) files.emplace_back(name, data);
    // The WASI preview 2 host, read-only: node loads parts of it (its I/O
    // worker) while the guest runs.
    spec.mounts.insert(spec.mounts.begin(), {job.node_modules, kInside / "node_modules", true});
    description["modules"] = (kInside / "node_modules").string();
    // The component's socket interfaces are given every address.
    spec.network = true;
  } else {
    files.emplace_back("guest.wasm", *job.wasm_bytes);
  }

  std::optional<GuestCgroup> cgroup;
  if (job.limits.any() && job.cgroups) {
    auto made = co_await core::run_blocking(
        [&] { return GuestCgroup::create(*job.cgroups, next_run_dir_name("wasm-" + job.instance), job.limits); });
    if (!made) co_return "failed to apply the guest's resource limits: " + made.error().flat();
    cgroup.emplace(std::move(*made));
  }
  auto verdict = VerdictPipe::open();
  if (!verdict) co_return "failed to start the guest runner: " + verdict.error().flat();
  std::string input = runner_input(std::move(description), files);
  auto output = co_await run_sandboxed(job, std::move(spec), std::move(input), verdict->write_end.get(),
                                       cgroup ? &*cgroup : nullptr);
  if (!output) co_return "failed to start the guest runner: " + output.error().flat();
  RunResult result = verdict_of(verdict->take(kVerdictLimit), *output, job, cgroup ? &*cgroup : nullptr);
  // The cgroups go once the sandbox's processes have (blocking: it may
  // wait for the kernel to let go of them).
  if (cgroup) co_await core::run_blocking([&] { cgroup.reset(); });
  co_return result;
}

Task<void> execute(RunJob job, std::shared_ptr<RunSlot> slot) {
  // A component runs inside a span of its own; a module has none.
  std::optional<obs::Span> span;
  if (job.is_component)
    span.emplace(obs::Level::Info, kTarget, "execute_component",
                 std::initializer_list<obs::Field>{{"epoch_deadline", job.epoch_deadline},
                                                   {"enable_epochs", job.enable_epochs},
                                                   {"component_size", job.wasm_bytes->size()},
                                                   {"args_count", job.args.size()},
                                                   {"mounts_count", job.mounts.size()}});
  RunResult result = co_await run_guest(std::move(job));
  std::lock_guard lock(slot->mutex);
  slot->result = std::move(result);
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---------------------------------------------------------------------------

class WasmRuntime final : public Runtime {
 public:
  WasmRuntime(WasmRuntimeConfig config, std::vector<std::string> node_flags, std::shared_ptr<const SandboxBase> sandbox,
              registry::BlobCacheSharedPtr cache, std::shared_ptr<const GuestCgroupSupport> cgroups)
      : auth_resolver_(registry::make_auth_resolver()),
        config_(std::move(config)),
        node_flags_(std::move(node_flags)),
        sandbox_(std::move(sandbox)),
        registry_(std::move(cache)),
        cgroups_(std::move(cgroups)) {}

  ~WasmRuntime() override {
    // Guests of a runtime nobody holds any more are ended with it.
    std::lock_guard lock(mutex_);
    for (auto& [name, record] : instances_)
      if (record.task) record.task->task.abort();
  }

  // Runtime
  Task<core::Status> pull_image(const std::string& image) override {
    obs::Span outer(obs::Level::Info, kTarget, "pull_image",
                    {{"image", image}, {"otel.name", "wasm.pull"}, {"container.image.name", image}});
    // The policy pull's span opens inside this one.
    obs::Span span = [&] {
      auto entered = outer.enter();
      return policy_pull_span(image, spec::PullPolicy::IfNotPresent);
    }();
    co_return co_await pull_with_policy_in(span, image, spec::PullPolicy::IfNotPresent);
  }

  Task<core::Status> pull_image_with_policy(const std::string& image, spec::PullPolicy policy) override {
    obs::Span span = policy_pull_span(image, policy);
    co_return co_await pull_with_policy_in(span, image, policy);
  }

  // The pull itself, inside `span` (which the caller keeps alive).
  Task<core::Status> pull_with_policy_in(obs::Span& span, const std::string& image, spec::PullPolicy policy) {
    if (policy == spec::PullPolicy::Never) {
      WASM_LOG(span, DEBUG, "pull policy is Never, skipping pull", {{"image", image}});
      co_return core::ok();
    }
    const fs::path path = wasm_cache_path(config_.cache_dir, image);
    if (policy == spec::PullPolicy::IfNotPresent && entry_exists(path)) {
      WASM_LOG(span, DEBUG, "WASM module already cached", {{"image", image}});
      co_return core::ok();
    }
    auto credentials = registry::RegistryCredentials::from(auth_resolver_.resolve_for_image(image));
    WASM_LOG(span, INFO, "pulling WASM artifact from registry", {{"image", image}});
    auto pulled = co_await registry_.pull_wasm(image, std::move(credentials));
    if (!pulled) co_return agent_error::pull_failed(image, "failed to pull WASM artifact: " + display(pulled.error()));
    std::string_view data(reinterpret_cast<const char*>(pulled->data.data()), pulled->data.size());
    auto written = co_await core::run_blocking([&] { return write_file_atomic(path, data); });
    if (!written) co_return agent_error::pull_failed(image, "failed to cache WASM binary: " + written.error().message());
    WASM_LOG(span, INFO, "WASM artifact pulled and cached",
                {{"image", image},
                 {"wasi_version", std::string(registry::wasi_version_text(pulled->info.wasi_version))},
                 {"size", pulled->data.size()}});
    co_return core::ok();
  }

  Task<core::Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override {
    obs::Span span = instance_span("create_container", "wasm.create", id);
    span.record(obs::Field("container.image.name", spec.image.name));
    const std::string name = id.name();
    const std::string image = spec.image.name;
    WASM_LOG(span, INFO, "creating WASM instance", {{"instance", name}, {"image", image}});
    const fs::path path = wasm_cache_path(config_.cache_dir, image);
    std::string bytes;
    WasiVersion version = WasiVersion::Unknown;
    if (entry_exists(path)) {
      auto read = co_await core::run_blocking([&] { return core::read_file(path); });
      if (!read) co_return agent_error::create_failed(name, "failed to read cached WASM: " + read.error().message());
      bytes = std::move(*read);
      version = registry::detect_wasi_version(
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      WASM_LOG(span, DEBUG, "detected WASI version from cached binary",
                   {{"instance", name}, {"wasi_version", std::string(registry::wasi_version_text(version))}});
    } else {
      auto credentials = registry::RegistryCredentials::from(auth_resolver_.resolve_for_image(image));
      auto pulled = co_await registry_.pull_wasm(image, std::move(credentials));
      if (!pulled) co_return agent_error::create_failed(name, "failed to pull WASM: " + display(pulled.error()));
      bytes.assign(reinterpret_cast<const char*>(pulled->data.data()), pulled->data.size());
      version = pulled->info.wasi_version;
      auto written = co_await core::run_blocking([&] { return write_file_atomic(path, bytes); });
      if (!written) co_return agent_error::create_failed(name, "failed to cache WASM: " + written.error().message());
    }

    WasmInstance record;
    record.id = id;
    record.image = image;
    record.wasm_bytes = std::make_shared<const std::string>(std::move(bytes));
    record.wasi_version = version;
    record.env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
    auto resolved = resolve_env_value(spec.env);
    if (resolved) {
      for (const auto& w : resolved->warnings) WASM_LOG(span, WARN, "env resolution warning: " + w);
      for (const auto& var : resolved->vars) {
        auto eq = var.find('=');
        if (eq != std::string::npos) record.env.emplace_back(var.substr(0, eq), var.substr(eq + 1));
      }
    } else {
      WASM_LOG(span, WARN, "failed to resolve env vars: " + resolved.error().message());
    }
    record.args.push_back(image);
    if (spec.command.entrypoint)
      record.args.insert(record.args.end(), spec.command.entrypoint->begin(), spec.command.entrypoint->end());
    if (spec.command.args) record.args.insert(record.args.end(), spec.command.args->begin(), spec.command.args->end());
    auto limits = limits_of(spec.resources);
    if (!limits) co_return agent_error::create_failed(name, limits.error().flat());
    record.limits = *limits;
    warn_unapplied_limits(span, id, spec.resources, record.limits);
    record.mounts = spec.storage;
    if (!record.mounts.empty())
      WASM_LOG(span, INFO, "WASM instance has filesystem mounts configured",
                  {{"instance", name}, {"mount_count", record.mounts.size()}});
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      // A replaced record's guest is ended: nothing could reach it any more.
      if (it != instances_.end() && it->second.task) it->second.task->task.abort();
      instances_.insert_or_assign(name, std::move(record));
    }
    WASM_LOG(span, INFO, "WASM instance created", {{"instance", name}});
    co_return core::ok();
  }

  Task<core::Status> start_container(const ContainerId& id) override {
    obs::Span span = instance_span("start_container", "wasm.start", id);
    const std::string name = id.name();
    WASM_LOG(span, INFO, "starting WASM instance", {{"instance", name}});
    RunJob job;
    WasiVersion version = WasiVersion::Unknown;
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
      WasmInstance& r = it->second;
      r.state = StateRunning{std::chrono::steady_clock::now()};
      job.wasm_bytes = r.wasm_bytes;
      job.env = r.env;
      job.args = r.args;
      job.mounts = r.mounts;
      job.limits = r.limits;
      version = r.wasi_version;
    }
    job.is_component = version == WasiVersion::Preview2 ||
                       (version == WasiVersion::Unknown &&
                        registry::detect_wasi_version(std::span(
                            reinterpret_cast<const std::uint8_t*>(job.wasm_bytes->data()), job.wasm_bytes->size())) ==
                            WasiVersion::Preview2);
    WASM_LOG(span, INFO, "starting WASM execution",
                {{"instance", name},
                 {"wasi_version", std::string(registry::wasi_version_text(version))},
                 {"is_component", job.is_component},
                 {"mount_count", job.mounts.size()}});
    job.instance = name;
    job.work_dir = config_.work_dir;
    job.volume_dir = config_.volume_dir;
    job.node_modules = config_.node_modules;
    job.node_flags = node_flags_;
    job.bwrap = config_.bwrap;
    job.sandbox = sandbox_;
    job.cgroups = cgroups_;
    job.epoch_deadline = config_.epoch_deadline;
    job.enable_epochs = config_.enable_epochs;
    auto slot = std::make_shared<RunSlot>();
    auto ex = co_await asio::this_coro::executor;
    RunHandle handle{core::spawn_abortable(ex, execute(std::move(job), slot), "WASM guest " + name), slot};
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      if (it == instances_.end()) {
        handle.task.abort();  // removed meanwhile: nobody could stop this run
      } else {
        // An earlier run of the same instance is ended, not left unobserved.
        if (it->second.task) it->second.task->task.abort();
        it->second.task = std::move(handle);
      }
    }
    WASM_LOG(span, INFO, "WASM instance started", {{"instance", name}});
    co_return core::ok();
  }

  Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override {
    obs::Span span = instance_span("stop_container", "wasm.stop", id, {{"timeout", core::debug_duration(timeout)}});
    const std::string name = id.name();
    WASM_LOG(span, INFO, "stopping WASM instance", {{"instance", name}, {"timeout", core::debug_duration(timeout)}});
    std::optional<RunHandle> handle;
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
      if (!is_running(it->second)) co_return core::ok();
      handle = std::move(it->second.task);
      it->second.task.reset();
    }
    if (!handle) {
      WASM_LOG(span, INFO, "WASM instance stopped", {{"instance", name}});
      co_return core::ok();
    }
    // A guest cannot notice a stop request, so there is nothing to wait for:
    // a run still going is killed at once (its process group), and the
    // timeout bounds only the wait for the task to wind down.
    const bool killed = !handle->is_finished();
    if (killed) handle->task.abort();
    const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), timeout);
    while (!handle->is_finished() && std::chrono::steady_clock::now() < deadline) co_await sleep_for(kStopPoll);
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      if (it != instances_.end()) {
        if (!handle->is_finished()) {
          it->second.state = StateFailed{"execution timed out"};
        } else {
          std::optional<RunResult> result;
          {
            std::lock_guard slot_lock(handle->slot->mutex);
            if (handle->slot->result) result = std::move(*handle->slot->result);
          }
          if (result) {
            record_result(it->second, std::move(*result));
          } else if (killed) {
            it->second.state = StateExited{kKilledExitCode};
          } else {
            record_result(it->second, take_outcome(*handle));
          }
        }
      }
    }
    WASM_LOG(span, INFO, "WASM instance stopped", {{"instance", name}});
    co_return core::ok();
  }

  Task<core::Status> remove_container(const ContainerId& id) override {
    obs::Span span = instance_span("remove_container", "wasm.remove", id);
    const std::string name = id.name();
    WASM_LOG(span, INFO, "removing WASM instance", {{"instance", name}});
    std::lock_guard lock(mutex_);
    auto it = instances_.find(name);
    if (it != instances_.end()) {
      if (it->second.task) it->second.task->task.abort();
      instances_.erase(it);
    }
    WASM_LOG(span, INFO, "WASM instance removed", {{"instance", name}});
    co_return core::ok();
  }

  Task<core::Result<ContainerState>> container_state(const ContainerId& id) override {
    obs::Span span = instance_span("container_state", "wasm.state", id, {}, false);
    const std::string name = id.name();
    std::lock_guard lock(mutex_);
    auto it = instances_.find(name);
    if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
    collect_if_finished(it->second);
    co_return reported_state(it->second.state);
  }

  Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override {
    const std::string name = id.name();
    std::string text;
    {
      std::lock_guard lock(mutex_);
      auto it = instances_.find(name);
      if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
      const WasmInstance& r = it->second;
      if (!r.stdout_bytes.empty()) text += "[stdout]\n" + core::lossy_utf8(r.stdout_bytes);
      if (!r.stderr_bytes.empty()) {
        if (!text.empty()) text += '\n';
        text += "[stderr]\n" + core::lossy_utf8(r.stderr_bytes);
      }
    }
    if (tail > 0) {
      auto lines = split_lines(text);
      if (lines.size() > tail) {
        std::string out;
        for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) {
          if (i > lines.size() - tail) out += '\n';
          out += lines[i];
        }
        co_return out;
      }
    }
    co_return text;
  }

  Task<core::Result<ExecOutput>> exec(const ContainerId& id, const std::vector<std::string>&) override {
    co_return agent_error::internal("exec not supported for WASM instance '" + id.name() +
                                    "': WASM modules are single-process and don't support exec");
  }

  Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override {
    const std::string name = id.name();
    std::lock_guard lock(mutex_);
    if (!instances_.contains(name)) co_return agent_error::not_found(name, kNotFound);
    ContainerStats stats;
    stats.memory_limit = std::numeric_limits<std::uint64_t>::max();
    stats.timestamp = std::chrono::steady_clock::now();
    co_return stats;
  }

  Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override {
    const std::string name = id.name();
    KORVAN_DEBUG(kTarget, "waiting for WASM instance to exit", {{"instance", name}});
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() - start > config_.max_wait.to_chrono())
        co_return agent_error::timeout(config_.max_wait.to_chrono());
      {
        std::lock_guard lock(mutex_);
        auto it = instances_.find(name);
        if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
        collect_if_finished(it->second);
        if (auto* e = std::get_if<StateExited>(&it->second.state)) co_return e->code;
        if (auto* f = std::get_if<StateFailed>(&it->second.state))
          co_return agent_error::internal("WASM execution failed: " + f->reason);
      }
      co_await sleep_for(kWaitPoll);
    }
  }

  Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override {
    const std::string name = id.name();
    std::lock_guard lock(mutex_);
    auto it = instances_.find(name);
    if (it == instances_.end()) co_return agent_error::not_found(name, kNotFound);
    std::vector<std::string> lines;
    for (auto& line : split_lines(core::lossy_utf8(it->second.stdout_bytes))) lines.push_back("[stdout] " + line);
    for (auto& line : split_lines(core::lossy_utf8(it->second.stderr_bytes))) lines.push_back("[stderr] " + line);
    co_return lines;
  }

  Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId&) override {
    // A guest has no process of its own to attach a network to.
    co_return std::optional<std::uint32_t>();
  }

  Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId&) override {
    co_return std::optional<IpAddr>(IpAddr(boost::asio::ip::address_v4::loopback()));
  }

  Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override {
    std::vector<ContainerId> ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [name, record] : instances_)
        if (record.id.deployment == deployment) ids.push_back(record.id);
    }
    sort_container_ids(ids);
    co_return ids;
  }

 private:
  // Collects the outcome of a run that has ended into its record, so a
  // guest's exit shows without anybody waiting for it. Called under mutex_.
  void collect_if_finished(WasmInstance& record) {
    if (!is_running(record) || !record.task || !record.task->is_finished()) return;
    RunHandle handle = std::move(*record.task);
    record.task.reset();
    RunResult result = take_outcome(handle);
    if (auto* out = std::get_if<WasmExecOutput>(&result)) {
      KORVAN_INFO(kTarget, "WASM instance exited",
                  {{"instance", record.id.name()},
                   {"exit_code", out->exit_code},
                   {"stdout_bytes", out->stdout_bytes.size()},
                   {"stderr_bytes", out->stderr_bytes.size()}});
      log_output(record.id.name(), "stdout", out->stdout_bytes);
      log_output(record.id.name(), "stderr", out->stderr_bytes);
    } else {
      KORVAN_WARN(kTarget, "WASM instance failed",
                  {{"instance", record.id.name()}, {"reason", std::get<std::string>(result)}});
    }
    record_result(record, std::move(result));
  }

  // The last lines of a collected run's output go to the debug log: what a
  // guest prints may hold its secrets.
  static void log_output(const std::string& instance, const char* stream, const std::string& bytes) {
    constexpr std::size_t kMaxLines = 100;
    if (bytes.empty()) return;
    auto lines = split_lines(core::lossy_utf8(bytes));
    const std::size_t from = lines.size() > kMaxLines ? lines.size() - kMaxLines : 0;
    for (std::size_t i = from; i < lines.size(); ++i)
      KORVAN_DEBUG(kTarget, "WASM guest output", {{"instance", instance}, {"stream", stream}, {"line", lines[i]}});
  }

  // The limits of `resources`; a memory size that does not read fails.
  static core::Result<GuestLimits> limits_of(const spec::ResourcesSpec& resources) {
    GuestLimits limits;
    if (resources.memory) {
      auto bytes = parse_memory_string(*resources.memory);
      if (!bytes) return std::move(bytes).error().with_context("invalid memory limit");
      limits.memory_bytes = *bytes;
    }
    limits.cpus = resources.cpu;
    return limits;
  }

  // A limit this host cannot apply is said once per service, never dropped
  // in silence.
  void warn_unapplied_limits(obs::Span& span, const ContainerId& id, const spec::ResourcesSpec& resources,
                             const GuestLimits& limits) {
    std::vector<std::string> missing;
    if (limits.memory_bytes && (!cgroups_ || !cgroups_->memory))
      missing.push_back("memory " + *resources.memory + " (" +
                        (cgroups_ ? cgroups_->memory_missing : std::string("no cgroups")) + ")");
    if (limits.cpus && (!cgroups_ || !cgroups_->cpu))
      missing.push_back("cpu " + core::format_float_shortest(*limits.cpus) + " (" +
                        (cgroups_ ? cgroups_->cpu_missing : std::string("no cgroups")) + ")");
    if (missing.empty()) return;
    {
      std::lock_guard lock(mutex_);
      if (!limits_warned_.insert(id.deployment + "/" + id.service).second) return;
    }
    std::string text;
    for (const auto& m : missing) text += (text.empty() ? "" : ", ") + m;
    WASM_LOG(span, WARN, "resource limits cannot be applied to WebAssembly guests on this host, running without them",
             {{"service", id.service}, {"limits", text}});
  }

  core::auth::AuthResolver auth_resolver_;
  WasmRuntimeConfig config_;
  std::vector<std::string> node_flags_;
  std::shared_ptr<const SandboxBase> sandbox_;
  registry::RegistryClient registry_;
  // Guards instances_; held only for lookups and updates, never across an
  // await, a pull, a file access or a run.
  std::mutex mutex_;
  std::unordered_map<std::string, WasmInstance> instances_;
  std::set<std::string> limits_warned_;  // deployment/service, under mutex_
  std::shared_ptr<const GuestCgroupSupport> cgroups_;
};

// The node major version from "v20.20.2".
std::optional<int> node_major(const std::string& version) {
  if (version.size() < 2 || version[0] != 'v') return std::nullopt;
  int major = 0;
  std::size_t i = 1;
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) major = major * 10 + (version[i] - '0');
  if (i == 1) return std::nullopt;
  return major;
}

// The program as a path: a bare name is looked up on this process's PATH
// (the runs start with a PATH of their own, and `unshare` would search that).
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;
}

}  // namespace

std::string_view wasm_runner_script() {
  return std::string_view(korvan_wasm_runner_script,
                          static_cast<std::size_t>(korvan_wasm_runner_script_end - korvan_wasm_runner_script));
}

fs::path wasm_cache_path(const fs::path& cache_dir, std::string_view image) {
  return cache_dir / (core::sha256_hex(image) + ".wasm");
}

WasmRuntimeConfig WasmRuntimeConfig::from_env() {
  WasmRuntimeConfig c;
  const char* v = std::getenv("KORVAN_VOLUME_DIR");
  if (v && core::is_valid_utf8(v)) c.volume_dir = v;
  return c;
}

WasmRuntimeConfig WasmRuntimeConfig::in_state_dir(const fs::path& state_dir) {
  WasmRuntimeConfig c = from_env();
  c.work_dir = state_dir / "wasm";
  c.cache_dir = state_dir / "cache" / "wasm";
  if (!std::getenv("KORVAN_VOLUME_DIR")) c.volume_dir = state_dir / "volumes";
  return c;
}

core::Task<core::Result<RuntimeSharedPtr>> make_wasm_runtime(WasmRuntimeConfig config) {
  auto fail = [](std::string reason) { return agent_error::create_failed(kRuntimeId, reason); };
  // 1. The module cache and the runner's directory, with the runner script.
  auto prepared = co_await core::run_blocking([&config]() -> std::optional<std::string> {
    if (config.read_only) {
      for (const fs::path& dir : {config.cache_dir, config.work_dir})
        if (auto refused = core::check_creatable_directory(dir); !refused) return refused.error().flat();
      return std::nullopt;
    }
    // Both private to this user: runs hold the guests' environments.
    if (auto made = core::ensure_private_dir(config.cache_dir); !made)
      return "failed to create cache directory: " + made.error().frames().back().message;
    if (auto made = core::ensure_private_dir(config.work_dir); !made)
      return "failed to create the guest runner's directory: " + made.error().frames().back().message;
    std::error_code ec;
    fs::create_directories(config.work_dir / "runs", ec);
    // Transpile jobs' scratch: private, only their sandbox sees into one.
    if (!ec) fs::permissions(config.work_dir / "runs", fs::perms::owner_all, ec);
    if (ec) return "failed to create the guest runner's directory: " + io_text(ec);
    return std::nullopt;
  });
  if (prepared) co_return fail(*prepared);

  // 2. The engine: the machine's Node.js, 18 or later (below 20 its WASI
  //    needs a flag).
  config.node = resolve_program(config.node);
  core::ProcessOptions probe;
  probe.argv = {config.node, "--version"};
  probe.timeout = std::chrono::seconds(30);
  auto version = co_await core::run_process(std::move(probe));
  if (!version) co_return fail("failed to create Node.js engine: " + version.error().flat());
  if (!version->success()) co_return fail("failed to create Node.js engine: " + version->describe());
  std::string text = version->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto major = node_major(text);
  if (!major || *major < 18)
    co_return fail("failed to create Node.js engine: version " + text + " is too old (18 or later is needed)");
  std::vector<std::string> node_argv = {config.node, "--no-warnings"};
  if (*major < 20) node_argv.push_back("--experimental-wasi-unstable-preview1");
  if (config.node_modules.empty()) config.node_modules = KORVAN_WASM_RUNNER_MODULES;

  // 2b. The guest sandbox: node's runtime files, then one sandbox started
  //     to see that it runs node as the user guests get.
  std::optional<SandboxUser> user;
  if (::geteuid() == 0) user = SandboxUser{config.sandbox_uid, config.sandbox_gid};
  auto base = co_await core::run_blocking([&config, user] { return discover_sandbox_base(config.node, user); });
  if (!base) co_return fail("failed to create the guest sandbox: " + base.error().flat());
  core::ProcessOptions check;
  check.argv = sandbox_argv(config.bwrap, *base, SandboxSpec{},
                            {base->node, "-e", "process.stdout.write(String(process.getuid()))"});
  check.clear_env = true;
  check.env = {"PATH=/usr/bin:/bin"};
  check.timeout = std::chrono::seconds(60);
  auto checked = co_await core::run_process(std::move(check));
  if (!checked) co_return fail("failed to create the guest sandbox: " + checked.error().flat());
  const std::string expected_uid = std::to_string(user ? user->uid : ::geteuid());
  if (!checked->success() || checked->out != expected_uid)
    co_return fail("failed to create the guest sandbox: " + checked->describe() +
                   (checked->success() ? ", node ran as user " + checked->out + " instead of " + expected_uid : ""));

  // 3-4. The blob cache of registry pulls.
  registry::CacheConfig cache_config;
  if (config.read_only) {
    cache_config.kind = registry::MemoryCacheConfig{};
  } else if (config.cache_config) {
    cache_config = *config.cache_config;
  } else {
    auto from_env = registry::CacheConfig::from_env();
    if (!from_env) co_return fail("failed to configure blob cache from env: " + from_env.error().flat());
    cache_config = *from_env;
    if (auto* persistent = std::get_if<registry::PersistentCacheConfig>(&cache_config.kind))
      persistent->path = config.cache_dir / "blobs.sqlite";
  }
  auto cache = co_await registry::build_cache(cache_config);
  if (!cache) co_return fail("failed to open blob cache: " + cache.error().flat());

  // 5. What this host can limit of a guest: cgroups need root.
  std::shared_ptr<const GuestCgroupSupport> cgroups;
  if (!config.read_only && ::geteuid() == 0)
    cgroups = std::make_shared<const GuestCgroupSupport>(detect_guest_cgroup_support(config.cgroup_root));

  KORVAN_INFO(kTarget, "WASM runtime initialized with Node.js " + text);
  co_return RuntimeSharedPtr(std::make_shared<WasmRuntime>(
      std::move(config), std::vector<std::string>(node_argv.begin() + 1, node_argv.end()),
      std::make_shared<const SandboxBase>(std::move(*base)), std::move(*cache), std::move(cgroups)));
}

}  // namespace korvan::agent
