#include "agent/src/runtimes/oci.hpp"
#include "core/src/clock.hpp"

#include "core/src/writable_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <map>
#include <future>
#include <system_error>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "agent/src/bundle.hpp"
#include "agent/src/cgroups_stats.hpp"
#include "agent/src/image_roots.hpp"
#include "agent/src/image_store.hpp"
#include "agent/src/oci_files.hpp"
#include "agent/src/runtimes/oci_cli.hpp"
#include "agent/src/runtimes/oci_direct.hpp"
#include "agent/src/storage_manager.hpp"
#include "core/src/background_threads.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/auth/resolver.hpp"
#include "core/src/duration.hpp"
#include "core/src/file_read.hpp"
#include "core/src/process.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/utf8.hpp"
#include "agent/src/log_follower.hpp"
#include "agent/src/log_writer.hpp"
#include "observability/src/log.hpp"
#include "registry/src/client.hpp"
#include "registry/src/image_config.hpp"
#include "registry/src/manifest.hpp"
#include "registry/src/unpack.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using core::Status;
using core::Task;

// g++ 12 destroys some temporaries of a co_await expression twice (closures
// holding copies, for one). Lambdas handed to run_blocking in coroutines here
// capture by reference, and arguments are built as named locals first.

namespace {

constexpr std::string_view kTarget = "korvan_agent::runtimes::oci";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kWaitLimit = std::chrono::seconds(3600);
// After SIGKILL a container's init ends at once unless the kernel holds it
// in an uninterruptible wait; this bounds how long stop waits to see it.
constexpr auto kKillSettle = std::chrono::seconds(10);
// How long an ended replica's log writers get to put its last output in its
// files before its end is reported.
constexpr auto kLogWritersSettle = std::chrono::milliseconds(1000);
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// The container's name to the OCI runtime and of its bundle directory.
std::string lib_id_of(const ContainerId& id) { return id.name(); }

std::string debug_pid(std::optional<std::uint32_t> pid) {
  return pid ? "Some(" + std::to_string(*pid) + ")" : "None";
}

std::string io_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

bool exists_no_follow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string string_list_debug(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += nlohmann::json(lossy_utf8(words[i])).dump();
  }
  return out + "]";
}

std::string new_uuid_v4() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) break;
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Logs inside a span: entering is per thread, so each event enters on its own.
#define OCI_LOG(span, level, ...)            \
  do {                                       \
    auto korvan_entered_ = (span).enter();   \
    KORVAN_##level(kTarget, __VA_ARGS__);    \
  } while (0)

// The process-wide lock around container creation and start. A holder that
// ends by an exception poisons it: the runtime's state may then be half-done,
// and every later creation and start fails instead of building on it.
class LibraryLock {
 public:
  class Guard {
   public:
    explicit Guard(LibraryLock& lock) : lock_(&lock), uncaught_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), uncaught_(o.uncaught_) {}
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > uncaught_) lock_->poisoned_ = true;
      lock_->mutex_.unlock();
    }

   private:
    LibraryLock* lock_;
    int uncaught_;
  };

  static LibraryLock& instance() {
    static LibraryLock lock;
    return lock;
  }

  core::Result<Guard> acquire() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return core::Error::make("failed to acquire the runtime library lock: poisoned by a holder that failed");
    }
    return Guard(*this);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

// Runs `job` (returning Result<T>) on the blocking pool. A job that ends by
// an exception becomes `on_join_error("task join error: ...")`.
template <class T, class F, class J>
Task<core::Result<T>> run_job(F job, J on_join_error) {
  std::optional<core::Result<T>> out;
  std::string failure;
  co_await core::run_blocking([&] {
    try {
      out.emplace(job());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
  });
  if (!out) co_return on_join_error("task join error: " + failure);
  co_return std::move(*out);
}

// Waits until `fd` (a pidfd) is readable or `limit` passes; true when readable.
Task<bool> readable_within(int fd, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) co_return false;
  asio::posix::stream_descriptor sd(ex, dup);
  asio::steady_timer timer(ex, limit);
  auto which = co_await core::on_own_strand(sd.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow) ||
                         timer.async_wait(use_nothrow));
  co_return which.index() == 0 && !std::get<0>(std::get<0>(which));
}

Task<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  (void)ec;
}

// Polls the status of `pid`, a child of ours, until it has ended (reaping it)
// or `limit` passes; for when no pidfd can be had. Until it is reaped its pid
// cannot be reused. A child someone else reaped counts as ended, its status
// unknown (-1).
Task<std::optional<core::ExitStatus>> poll_child_exit(pid_t pid, std::chrono::nanoseconds limit) {
  const auto until = core::deadline_after(std::chrono::steady_clock::now(), limit);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      co_return core::ExitStatus{-1, 0};
    }
    if (info.si_pid != 0) {
      core::ExitStatus st;
      if (info.si_code == CLD_EXITED) st.code = info.si_status;
      else st.signal = info.si_status;
      co_return st;
    }
    if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
    co_await sleep_for(kPollInterval);
  }
}

struct Done {};

struct ContainerRecord {
  std::string image;
  fs::path bundle;
  fs::path rootfs;
  fs::path stdout_log;
  fs::path stderr_log;
  std::optional<std::uint32_t> pid;
};

// A container's init process that is our child (see the class comment).
struct InitProcess {
  pid_t pid = -1;
  core::UniqueFd pidfd;
  std::optional<core::ExitStatus> exit;
};

}  // namespace

// ---------------------------------------------------------------------------

struct OciRuntime::Impl {
  OciRuntimeConfig config;
  OciCli cli;
  CgroupStatsReader stats;
  core::auth::AuthResolver auth;
  registry::BlobCacheSharedPtr blob_cache;
  core::AsyncRwLock<StorageManager> storage;
  core::AsyncRwLock<std::map<std::string, ContainerRecord>> containers;
  core::AsyncRwLock<std::map<std::string, registry::ImageConfig>> image_configs;
  ImageRoots image_roots;

  // Guards `networks` only: what set_replica_network handed over, by id.
  std::mutex networks_mu;
  std::map<std::string, ReplicaNetwork> networks;

  std::optional<ReplicaNetwork> network_of(const std::string& lib) {
    std::lock_guard lock(networks_mu);
    auto it = networks.find(lib);
    if (it == networks.end()) return std::nullopt;
    return it->second;
  }

  // Guards `record` only: where S3 mounts are written down.
  std::mutex record_mu;
  core::CreationRecordSharedPtr record;

  core::CreationRecordSharedPtr creation_record() {
    std::lock_guard lock(record_mu);
    return record;
  }

  // Guards `inits` only; never held across an await or a runtime call.
  std::mutex inits_mu;
  std::map<std::string, std::shared_ptr<InitProcess>> inits;

  // The log writers of each container (pidfds), until its end has waited
  // for them: a writer ends once the replica's output is all in its file.
  std::mutex writers_mu;
  std::map<std::string, std::vector<core::UniqueFd>> log_writers;

  // Waits, up to `limit`, for the log writers of `lib` to end, so that what
  // the replica wrote before it ended can be read from its log files. Once
  // per set of writers: a process the replica left behind may hold its
  // output open, and a later end is not waited for again.
  Task<void> await_log_writers(const std::string& lib, std::chrono::nanoseconds limit) {
    std::vector<core::UniqueFd> writers;
    {
      std::lock_guard lock(writers_mu);
      auto it = log_writers.find(lib);
      if (it == log_writers.end()) co_return;
      writers = std::move(it->second);
      log_writers.erase(it);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& w : writers) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero() || !co_await readable_within(w.get(), left)) co_return;
    }
  }


  Impl(OciRuntimeConfig cfg, OciCliOptions cli_opts, core::auth::AuthResolver resolver,
       registry::BlobCacheSharedPtr cache, StorageManager manager)
      : config(std::move(cfg)),
        cli(std::move(cli_opts)),
        stats(config.cgroup_root),
        auth(std::move(resolver)),
        blob_cache(std::move(cache)),
        storage(std::move(manager)),
        image_roots(config.rootfs_dir) {}

  fs::path bundle_of(const std::string& lib) const { return config.bundle_dir / lib; }
  // Outside the bundle, which a removal deletes: a replica re-created (a
  // supervisor restart, the next deploy) keeps its earlier output. Capped by
  // the log writer, so what stays is bounded.
  fs::path logs_root() const { return config.bundle_dir / "_logs"; }
  fs::path logs_of(const std::string& lib) const { return logs_root() / lib; }

  // The steps of a creation after its bundle directory was claimed: the
  // bundle is prepared (root file system, volumes, runtime spec, log
  // directory), then the runtime creates the container from it. A failure of
  // either is undone by `undo_create`.
  Task<Status> build_container(obs::Span& span, const ContainerId& id, const spec::ServiceSpec& spec);
  Task<Status> prepare_bundle(obs::Span& span, const ContainerId& id, const spec::ServiceSpec& spec);
  Task<Status> create_from_prepared(obs::Span& span, const ContainerId& id, const std::string& image);
  Task<void> undo_create(obs::Span& span, const std::string& lib);
  // The image's layers by the service's pull policy.
  // `adopted`: the local image store was already looked at.
  Task<core::Result<std::vector<registry::Layer>>> fetch_layers(const spec::ServiceSpec& spec, bool adopted = false);
  // The policy pull inside its span ("pull_image_with_policy").
  Task<Status> pull_in(obs::Span& span, const std::string& image, spec::PullPolicy policy);
  // "{bundle}/rootfs": an overlay on the image's shared root where overlay
  // mounts work, else the layers unpacked into it.
  Task<Status> prepare_root(obs::Span& span, const std::string& lib, const spec::ServiceSpec& spec,
                            const fs::path& bundle);
  // Whether roots are overlay mounts on shared unpacked images here. The
  // first call probes (blocking); later ones only read the answer.
  std::atomic<int> roots_shared{-1};
  bool shares_roots() {
    int known = roots_shared.load();
    if (known >= 0) return known == 1;
    bool shared = config.shared_image_roots && !config.read_only && overlay_roots_supported(config.bundle_dir);
    roots_shared = shared ? 1 : 0;
    return shared;
  }
  // Named, anonymous and S3 volumes of the service, attached to `lib`.
  Task<core::Result<VolumePaths>> attach_storage(const std::string& lib, const spec::ServiceSpec& spec);

  // Copies `image` from the local image store into the blob cache when the
  // store holds it; success when it does not.
  Task<Status> adopt_from_store(const std::string& image) {
    if (!config.image_store) co_return core::ok();
    auto adopted = co_await adopt_stored_image(*config.image_store, image, *blob_cache);
    if (!adopted) co_return std::move(adopted).error();
    if (*adopted) KORVAN_DEBUG(kTarget, "image found in the local image store", {{"image", image}});
    co_return core::ok();
  }
  fs::path state_of(const std::string& lib) const { return config.state_dir / lib; }

  // --- init processes -------------------------------------------------------

  // Starts tracking the init process `pid` of container `lib`, when it is our
  // child (created by this process); a pid that is not stays untracked.
  void track_init(const std::string& lib, pid_t pid) {
    auto init = std::make_shared<InitProcess>();
    init->pid = pid;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    init->pidfd.reset(fd);
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD)
      return;  // not our child: its exit status is not ours to read
    std::lock_guard lock(inits_mu);
    inits[lib] = std::move(init);
  }

  std::shared_ptr<InitProcess> tracked(const std::string& lib) {
    std::lock_guard lock(inits_mu);
    auto it = inits.find(lib);
    return it == inits.end() ? nullptr : it->second;
  }

  void forget_init(const std::string& lib) {
    {
      std::lock_guard lock(inits_mu);
      inits.erase(lib);
    }
    std::lock_guard lock(writers_mu);
    log_writers.erase(lib);
  }

  // The init's exit status once it has ended (reaping it), else nothing.
  std::optional<core::ExitStatus> poll_exit(InitProcess& init) {
    std::lock_guard lock(inits_mu);
    if (init.exit) return init.exit;
    siginfo_t info{};
    for (;;) {
      int rc = ::waitid(P_PIDFD, static_cast<id_t>(init.pidfd.get()), &info, WEXITED | WNOHANG);
      if (rc == 0) break;
      if (errno == EINTR) continue;
      if (errno == ECHILD) {
        // Someone else reaped it (or it never became ours): once its pidfd
        // says it has ended, the end is known but its status is not.
        pollfd pfd{init.pidfd.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) == 1) {
          init.exit = core::ExitStatus{-1, 0};
          return init.exit;
        }
      }
      return std::nullopt;  // still running (EAGAIN on a non-blocking pidfd)
    }
    if (info.si_pid == 0) return std::nullopt;
    core::ExitStatus st;
    if (info.si_code == CLD_EXITED) st.code = info.si_status;
    else st.signal = info.si_status;
    init.exit = st;
    return st;
  }

  // Waits up to `limit` for the init to end; its status, or nothing.
  Task<std::optional<core::ExitStatus>> await_exit(std::shared_ptr<InitProcess> init, std::chrono::nanoseconds limit) {
    if (auto st = poll_exit(*init)) co_return st;
    bool ended = co_await readable_within(init->pidfd.get(), limit);
    if (!ended) co_return std::nullopt;
    co_return poll_exit(*init);
  }

  // --- runtime calls -----------------------------------------------------------

  // Whether start and clean-up may work on the runtime's state directory in
  // process: the binary is asked for its version once. The question is put
  // when the first container is created (so that commands that never start a
  // container never run it) on a thread of its own, so that it runs beside
  // that container's `create` instead of before its start; the first start
  // or clean-up waits for the answer.
  std::once_flag direct_once;
  std::shared_future<bool> direct;

  bool probe_direct_state_ops() {
    if (!config.in_process_start_and_cleanup) return false;
    auto text = cli.version();
    std::optional<RuncVersion> version;
    if (text) version = parse_runc_version(*text);
    const bool known = version && has_known_state_layout(*version);
    std::string first_line = text ? text->substr(0, text->find('\n')) : text.error().flat();
    KORVAN_DEBUG(kTarget,
                 known ? "starting and cleaning up containers in process"
                       : "starting and cleaning up containers through the runtime's command line",
                 {{"runtime", path_text(cli.options().binary)}, {"version", lossy_utf8(first_line)}});
    return known;
  }

  // Puts the question (once); returns at once.
  void start_direct_probe() {
    std::call_once(direct_once, [this] {
      try {
        direct = std::async(std::launch::async, [this] { return probe_direct_state_ops(); }).share();
      } catch (const std::system_error&) {
        // No thread for it: asked on first use instead.
        direct = std::async(std::launch::deferred, [this] { return probe_direct_state_ops(); }).share();
      }
    });
  }

  bool direct_state_ops() {
    start_direct_probe();
    return direct.get();
  }

  // Runs the user process of the created container `lib`: in process where
  // the state layout is known and the container is as expected, else through
  // `runc start`. Yields the init's pid when the in-process start learnt it.
  core::Result<std::optional<pid_t>> start_init(const std::string& lib) {
    if (direct_state_ops()) {
      StartOptions options;
      options.limit = std::chrono::duration_cast<std::chrono::milliseconds>(config.runtime_timeout);
      auto direct_start = start_created(state_of(lib), options);
      if (!direct_start) return std::move(direct_start).error();
      if (const auto* started = std::get_if<Started>(&*direct_start)) return std::optional<pid_t>(started->pid);
      KORVAN_DEBUG(kTarget, "starting through the runtime's command line",
                   {{"container", lib}, {"reason", std::get<Declined>(*direct_start).reason}});
    }
    KORVAN_TRY(cli.start(lib));
    return std::optional<pid_t>();
  }

  // Cleans up the stopped container `lib` in process (what `runc delete`
  // does); false when it was not done and the command line must do it.
  bool clean_up_in_process(const std::string& lib) {
    if (config.use_systemd || !direct_state_ops()) return false;
    CleanupOptions options;
    options.expected_cgroup = container_cgroup(lib, false);
    auto cleaned = clean_up_stopped(state_of(lib), options);
    if (!cleaned) {
      KORVAN_WARN(kTarget, "in-process clean-up of a stopped container failed, using the runtime's delete",
                  {{"container", lib}, {"error", cleaned.error().flat()}});
      return false;
    }
    if (const auto* declined = std::get_if<Declined>(&*cleaned)) {
      KORVAN_DEBUG(kTarget, "cleaning up through the runtime's command line",
                   {{"container", lib}, {"reason", declined->reason}});
      return false;
    }
    if (auto killed = std::get<CleanedUp>(*cleaned).killed)
      KORVAN_DEBUG(kTarget, "killed processes left in the cgroups of a stopped container",
                   {{"container", lib}, {"count", killed}});
    return true;
  }

  // `runc create` of an existing bundle under the library lock, then tracking
  // of the new init. `append` keeps earlier log content (a re-creation).
  // The write end the replica gets for one log file: a pipe to a log writer
  // of its own when there is one (capped, rotated), else the file itself.
  // Either way earlier content stays: a restart's output follows the crash's.
  // `writers`: where the pidfd of a log writer started for it goes.
  core::Result<core::UniqueFd> log_sink(const fs::path& file, const char* what, std::vector<core::UniqueFd>& writers) {
    if (!config.log_writer) {
      core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND, 0640));
      if (!fd.valid()) return core::Error::from_errno(errno, std::string("failed to create ") + what + " log");
      return fd;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::Error::from_errno(errno, std::string("failed to create ") + what + " log");
    core::UniqueFd read_end(fds[0]), write_end(fds[1]);
    core::ProcessOptions writer;
    writer.argv = {config.log_writer->string(), kLogWriterArg, file.string(), std::to_string(config.log_max_bytes)};
    writer.in = core::Stdio::from_fd(read_end.get());
    writer.out = core::Stdio::null();
    writer.err = core::Stdio::null();
    // It lives as long as the replica writes, which may be longer than we do.
    writer.new_session = true;
    auto child = core::ChildProcess::spawn(writer);
    if (!child) return std::move(child).error().with_context(std::string("failed to create ") + what + " log");
    if (int fd = ::fcntl(child->pidfd(), F_DUPFD_CLOEXEC, 0); fd >= 0) writers.emplace_back(fd);
    // Reaped by the orphan reaper once it ends (at the replica's end).
    (void)child->release();
    return write_end;
  }

  Status create_from_bundle(const std::string& lib, const fs::path& bundle, const fs::path& out_log,
                            const fs::path& err_log, bool append, LibraryLock::Guard* held) {
    (void)append;
    std::vector<core::UniqueFd> writers;
    auto out = log_sink(out_log, "stdout", writers);
    if (!out) return std::move(out).error();
    auto err = log_sink(err_log, "stderr", writers);
    if (!err) return std::move(err).error();
    {
      std::lock_guard lock(writers_mu);
      log_writers[lib] = std::move(writers);
    }
    std::optional<LibraryLock::Guard> guard;
    if (!held) {
      auto acquired = LibraryLock::instance().acquire();
      if (!acquired) return std::move(acquired).error();
      guard.emplace(std::move(*acquired));
    }
    // A root file system mounted at creation is gone after a reboot.
    if (auto mounted = remount_container_root(bundle); !mounted)
      return std::move(mounted).error().with_context("failed to mount the root file system");
    fs::path pid_file = bundle / "init.pid";
    start_direct_probe();
    auto created = cli.create(lib, bundle, out->get(), err->get(), pid_file, bundle / "create.log");
    if (!created) return std::move(created).error().with_context("failed to create container");
    auto text = read_utf8_file(pid_file, 64);
    std::error_code ec;
    fs::remove(pid_file, ec);
    if (text) {
      std::string_view t = *text;
      while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
      if (auto pid = parse_u64(t); pid && *pid > 0 && *pid < 0x7FFFFFFF) track_init(lib, static_cast<pid_t>(*pid));
    }
    return core::ok();
  }
};

// ---------------------------------------------------------------------------

OciRuntimeConfig OciRuntimeConfig::from_env() {
  OciRuntimeConfig c;
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  if (auto v = var("KORVAN_STATE_DIR")) c.state_dir = *v;
  if (auto v = var("KORVAN_ROOTFS_DIR")) c.rootfs_dir = *v;
  if (auto v = var("KORVAN_BUNDLE_DIR")) c.bundle_dir = *v;
  if (auto v = var("KORVAN_CACHE_DIR")) c.cache_dir = *v;
  if (auto v = var("KORVAN_VOLUME_DIR")) c.volume_dir = *v;
  if (auto v = var("KORVAN_LOG_MAX_BYTES")) {
    if (auto n = parse_u64(*v); n && *n > 0) c.log_max_bytes = *n;
  }
  c.log_writer = log_writer_program();
  if (auto v = var("KORVAN_USE_SYSTEMD")) {
    std::string lower;
    for (char ch : *v) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
    c.use_systemd = *v == "1" || lower == "true";
  }
  return c;
}

OciRuntime::OciRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OciRuntime::~OciRuntime() = default;

const OciRuntimeConfig& OciRuntime::config() const { return impl_->config; }
const registry::BlobCacheSharedPtr& OciRuntime::blob_cache() const { return impl_->blob_cache; }

fs::path OciRuntime::logs_dir(const ContainerId& id) const {
  return impl_->logs_of(lib_id_of(id));
}

Task<core::Result<std::shared_ptr<OciRuntime>>> OciRuntime::create(OciRuntimeConfig config,
                                                                  registry::BlobCacheSharedPtr cache) {
  auto fail = [](std::string reason) { return agent_error::create_failed("runtime", reason); };
  // Directories and the storage manager, on the blocking pool.
  auto prepared = co_await core::run_blocking([&config]() -> core::Result<StorageManager> {
    for (const fs::path* dir :
         {&config.state_dir, &config.rootfs_dir, &config.bundle_dir, &config.cache_dir, &config.exec_dir}) {
      std::error_code ec;
      if (config.read_only) {
        if (auto refused = core::check_creatable_directory(*dir); !refused)
          return agent_error::create_failed("runtime", refused.error().flat());
        continue;
      }
      // Bundles hold the services' environments, the runtime's state their
      // processes: private to this user, created so.
      if (auto made = core::ensure_private_dir(*dir); !made)
        return agent_error::create_failed("runtime", "failed to create directory " + path_text(*dir) + ": " +
                                                         made.error().frames().back().message);
    }
    if (config.read_only) return StorageManager::inspecting(config.volume_dir);
    auto manager = StorageManager::create(config.volume_dir);
    if (!manager)
      return agent_error::create_failed("runtime", "failed to create storage manager: " + manager.error().flat());
    return std::move(*manager);
  });
  if (!prepared) co_return std::move(prepared).error();
  // Blob cache.
  if (!cache && config.read_only) cache = std::make_shared<registry::MemoryBlobCache>();
  if (!cache) {
    registry::CacheConfig cache_config;
    if (config.cache) {
      cache_config = *config.cache;
    } else {
      auto from_env = registry::CacheConfig::from_env();
      if (!from_env) co_return fail("failed to read cache config from env: " + from_env.error().flat());
      cache_config = *from_env;
    }
    if (auto* persistent = std::get_if<registry::PersistentCacheConfig>(&cache_config.kind))
      persistent->path = config.cache_dir / "blobs.redb";
    auto built = co_await registry::build_cache(cache_config);
    if (!built) {
      // The database under the state directory is damaged or cannot be
      // written: no other back-end helps with that, the user does.
      if (auto* persistent = std::get_if<registry::PersistentCacheConfig>(&cache_config.kind)) {
        const std::string db = path_text(persistent->path);
        co_return agent_error::configuration(
            "the blob cache " + db + " cannot be opened: " + built.error().flat() +
            ". It holds only copies of pulled images: if its file system has room and the error stays, remove " +
            db + " (and " + db + ".blobs beside it); the images are then pulled again");
      }
      co_return fail("failed to build blob cache: " + built.error().flat());
    }
    cache = std::move(*built);
  }
  // Credentials: no per-registry entries, the Docker client configuration.
  core::auth::AuthResolver resolver = registry::make_auth_resolver();

  // The OCI runtime binary, and the subreaper role that gives us exit codes.
  fs::path binary;
  if (config.runtime_binary) {
    binary = *config.runtime_binary;
  } else {
    auto found = find_oci_runtime();
    if (!found) co_return fail("failed to find an OCI runtime: " + found.error().flat());
    binary = *found;
  }
  if (auto sub = core::become_child_subreaper(); !sub) co_return fail(sub.error().flat());

  OciCliOptions cli_opts;
  cli_opts.binary = binary;
  cli_opts.root = config.state_dir;
  cli_opts.systemd_cgroup = config.use_systemd;
  cli_opts.timeout = config.runtime_timeout;
  // The runtime resolves its root itself: hand it an absolute path (an empty
  // state directory means the working directory). A working directory that
  // was deleted gives no absolute form: an error, not an exception.
  std::error_code ec;
  if (cli_opts.root.empty()) cli_opts.root = fs::current_path(ec);
  else if (cli_opts.root.is_relative()) cli_opts.root = fs::absolute(cli_opts.root, ec);
  if (ec) co_return fail("failed to resolve directory " + path_text(config.state_dir) + ": " + io_text(ec));
  for (fs::path* dir : {&config.bundle_dir, &config.rootfs_dir, &config.exec_dir}) {
    if (!dir->is_relative()) continue;
    fs::path absolute = fs::absolute(*dir, ec);
    if (ec) co_return fail("failed to resolve directory " + path_text(*dir) + ": " + io_text(ec));
    *dir = std::move(absolute);
  }
  auto impl = std::make_unique<Impl>(std::move(config), std::move(cli_opts), std::move(resolver), std::move(cache),
                                     std::move(*prepared));
  co_return std::shared_ptr<OciRuntime>(new OciRuntime(std::move(impl)));
}

// ---------------------------------------------------------------------------
// Image pull

namespace {

// The image's manifest as the blob cache holds it; nothing when it holds
// none, or none that parses.
Task<core::Result<std::optional<registry::ManifestRecord>>> cached_manifest(registry::BlobCache& cache,
                                                                            const std::string& image) {
  auto bytes = co_await cache.get("manifest:" + image);
  if (!bytes) co_return std::move(bytes).error();
  if (!*bytes) co_return std::optional<registry::ManifestRecord>();
  auto manifest = registry::parse_manifest(std::string((*bytes)->begin(), (*bytes)->end()));
  if (!manifest) co_return std::optional<registry::ManifestRecord>();
  co_return std::optional<registry::ManifestRecord>(std::move(*manifest));
}

// The layers `descriptors` names, as the blob cache holds them: a file the
// unpacker reads piece by piece where the cache keeps one, the bytes
// otherwise. Nothing when one of them is missing there.
Task<core::Result<std::optional<std::vector<registry::Layer>>>> open_cached_layers(
    registry::BlobCache& cache, const std::vector<registry::ContentDescriptor>& descriptors) {
  using Layers = std::optional<std::vector<registry::Layer>>;
  std::vector<registry::Layer> layers;
  for (const auto& d : descriptors) {
    auto file = co_await cache.open_blob(d.digest);
    if (!file) co_return std::move(file).error();
    if (*file) {
      registry::Layer layer;
      layer.media_type = d.media_type;
      layer.digest = d.digest;
      layer.file = std::make_shared<const core::UniqueFd>(std::move(**file));
      layers.push_back(std::move(layer));
      continue;
    }
    auto blob = co_await cache.get(d.digest);
    if (!blob) co_return std::move(blob).error();
    if (!*blob) co_return Layers();
    layers.push_back(registry::Layer{std::move(**blob), d.media_type, d.digest});
  }
  co_return Layers(std::move(layers));
}

// Whether the blob cache holds the image's manifest and every layer it
// names. Used for the pull policy Never, which must not reach out to a
// registry.
Task<core::Result<bool>> image_is_cached(registry::BlobCache& cache, std::string image) {
  auto manifest = co_await cached_manifest(cache, image);
  if (!manifest) co_return std::move(manifest).error();
  if (!*manifest) co_return false;
  for (const auto& d : (*manifest)->layers) {
    auto present = co_await cache.contains(d.digest);
    if (!present) co_return std::move(present).error();
    if (!*present) co_return false;
  }
  co_return true;
}

Task<core::Result<std::optional<registry::ImageConfig>>> cached_config(registry::BlobCache& cache, std::string image) {
  auto manifest = co_await cached_manifest(cache, image);
  if (!manifest) co_return std::move(manifest).error();
  if (!*manifest) co_return std::optional<registry::ImageConfig>();
  auto blob = co_await cache.get((*manifest)->config.digest);
  if (!blob) co_return std::move(blob).error();
  if (!*blob) co_return std::optional<registry::ImageConfig>();
  auto doc = registry::parse_image_config_document(std::string((*blob)->begin(), (*blob)->end()));
  if (!doc) co_return std::move(doc).error();
  co_return std::optional<registry::ImageConfig>(doc->config.value_or(registry::ImageConfig{}));
}

std::string never_text() { return "the image is not in the local cache and the pull policy is never"; }

}  // namespace

namespace {

obs::Span policy_pull_span(const std::string& image, spec::PullPolicy policy) {
  return obs::Span(obs::Level::Info, kTarget, "pull_image_with_policy",
                   {{"image", image}, {"policy", spec::variant_name(policy)}, {"otel.name", "image.pull"},
                    {"container.image.name", image}, {"pull_policy", spec::variant_name(policy)}});
}

}  // namespace

Task<Status> OciRuntime::pull_image(const std::string& image) {
  obs::Span outer(obs::Level::Info, kTarget, "pull_image",
                  {{"image", image}, {"otel.name", "image.pull"}, {"container.image.name", image}});
  // The policy pull's span opens inside this one.
  obs::Span span = [&] {
    auto entered = outer.enter();
    return policy_pull_span(image, spec::PullPolicy::IfNotPresent);
  }();
  co_return co_await impl_->pull_in(span, image, spec::PullPolicy::IfNotPresent);
}

Task<Status> OciRuntime::pull_image_with_policy(const std::string& image, spec::PullPolicy policy) {
  obs::Span span = policy_pull_span(image, policy);
  co_return co_await impl_->pull_in(span, image, policy);
}

Task<Status> OciRuntime::Impl::pull_in(obs::Span& span, const std::string& image, spec::PullPolicy policy) {
  auto& s = *this;
  if (policy != spec::PullPolicy::Always) {
    if (auto adopted = co_await s.adopt_from_store(image); !adopted)
      co_return agent_error::pull_failed(image, adopted.error().flat());
  }
  if (policy == spec::PullPolicy::Never) {
    // Nothing may reach a registry: the image must already be cached.
    auto cached = co_await image_is_cached(*s.blob_cache, image);
    if (!cached) co_return agent_error::pull_failed(image, cached.error().flat());
    if (!*cached) co_return agent_error::pull_failed(image, never_text());
    OCI_LOG(span, DEBUG, "pull policy is Never, using the cached image", {{"image", image}});
    auto config = co_await cached_config(*s.blob_cache, image);
    if (config && *config) {
      auto guard = co_await s.image_configs.write();
      (*guard)[image] = std::move(**config);
    }
    co_return core::ok();
  }

  registry::RegistryClient client(s.blob_cache);
  auto credentials = registry::RegistryCredentials::from(s.auth.resolve_for_image(image));
  auto manifest_policy =
      policy == spec::PullPolicy::Always ? registry::ManifestPolicy::Refresh : registry::ManifestPolicy::CacheFirst;
  OCI_LOG(span, INFO, "pulling image layers to cache", {{"image", image}});
  // Into the cache in pieces: no layer is held in memory whole.
  auto layers = co_await client.cache_image_layers(image, credentials, manifest_policy);
  if (!layers) co_return agent_error::pull_failed(image, layers.error().flat());
  OCI_LOG(span, INFO, "image layers cached", {{"image", image}, {"layer_count", layers->size()}});
  auto config = co_await client.pull_image_config(image, credentials);
  if (config) {
    OCI_LOG(span, INFO, "image config cached",
            {{"image", image}, {"has_entrypoint", config->entrypoint.has_value()}, {"has_cmd", config->cmd.has_value()}});
    auto guard = co_await s.image_configs.write();
    (*guard)[image] = std::move(*config);
  } else {
    OCI_LOG(span, WARN, "failed to pull image config, container will use spec defaults",
            {{"image", image}, {"error", config.error().flat()}});
  }
  co_return core::ok();
}

// ---------------------------------------------------------------------------
// Creation

namespace {

// Removes a bundle: its root file system's mount first, then every file.
Status remove_bundle(const fs::path& bundle) {
  KORVAN_TRY(release_container_root(bundle));
  return remove_tree(bundle);
}

// Writes "{bundle}/resolv.conf" for a replica given a DNS server; nothing to
// mount otherwise.
core::Result<std::optional<fs::path>> write_resolv_conf(const fs::path& bundle,
                                                        const std::optional<ReplicaNetwork>& network) {
  if (!network || !network->nameserver) return std::optional<fs::path>{};
  const fs::path path = bundle / "resolv.conf";
  const std::string text = resolv_conf_text(*network);
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return core::Error::from_errno(errno);
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return core::Error::from_errno(errno);
  return std::optional<fs::path>(path);
}

}  // namespace

Task<Status> OciRuntime::create_container(const ContainerId& id, const spec::ServiceSpec& spec) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  const std::string& image = spec.image.name;
  obs::Span span(obs::Level::Info, kTarget, "create_container",
                 {{"id", id.debug_text()}, {"otel.name", "container.create"}, {"container.id", lib},
                  {"service.name", id.service}, {"service.replica", id.replica}, {"container.image.name", image}});
  // The id becomes a directory name and a runtime argument: one plain component.
  if (!is_safe_container_name(lib))
    co_return agent_error::create_failed(lib, "invalid container id: it must be 1 to 128 characters of "
                                              "letters, digits, '_', '.' and '-', not starting with '.' or '-'");
  const fs::path bundle = s.bundle_of(lib);
  OCI_LOG(span, INFO, "Creating container " + lib + " from image " + image);

  // Bundle directory, made here or not at all: a container of this name
  // (its runtime state or its bundle) is another's, and nothing of it is
  // touched: not its root file system, not its logs.
  struct Claimed {
    std::error_code ec;
    bool exists = false;
  };
  auto claimed = co_await core::run_blocking([&s, &lib, &bundle] {
    Claimed out;
    if (exists_no_follow(s.state_of(lib))) {
      out.exists = true;
      return out;
    }
    if (auto made = core::ensure_private_dir(s.config.bundle_dir); !made) {
      out.ec = made.error().frames().back().code;
      if (!out.ec) out.ec = std::make_error_code(std::errc::io_error);
      return out;
    }
    // Private whatever the umask: it holds the service's environment.
    if (::mkdir(bundle.c_str(), 0700) == 0) {
      if (::chmod(bundle.c_str(), 0700) != 0) out.ec = std::error_code(errno, std::system_category());
    } else if (errno == EEXIST) {
      out.exists = true;
    } else {
      out.ec = std::error_code(errno, std::system_category());
    }
    if (out.ec && exists_no_follow(bundle)) out = Claimed{{}, true};
    return out;
  });
  if (claimed.exists) co_return agent_error::create_failed(lib, "a container with this name already exists");
  if (claimed.ec) co_return agent_error::create_failed(lib, "failed to create bundle directory: " + io_text(claimed.ec));

  // Everything else; a failure takes back what was made, so a failed
  // creation leaves neither bundle nor runtime state nor volumes behind.
  auto built = co_await s.build_container(span, id, spec);
  if (!built) {
    co_await s.undo_create(span, lib);
    co_return std::move(built).error();
  }
  co_return core::ok();
}

Task<Status> OciRuntime::Impl::build_container(obs::Span& span, const ContainerId& id, const spec::ServiceSpec& spec) {
  if (auto prepared = co_await prepare_bundle(span, id, spec); !prepared) co_return prepared;
  co_return co_await create_from_prepared(span, id, spec.image.name);
}

Task<core::Result<std::vector<registry::Layer>>> OciRuntime::Impl::fetch_layers(const spec::ServiceSpec& spec,
                                                                               bool adopted) {
  auto& s = *this;
  const std::string& image = spec.image.name;
  // Through the cache (from the cache alone for the policy Never), which the
  // local image store fills first unless the policy is Always.
  if (spec.image.pull_policy != spec::PullPolicy::Always && !adopted) {
    if (auto adopting = co_await s.adopt_from_store(image); !adopting)
      co_return agent_error::pull_failed(image, adopting.error().flat());
  }
  // The layers go into the cache in pieces and are unpacked from there: no
  // layer is held in memory whole (unless the cache itself keeps it there).
  std::vector<registry::ContentDescriptor> descriptors;
  if (spec.image.pull_policy == spec::PullPolicy::Never) {
    auto manifest = co_await cached_manifest(*s.blob_cache, image);
    if (!manifest) co_return agent_error::pull_failed(image, manifest.error().flat());
    if (!*manifest) co_return agent_error::pull_failed(image, never_text());
    descriptors = std::move((*manifest)->layers);
  } else {
    registry::RegistryClient client(s.blob_cache);
    auto credentials = registry::RegistryCredentials::from(s.auth.resolve_for_image(image));
    auto cached = co_await client.cache_image_layers(image, credentials);
    if (!cached) co_return agent_error::pull_failed(image, cached.error().flat());
    descriptors = std::move(*cached);
  }
  auto layers = co_await open_cached_layers(*s.blob_cache, descriptors);
  if (!layers) co_return agent_error::pull_failed(image, layers.error().flat());
  if (!*layers) {
    if (spec.image.pull_policy == spec::PullPolicy::Never) co_return agent_error::pull_failed(image, never_text());
    co_return agent_error::pull_failed(image, "a layer of the image left the blob cache before it was unpacked");
  }
  co_return std::move(**layers);
}

Task<core::Result<VolumePaths>> OciRuntime::Impl::attach_storage(const std::string& lib, const spec::ServiceSpec& spec) {
  VolumePaths volume_paths;
  auto storage = co_await this->storage.write();
  // Anonymous volumes and S3 mounts are written down before they are made.
  storage->set_record(creation_record());
  for (const auto& entry : spec.storage) {
    const auto& v = entry.value;
    if (const auto* named = std::get_if<spec::StorageSpec::Named>(&v)) {
      auto path = storage->ensure_volume(named->name);
      if (!path)
        co_return agent_error::create_failed(lib, "failed to ensure volume '" + named->name + "': " + path.error().flat());
      auto attached = storage->attach_volume(named->name, lib);
      if (!attached)
        co_return agent_error::create_failed(lib, "failed to attach volume '" + named->name + "': " + attached.error().flat());
      volume_paths[named->name] = *path;
    } else if (const auto* anon = std::get_if<spec::StorageSpec::Anonymous>(&v)) {
      auto path = storage->ensure_anonymous_volume(lib, anon->target);
      if (!path)
        co_return agent_error::create_failed(
            lib, "failed to create anonymous volume for '" + anon->target + "': " + path.error().flat());
      volume_paths[anonymous_volume_name(anon->target)] = *path;
    } else if (const auto* s3 = std::get_if<spec::StorageSpec::S3>(&v)) {
      StorageManager* manager = &*storage;
      auto path = co_await core::run_blocking([&] { return manager->mount_s3(s3->bucket, s3->prefix, s3->endpoint, lib); });
      if (!path)
        co_return agent_error::create_failed(lib, "failed to mount S3 bucket '" + s3->bucket + "': " + path.error().flat());
      volume_paths[s3_volume_key(s3->bucket, s3->prefix, s3->endpoint)] = *path;
    }
  }
  co_return volume_paths;
}

namespace {

// The shared root's name for the image's layers as the blob cache's manifest
// lists them; nothing when the cache has no usable manifest.
Task<std::optional<std::string>> cached_root_key(registry::BlobCache& cache, const std::string& image) {
  auto manifest = co_await cached_manifest(cache, image);
  if (!manifest || !*manifest) co_return std::nullopt;
  std::vector<LayerIdentity> ids;
  for (const auto& d : (*manifest)->layers) ids.push_back(LayerIdentity{d.digest, d.media_type});
  co_return image_root_key(ids);
}

std::optional<std::string> root_key_of(const std::vector<registry::Layer>& layers) {
  std::vector<LayerIdentity> ids;
  for (const auto& l : layers) ids.push_back(LayerIdentity{l.digest, l.media_type});
  return image_root_key(ids);
}

}  // namespace

Task<Status> OciRuntime::Impl::prepare_root(obs::Span& span, const std::string& lib, const spec::ServiceSpec& spec,
                                            const fs::path& bundle) {
  auto& s = *this;
  const std::string& image = spec.image.name;
  const bool shared = s.roots_shared.load() >= 0 ? s.roots_shared.load() == 1
                                                 : co_await core::run_blocking([&s] { return s.shares_roots(); });

  auto mount_on = [&](const fs::path& lower) -> Status {
    auto mounted = mount_container_root(lower, bundle);
    if (!mounted) return agent_error::create_failed(lib, "failed to mount the root file system: " + mounted.error().flat());
    KORVAN_DEBUG(kTarget, "root file system mounted over the shared image root",
                 {{"container", lib}, {"image_root", path_text(lower)}});
    return core::ok();
  };

  // An image already unpacked (the policy Always asks the registry first):
  // no layer is read at all.
  bool adopted = false;
  if (shared && spec.image.pull_policy != spec::PullPolicy::Always) {
    adopted = true;
    if (auto adopted = co_await s.adopt_from_store(image); !adopted)
      co_return agent_error::pull_failed(image, adopted.error().flat());
    if (auto key = co_await cached_root_key(*s.blob_cache, image)) {
      auto mounted = co_await core::run_blocking([&]() -> std::optional<Status> {
        auto lower = s.image_roots.find(*key);
        if (!lower) return std::nullopt;
        return mount_on(*lower);
      });
      if (mounted) co_return std::move(*mounted);
    }
  }

  auto layers = co_await s.fetch_layers(spec, adopted);
  if (!layers) co_return std::move(layers).error();

  if (shared) {
    if (auto key = root_key_of(*layers)) {
      OCI_LOG(span, DEBUG, "unpacking the image once for its containers", {{"image", image}, {"layer_count", layers->size()}});
      auto mounted = co_await core::run_blocking([&]() -> Status {
        auto lower = s.image_roots.ensure_blocking(*key, *layers);
        if (!lower) return agent_error::create_failed(lib, "failed to extract rootfs: " + lower.error().flat());
        return mount_on(*lower);
      });
      layers->clear();
      co_return mounted;
    }
  }

  // Unpack every layer over whatever the root file system holds.
  OCI_LOG(span, DEBUG, "extracting layers to container rootfs", {{"container", lib}, {"layer_count", layers->size()}});
  registry::LayerUnpacker unpacker(bundle / "rootfs");
  auto unpacked = co_await unpacker.unpack_layers(*layers);
  if (!unpacked) co_return agent_error::create_failed(lib, "failed to extract rootfs: " + unpacked.error().flat());
  co_return core::ok();
}

Task<Status> OciRuntime::Impl::prepare_bundle(obs::Span& span, const ContainerId& id, const spec::ServiceSpec& spec) {
  auto& s = *this;
  const std::string lib = lib_id_of(id);
  const std::string& image = spec.image.name;
  const fs::path bundle = s.bundle_of(lib);
  const fs::path spec_file = bundle / "config.json";
  const fs::path logs = s.logs_of(lib);

  // The root file system.
  if (auto root = co_await s.prepare_root(span, lib, spec, bundle); !root) co_return root;

  // Image defaults from an earlier pull.
  std::optional<registry::ImageConfig> image_config;
  {
    auto guard = co_await s.image_configs.read();
    if (auto it = guard->find(image); it != guard->end()) image_config = it->second;
  }

  // Storage.
  auto volume_paths = co_await s.attach_storage(lib, spec);
  if (!volume_paths) co_return std::move(volume_paths).error();

  // The replica's resolv.conf, when it has its own network and was given a
  // DNS server: a file of the bundle, mounted read-only.
  const std::optional<ReplicaNetwork> network = spec.host_network ? std::nullopt : s.network_of(lib);
  const bool has_resolv_conf = network && network->nameserver;

  // The runtime spec.
  BundleBuilder builder;
  if (has_resolv_conf) builder.resolv_conf = bundle / "resolv.conf";
  builder.bundle_path = bundle;
  builder.image_config = std::move(image_config);
  builder.volume_paths = *volume_paths;
  builder.host_network = spec.host_network;
  builder.cgroups_path = oci_cgroups_path(lib, s.config.use_systemd);
  auto doc = build_oci_spec(builder, id, spec, *volume_paths);
  if (!doc) co_return std::move(doc).error();

  // resolv.conf, config.json and the log directory, in one go.
  std::string text = doc->dump(2);
  auto written = co_await core::run_blocking([&]() -> Status {
    if (auto resolv_conf = write_resolv_conf(bundle, network); !resolv_conf)
      return agent_error::create_failed(lib, "failed to write resolv.conf: " + resolv_conf.error().flat());
    // The document holds the service's environment, secrets included: it is
    // the runtime's alone from the moment it exists (an older file keeps its
    // mode through O_TRUNC, so the mode is set again before any byte).
    core::UniqueFd fd(::open(spec_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    auto spec_failed = [&](int err) {
      return agent_error::create_failed(id.to_string(), "failed to write config.json: " + core::Error::from_errno(err).flat());
    };
    if (!fd.valid()) return spec_failed(errno);
    if (::fchmod(fd.get(), 0600) != 0) return spec_failed(errno);
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return spec_failed(errno);
      off += static_cast<std::size_t>(n);
    }
    // Private whatever the umask, and refused when another user made it.
    if (auto made = core::ensure_trusted_dir(logs, 0700); !made)
      return agent_error::create_failed(id.to_string(), "failed to create log dir: " + made.error().flat());
    return core::ok();
  });
  if (!written) co_return written;
  OCI_LOG(span, DEBUG, "Wrote OCI config.json at " + path_text(spec_file) + " for container " + id.to_string());

  co_return core::ok();
}

Task<Status> OciRuntime::Impl::create_from_prepared(obs::Span& span, const ContainerId& id, const std::string& image) {
  auto& s = *this;
  const std::string lib = lib_id_of(id);
  const fs::path bundle = s.bundle_of(lib);
  const fs::path rootfs = bundle / "rootfs";
  const fs::path logs = s.logs_of(lib);
  const fs::path out_log = logs / "stdout.log";
  const fs::path err_log = logs / "stderr.log";

  // The runtime's create, under the library lock.
  auto created = co_await run_job<Done>(
      [&]() -> core::Result<Done> {
        auto st = s.create_from_bundle(lib, bundle, out_log, err_log, false, nullptr);
        if (!st) return std::move(st).error();
        return Done{};
      },
      [&](std::string reason) { return agent_error::create_failed(lib, reason); });
  if (!created) {
    const auto& err = created.error();
    if (err.has(Errc::CreateFailed)) co_return std::move(created).error();
    // Log files (already a "failed to create stdout log: ..." text) name the
    // ContainerId form, like the other file steps; the rest the library id.
    std::string text_of = err.flat();
    if (text_of.rfind("failed to create std", 0) == 0) co_return agent_error::create_failed(id.to_string(), text_of);
    co_return agent_error::create_failed(lib, text_of);
  }

  // Record.
  {
    auto guard = co_await s.containers.write();
    (*guard)[lib] = ContainerRecord{image, bundle, rootfs, out_log, err_log, std::nullopt};
  }
  OCI_LOG(span, INFO, "Container " + lib + " created successfully");
  co_return core::ok();
}

Task<void> OciRuntime::Impl::undo_create(obs::Span& span, const std::string& lib) {
  auto& s = *this;
  const fs::path bundle = s.bundle_of(lib);
  const fs::path state_dir = s.state_of(lib);
  auto deleted = co_await core::run_blocking([&s, &lib, &state_dir]() -> Status {
    if (!metadata_readable(state_dir)) return core::ok();
    return s.cli.remove(lib, true);
  });
  if (!deleted) OCI_LOG(span, WARN, "Failed to delete the half-created container " + lib + ": " + deleted.error().flat());
  if (auto init = s.tracked(lib)) {
    (void)co_await s.await_exit(init, kKillSettle);
    s.forget_init(lib);
  }
  if (exists_no_follow(bundle)) {
    auto removed = co_await core::run_blocking([&bundle] { return remove_bundle(bundle); });
    if (!removed) OCI_LOG(span, WARN, "Failed to remove the bundle of " + lib + ": " + removed.error().flat());
  }
  if (deleted && exists_no_follow(state_dir)) {
    auto removed = co_await core::run_blocking([&state_dir] { return remove_tree(state_dir); });
    if (!removed) OCI_LOG(span, WARN, "Failed to remove state dir " + path_text(state_dir) + ": " + removed.error().flat());
  }
  // The anonymous volumes stay: they are the replica's, which a later
  // creation under the same id (a restart that failed once) finds again.
}

// ---------------------------------------------------------------------------
// Start, state, stop, wait

void OciRuntime::set_replica_network(const ContainerId& id, const ReplicaNetwork& network) {
  std::lock_guard lock(impl_->networks_mu);
  impl_->networks[lib_id_of(id)] = network;
}

Task<Status> OciRuntime::start_container(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  obs::Span span(obs::Level::Info, kTarget, "start_container",
                 {{"id", id.debug_text()}, {"otel.name", "container.start"}, {"container.id", lib}, {"service.name", id.service}});
  OCI_LOG(span, INFO, "Starting container " + lib);
  if (!is_safe_container_name(lib))
    co_return agent_error::start_failed(lib, "failed to load container: container \"" + lib + "\" does not exist");

  struct StartOutcome {
    std::optional<std::uint32_t> pid;
    bool recreated = false;
  };
  auto started = co_await run_job<StartOutcome>(
      [&]() -> core::Result<StartOutcome> {
        auto guard = LibraryLock::instance().acquire();
        if (!guard) return agent_error::start_failed(lib, guard.error().flat());
        if (!metadata_readable(s.state_of(lib)))
          return agent_error::start_failed(lib, "failed to load container: container \"" + lib + "\" does not exist");
        StartOutcome out;
        auto first = s.start_init(lib);
        std::optional<pid_t> started_pid;
        if (first) started_pid = *first;
        if (!first) {
          // A container whose process has ended cannot be started again; a
          // supervisor restart means: delete it and create it anew from its
          // bundle (logs are kept), then start that.
          auto state = s.cli.state(lib);
          if (!state) return agent_error::start_failed(lib, "failed to load container: " + state.error().flat());
          if (state->status != OciStatus::Stopped)
            return agent_error::start_failed(lib, "failed to start container: " + first.error().flat());
          if (auto init = s.tracked(lib)) s.poll_exit(*init);
          s.forget_init(lib);
          core::Status deleted;
          if (!s.clean_up_in_process(lib)) deleted = s.cli.remove(lib, false);
          if (!deleted) return agent_error::start_failed(lib, "failed to delete the stopped container: " + deleted.error().flat());
          fs::path bundle = s.bundle_of(lib);
          auto recreated = s.create_from_bundle(lib, bundle, s.logs_of(lib) / "stdout.log", s.logs_of(lib) / "stderr.log",
                                                true, &*guard);
          if (!recreated) return agent_error::start_failed(lib, "failed to re-create the stopped container: " + recreated.error().flat());
          auto second = s.start_init(lib);
          if (!second) return agent_error::start_failed(lib, "failed to start container: " + second.error().flat());
          started_pid = *second;
          out.recreated = true;
        }
        if (auto init = s.tracked(lib)) {
          out.pid = static_cast<std::uint32_t>(init->pid);
        } else if (started_pid) {
          out.pid = static_cast<std::uint32_t>(*started_pid);
        } else {
          auto state = s.cli.state(lib);
          if (state) out.pid = state->pid;
        }
        return out;
      },
      [&](std::string reason) { return agent_error::start_failed(id.to_string(), reason); });
  if (!started) co_return std::move(started).error();
  if (started->recreated) OCI_LOG(span, INFO, "Container " + lib + " had exited; re-created it from its bundle");
  {
    auto guard = co_await s.containers.write();
    if (auto it = guard->find(lib); it != guard->end()) it->second.pid = started->pid;
  }
  OCI_LOG(span, INFO, "Container " + lib + " started with PID " + debug_pid(started->pid));
  co_return core::ok();
}

Task<core::Result<ContainerState>> OciRuntime::container_state(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  obs::Span span(obs::Level::Info, kTarget, "container_state",
                 {{"id", id.debug_text()}, {"otel.name", "container.state"}, {"container.id", lib}});
  if (!is_safe_container_name(lib) || !metadata_readable(s.state_of(lib)))
    co_return agent_error::not_found(lib, "container state directory not found");
  auto init = s.tracked(lib);
  if (init) {
    if (auto st = s.poll_exit(*init)) co_return ContainerState::exited(st->shell_code());
  }
  auto state = co_await run_job<OciState>([&] { return s.cli.state(lib); },
                                          [&](std::string reason) { return core::Error::make(reason); });
  if (!state) {
    // Only the runtime's own word makes the container gone. A question that
    // failed (no descriptor left for the pipe, the runtime crashed or hung)
    // says nothing about the container, and must not be read as its end.
    const std::string why = state.error().flat();
    if (why.find("does not exist") != std::string::npos)
      co_return agent_error::not_found(lib, "failed to load container: " + why);
    co_return agent_error::internal("failed to query the state of container " + lib + ": " + why);
  }
  switch (state->status) {
    case OciStatus::Creating:
    case OciStatus::Created: co_return ContainerState::pending();
    case OciStatus::Running: co_return ContainerState::running();
    case OciStatus::Paused: co_return ContainerState::stopping();
    case OciStatus::Stopped: {
      // Ours: the status reaped now (the runtime saw the end first). Not
      // ours (created by an earlier agent process): unknowable, 0.
      if (init) {
        auto st = co_await s.await_exit(init, std::chrono::seconds(5));
        if (st) co_return ContainerState::exited(st->shell_code());
      }
      co_return ContainerState::exited(0);
    }
  }
  co_return ContainerState::exited(0);
}

namespace {

// The outcome of one signal round.
struct SignalResult {
  bool sent = false;
  std::optional<std::string> failure;  // the runtime's error when sending failed
};

}  // namespace

Task<Status> OciRuntime::remove_replica_data(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  auto storage = co_await s.storage.write();
  storage->set_record(s.creation_record());
  StorageManager* manager = &*storage;
  auto removed = co_await core::run_blocking([manager, &lib] { return manager->remove_anonymous_volumes(lib); });
  if (!removed)
    co_return agent_error::internal("failed to remove the anonymous volumes of " + lib + ": " + removed.error().flat());
  co_return core::ok();
}

void OciRuntime::set_creation_record(core::CreationRecordSharedPtr record) {
  std::lock_guard lock(impl_->record_mu);
  impl_->record = std::move(record);
}

Task<Status> OciRuntime::stop_container(const ContainerId& id, core::Duration timeout) {
  const std::vector<ContainerId> ids{id};
  auto stopped = co_await stop_containers(ids, timeout);
  co_return std::move(stopped.front());
}

Task<std::vector<Status>> OciRuntime::stop_containers(const std::vector<ContainerId>& ids, core::Duration timeout) {
  auto& s = *impl_;
  const auto grace = timeout.to_chrono();

  // Sends `signal` unless the container is known to have ended.
  auto signal_round = [&s](std::string lib, const char* signal) -> Task<core::Result<SignalResult>> {
    return run_job<SignalResult>(
        [&s, lib, signal]() -> core::Result<SignalResult> {
          if (!is_safe_container_name(lib) || !metadata_readable(s.state_of(lib)))
            return agent_error::not_found(lib, "failed to load container: container \"" + lib + "\" does not exist");
          auto init = s.tracked(lib);
          if (init) {
            if (s.poll_exit(*init)) return SignalResult{};
          } else {
            auto state = s.cli.state(lib);
            if (!state) return agent_error::not_found(lib, "failed to load container: " + state.error().flat());
            if (state->status == OciStatus::Creating || state->status == OciStatus::Stopped) return SignalResult{};
          }
          auto sent = s.cli.kill(lib, signal, true);
          if (!sent) return SignalResult{false, sent.error().flat()};
          return SignalResult{true, std::nullopt};
        },
        [lib](std::string reason) { return agent_error::not_found(lib, reason); });
  };

  // One entry per container, in the order given; `result` set once its
  // stop is decided.
  struct Stopping {
    std::string lib;
    obs::Span span;
    std::shared_ptr<InitProcess> init;
    std::optional<Status> result;
    bool killed = false;  // SIGKILL sent to an init of ours: its end is awaited
  };
  std::vector<Stopping> all;
  all.reserve(ids.size());
  for (const auto& id : ids) {
    const std::string lib = lib_id_of(id);
    all.push_back(Stopping{
        lib,
        obs::Span(obs::Level::Info, kTarget, "stop_container",
                  {{"id", id.debug_text()}, {"timeout", core::debug_duration(timeout)}, {"otel.name", "container.stop"},
                   {"container.id", lib}, {"service.name", id.service},
                   {"timeout_ms", static_cast<std::uint64_t>(timeout.secs * 1000 + timeout.nanos / 1000000)}}),
        nullptr, std::nullopt, false});
  }

  // Polite stop: every container is asked, in order, before any is waited for.
  for (auto& c : all) {
    OCI_LOG(c.span, INFO, "Stopping container " + c.lib + " with " + core::debug_duration(timeout) + " timeout");
    auto polite = co_await signal_round(c.lib, "SIGTERM");
    if (!polite) {
      c.result = std::move(polite).error();
      continue;
    }
    if (polite->failure)
      OCI_LOG(c.span, DEBUG, "SIGTERM failed (container may already be stopped): " + *polite->failure);
    c.init = s.tracked(c.lib);
  }

  // One grace period for all: each wait gets what is left of it, so the
  // waits overlap. An event on the init's pidfd when it is ours, else polls.
  const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), grace);
  auto left = [&deadline] {
    return std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto& c = all[i];
    if (c.result) continue;
    if (c.init) {
      if (!timeout.is_zero() && co_await s.await_exit(c.init, left())) {
        OCI_LOG(c.span, INFO, "Container " + c.lib + " stopped gracefully");
        c.result = core::ok();
      }
      continue;
    }
    for (bool first = true; first || std::chrono::steady_clock::now() <= deadline; first = false) {
      auto state = co_await container_state(ids[i]);
      if (!state) {
        c.result = std::move(state).error();
        break;
      }
      if (state->is_stopped()) {
        OCI_LOG(c.span, INFO, "Container " + c.lib + " stopped gracefully");
        c.result = core::ok();
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      co_await sleep_for(kPollInterval);
    }
  }

  // Those still running are killed, in order.
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto& c = all[i];
    if (c.result) continue;
    OCI_LOG(c.span, DEBUG, "Container " + c.lib + " did not stop gracefully, sending SIGKILL");
    auto forced = co_await signal_round(c.lib, "SIGKILL");
    if (!forced) {
      c.result = std::move(forced).error();
      continue;
    }
    if (forced->failure) {
      // A failed kill is only fine when the container has ended anyway.
      OCI_LOG(c.span, WARN, "SIGKILL failed: " + *forced->failure);
      auto state = co_await container_state(ids[i]);
      if (!state || !state->is_stopped()) {
        c.result = agent_error::internal("failed to kill container " + c.lib + ": " + *forced->failure);
        continue;
      }
    } else if (c.init && forced->sent) {
      c.killed = true;
      continue;
    }
    OCI_LOG(c.span, INFO, "Container " + c.lib + " killed");
    c.result = core::ok();
  }
  // And their ends awaited, again within one period for all.
  const auto settled = std::chrono::steady_clock::now() + kKillSettle;
  for (auto& c : all) {
    if (!c.killed) continue;
    const auto rest = std::max(std::chrono::steady_clock::duration::zero(), settled - std::chrono::steady_clock::now());
    if (!co_await s.await_exit(c.init, rest)) {
      c.result = agent_error::internal("container " + c.lib + " is still running after SIGKILL");
      continue;
    }
    OCI_LOG(c.span, INFO, "Container " + c.lib + " killed");
    c.result = core::ok();
  }

  std::vector<Status> out;
  out.reserve(all.size());
  for (auto& c : all) out.push_back(std::move(*c.result));
  co_return out;
}

Task<core::Result<std::int32_t>> OciRuntime::wait_container(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  KORVAN_DEBUG(kTarget, "waiting for container to exit", {{"container", lib}});
  auto start = std::chrono::steady_clock::now();
  auto timeout_error = [] { return agent_error::timeout(std::chrono::seconds(kWaitLimit)); };
  if (auto init = s.tracked(lib)) {
    auto st = co_await s.await_exit(init, kWaitLimit);
    if (!st) co_return timeout_error();
    KORVAN_DEBUG(kTarget, "container exited", {{"container", lib}, {"exit_code", st->shell_code()}});
    co_return st->shell_code();
  }
  for (;;) {
    if (std::chrono::steady_clock::now() - start > kWaitLimit) co_return timeout_error();
    auto state = co_await container_state(id);
    if (!state && state.error().has(Errc::NotFound)) {
      // Gone (removed, or never made here): nothing is left to wait for.
      KORVAN_DEBUG(kTarget, "container not found, treating as exited", {{"container", lib}});
      co_return 0;
    }
    if (!state) co_return std::move(state).error();
    if (state->kind() == ContainerState::Kind::Exited) {
      KORVAN_DEBUG(kTarget, "container exited", {{"container", lib}, {"exit_code", state->code()}});
      co_return state->code();
    }
    if (state->kind() == ContainerState::Kind::Failed) {
      KORVAN_WARN(kTarget, "container failed", {{"container", lib}, {"reason", state->reason()}});
      co_return agent_error::internal("container failed: " + state->reason());
    }
    co_await sleep_for(kPollInterval);
  }
}

// ---------------------------------------------------------------------------
// Removal, pid, address

Task<Status> OciRuntime::remove_container(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  obs::Span span(obs::Level::Info, kTarget, "remove_container",
                 {{"id", id.debug_text()}, {"otel.name", "container.remove"}, {"container.id", lib}, {"service.name", id.service}});
  OCI_LOG(span, INFO, "Removing container " + lib);
  if (!is_safe_container_name(lib)) {
    OCI_LOG(span, WARN, "Container " + lib + " not loaded, it may already be removed: invalid container id");
    co_return core::ok();
  }
  const fs::path state_dir = s.state_of(lib);
  const fs::path bundle = s.bundle_of(lib);

  // The runtime's forced delete. Whether the container may still run
  // decides whether its files may go.
  struct Deleted {
    bool may_still_run = false;
  };
  auto deleted = co_await run_job<Deleted>(
      [&]() -> core::Result<Deleted> {
        if (!metadata_readable(state_dir)) {
          KORVAN_WARN(kTarget, "Failed to load container " + lib + ", it may already be removed: container \"" + lib +
                                   "\" does not exist");
          return Deleted{};
        }
        if (s.clean_up_in_process(lib)) return Deleted{};
        auto removed = s.cli.remove(lib, true);
        if (removed) return Deleted{};
        KORVAN_WARN(kTarget, "The runtime's delete of container " + lib + " failed: " + removed.error().flat());
        auto state = s.cli.state(lib);
        bool gone_or_stopped = !state ? !metadata_readable(state_dir) : state->status == OciStatus::Stopped;
        return Deleted{!gone_or_stopped};
      },
      [&](std::string reason) { return core::Error::make(reason); });
  if (!deleted) {
    OCI_LOG(span, WARN, "The blocking removal task failed: " + deleted.error().flat());
    deleted = Deleted{true};
  }

  // The init process: reap it (the forced delete killed it).
  if (auto init = s.tracked(lib); init && !deleted->may_still_run) {
    (void)co_await s.await_exit(init, kKillSettle);
    s.forget_init(lib);
  }

  if (deleted->may_still_run) {
    OCI_LOG(span, WARN, "Keeping the bundle and state of container " + lib +
                            ": it could not be deleted and may still be running");
  } else {
    // Bundle and state directory, never following a link out of them.
    struct Removed {
      Status bundle;
      Status state;
    };
    auto removed = co_await core::run_blocking([&bundle, &state_dir] {
      Removed out;
      if (exists_no_follow(bundle)) out.bundle = remove_bundle(bundle);
      if (exists_no_follow(state_dir)) out.state = remove_tree(state_dir);
      return out;
    });
    if (!removed.bundle) {
      auto err = agent_error::create_failed(id.to_string(), "failed to remove bundle: " + removed.bundle.error().flat());
      OCI_LOG(span, WARN, "Failed to cleanup bundle for " + lib + ": " + err.flat());
    }
    if (!removed.state)
      OCI_LOG(span, WARN, "Failed to remove state dir " + path_text(state_dir) + ": " + removed.state.error().flat());
    // Anonymous volumes stay for the replica (remove_replica_data).
    auto storage = co_await s.storage.write();
    // The S3 mounts that no other container uses any more.
    StorageManager* manager = &*storage;
    auto released = co_await core::run_blocking([manager, &lib] { return manager->release_s3_mounts(lib); });
    if (!released)
      OCI_LOG(span, WARN, "failed to unmount S3 volumes", {{"container", lib}, {"error", released.error().flat()}});
  }
  {
    auto guard = co_await s.containers.write();
    guard->erase(lib);
  }
  // A container that may still run is not removed: saying so keeps it on its
  // owner's record, where a later removal can try again.
  if (deleted->may_still_run)
    co_return agent_error::internal("failed to remove container " + lib + ": it could not be deleted and may still be running");
  OCI_LOG(span, INFO, "Container " + lib + " removed");
  co_return core::ok();
}

Task<core::Result<std::optional<std::uint32_t>>> OciRuntime::get_container_pid(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  obs::Span span(obs::Level::Info, kTarget, "get_container_pid",
                 {{"id", id.debug_text()}, {"otel.name", "container.get_pid"}, {"container.id", lib}});
  if (!is_safe_container_name(lib) || !metadata_readable(s.state_of(lib)))
    co_return agent_error::not_found(lib, "container state directory not found");
  std::optional<std::uint32_t> pid;
  auto init = s.tracked(lib);
  if (init && !s.poll_exit(*init)) {
    pid = static_cast<std::uint32_t>(init->pid);
  } else if (!init) {
    auto state = co_await run_job<OciState>([&] { return s.cli.state(lib); },
                                            [&](std::string reason) { return core::Error::make(reason); });
    if (!state) co_return agent_error::not_found(lib, "failed to load container: " + state.error().flat());
    pid = state->pid;
  }
  OCI_LOG(span, DEBUG, "retrieved container PID", {{"container", lib}, {"pid", debug_pid(pid)}});
  co_return pid;
}

Task<core::Result<std::optional<IpAddr>>> OciRuntime::get_container_ip(const ContainerId&) {
  co_return std::optional<IpAddr>();
}

Task<core::Result<std::vector<ContainerId>>> OciRuntime::list_containers(const std::string& deployment) {
  auto& s = *impl_;
  // The runtime's root holds containers only; a bundle without runtime state
  // (a creation cut short by a crash) is listed too, so its removal can take
  // it away. Entries whose names are not container names are not ours.
  auto listed = co_await core::run_blocking([&s, &deployment]() -> core::Result<std::vector<ContainerId>> {
    std::set<std::string> seen;
    std::vector<ContainerId> ids;
    for (const fs::path& dir : {s.config.state_dir, s.config.bundle_dir}) {
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return agent_error::internal("failed to list " + path_text(dir) + ": " + io_text(ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto id = parse_container_name(name);
        if (!id || id->deployment != deployment || !seen.insert(name).second) continue;
        ids.push_back(std::move(*id));
      }
      if (ec) return agent_error::internal("failed to list " + path_text(dir) + ": " + io_text(ec));
    }
    sort_container_ids(ids);
    return ids;
  });
  co_return listed;
}

Task<core::Result<KeptLogs>> OciRuntime::kept_logs(const std::string& deployment) {
  auto& s = *impl_;
  // The log directories outlive their bundles; one per container name, and
  // nothing is looked at through a link.
  auto kept = co_await core::run_blocking([&s, &deployment]() -> core::Result<KeptLogs> {
    KeptLogs out{{}, s.logs_root()};
    std::error_code ec;
    fs::directory_iterator it(out.place, ec);
    if (ec == std::errc::no_such_file_or_directory) return out;
    if (ec) return agent_error::internal("failed to list " + path_text(out.place) + ": " + io_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      auto id = parse_container_name(it->path().filename().string());
      std::error_code type_ec;
      if (!id || id->deployment != deployment || !fs::is_directory(it->symlink_status(type_ec))) continue;
      out.ids.push_back(std::move(*id));
    }
    if (ec) return agent_error::internal("failed to list " + path_text(out.place) + ": " + io_text(ec));
    sort_container_ids(out.ids);
    return out;
  });
  co_return kept;
}

// ---------------------------------------------------------------------------
// Exec

Task<core::Result<ExecOutput>> OciRuntime::exec(const ContainerId& id, const std::vector<std::string>& command) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  obs::Span span(obs::Level::Info, kTarget, "exec",
                 {{"id", id.debug_text()}, {"cmd", string_list_debug(command)}, {"otel.name", "container.exec"},
                  {"container.id", lib}, {"command", string_list_debug(command)}});
  if (command.empty()) co_return agent_error::invalid_spec("exec command cannot be empty");
  OCI_LOG(span, DEBUG, "Executing " + string_list_debug(command) + " in container " + lib);
  if (!is_safe_container_name(lib))
    co_return agent_error::create_failed(lib, "failed to exec in container: container \"" + lib + "\" does not exist");

  const std::string exec_id = new_uuid_v4();
  const fs::path dir = s.config.exec_dir / ("exec-" + exec_id);
  // The scratch directory goes on every path out of here, but never while
  // the process that writes into it may still run: when the wait for it is
  // abandoned (the caller dropped the task), the process is killed and a
  // background thread reaps it and then removes the directory (the program
  // joins it before it exits).
  struct Scratch {
    fs::path dir;
    pid_t pid = 0;  // started and not yet seen to end
    ~Scratch() {
      if (pid <= 0) {
        (void)remove_tree(dir);
        return;
      }
      ::kill(pid, SIGKILL);  // still our unreaped child: the pid is its own
      // With no thread to wait with, the directory stays rather than go early.
      (void)core::start_background_thread([dir = dir, pid = pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        (void)remove_tree(dir);
      });
    }
  };
  if (auto made = core::make_dirs_with_mode(dir, 0700); !made)
    co_return agent_error::create_failed(exec_id, "failed to create exec dir: " + made.error().flat());
  Scratch scratch{dir};
  core::UniqueFd out(::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.valid())
    co_return agent_error::create_failed(exec_id, "failed to create stdout file: " + core::Error::from_errno(errno).flat());
  core::UniqueFd err(::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!err.valid())
    co_return agent_error::create_failed(exec_id, "failed to create stderr file: " + core::Error::from_errno(errno).flat());

  auto started = co_await run_job<pid_t>(
      [&]() -> core::Result<pid_t> {
        auto pid = s.cli.exec_detached(lib, command, out.get(), err.get(), dir / "pid", dir / "runtime.log");
        if (!pid) return agent_error::create_failed(lib, "failed to exec in container: " + pid.error().flat());
        return *pid;
      },
      [&](std::string reason) { return agent_error::create_failed(lib, reason); });
  out.reset();
  err.reset();
  if (!started) co_return std::move(started).error();

  // The process is our child now (we are the subreaper). It is always waited
  // for, with a time limit after which it is killed: through a pidfd, or,
  // when none can be had (no descriptor left), by polling its status.
  scratch.pid = *started;
  std::shared_ptr<InitProcess> init;
  if (int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *started, 0)); pidfd >= 0) {
    init = std::make_shared<InitProcess>();
    init->pid = *started;
    init->pidfd.reset(pidfd);
  }
  auto wait = [&](std::chrono::nanoseconds limit) -> Task<std::optional<core::ExitStatus>> {
    if (init) return s.await_exit(init, limit);
    return poll_child_exit(*started, limit);
  };
  auto st = co_await wait(s.config.exec_timeout);
  const bool timed_out = !st;
  if (timed_out) {
    if (init) ::syscall(SYS_pidfd_send_signal, init->pidfd.get(), SIGKILL, nullptr, 0);
    else ::kill(*started, SIGKILL);
    // Its output files stay until it has ended, however long the kernel takes.
    for (bool warned = false; !(st = co_await wait(kKillSettle)); warned = true) {
      if (!warned)
        OCI_LOG(span, WARN, "exec process " + std::to_string(*started) + " in container " + lib +
                                " has not ended after SIGKILL; waiting for it");
      co_await sleep_for(kPollInterval);
    }
  }
  scratch.pid = 0;
  if (timed_out) co_return agent_error::timeout(s.config.exec_timeout);

  ExecOutput result;
  result.exit_code = st->shell_code();
  auto read_out = co_await core::run_blocking([&] { return read_utf8_file(dir / "stdout", s.config.exec_output_limit); });
  auto read_err = co_await core::run_blocking([&] { return read_utf8_file(dir / "stderr", s.config.exec_output_limit); });
  if (read_out) result.stdout_text = std::move(*read_out);
  if (read_err) result.stderr_text = std::move(*read_err);
  co_return result;
}

// ---------------------------------------------------------------------------
// Logs and statistics

namespace {

// The rotated file (".1") and then the current one.
std::optional<std::string> read_log_file(const fs::path& path) {
  fs::path rotated = path;
  rotated += ".1";
  std::optional<std::string> out;
  for (const fs::path& p : {rotated, path}) {
    if (!metadata_readable(p)) continue;
    auto text = read_utf8_file(p);
    if (!text) continue;
    out = out.value_or("") + *text;
  }
  return out;
}

}  // namespace

// A container's two log files: where its record says, else where its
// bundle keeps them.
Task<std::pair<fs::path, fs::path>> OciRuntime::log_files(const ContainerId& id) {
  auto& s = *impl_;
  {
    auto guard = co_await s.containers.read();
    if (auto it = guard->find(lib_id_of(id)); it != guard->end()) {
      co_return std::make_pair(it->second.stdout_log, it->second.stderr_log);
    }
  }
  co_return std::make_pair(logs_dir(id) / "stdout.log", logs_dir(id) / "stderr.log");
}

namespace {

// A follower per stream, kept in the cursor between reads.
struct FollowedLogs {
  FollowedLogs(const fs::path& out, const fs::path& err) : out(out), err(err) {}
  LogFollower out;
  LogFollower err;
};

}  // namespace

Task<core::Result<std::vector<std::string>>> OciRuntime::follow_logs(const ContainerId& id, LogCursor& cursor) {
  const std::string lib = lib_id_of(id);
  auto [out_log, err_log] = co_await log_files(id);
  std::vector<std::string> lines;
  if (!is_safe_container_name(lib)) co_return lines;
  if (!cursor.held) cursor.held = std::make_shared<FollowedLogs>(out_log, err_log);
  auto followed = std::static_pointer_cast<FollowedLogs>(cursor.held);
  co_await core::run_blocking([&] {
    followed->out.read("[stdout] ", lines);
    followed->err.read("[stderr] ", lines);
  });
  cursor.started = true;
  co_return lines;
}

Task<core::Result<std::string>> OciRuntime::container_logs(const ContainerId& id, std::size_t tail) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  fs::path out_log, err_log;
  {
    auto guard = co_await s.containers.read();
    if (auto it = guard->find(lib); it != guard->end()) {
      out_log = it->second.stdout_log;
      err_log = it->second.stderr_log;
    } else {
      out_log = logs_dir(id) / "stdout.log";
      err_log = logs_dir(id) / "stderr.log";
    }
  }
  if (!is_safe_container_name(lib)) co_return std::string();
  auto [out, err] = co_await core::run_blocking([&] { return std::make_pair(read_log_file(out_log), read_log_file(err_log)); });
  std::string text;
  if (out && !out->empty()) text += "[stdout]\n" + *out;
  if (err && !err->empty()) {
    if (!text.empty()) text += '\n';
    text += "[stderr]\n" + *err;
  }
  if (tail > 0) {
    auto lines = split_lines(text);
    if (lines.size() > tail) {
      std::string cut;
      for (std::size_t i = lines.size() - tail; i < lines.size(); ++i) {
        if (!cut.empty() || i != lines.size() - tail) cut += '\n';
        cut += lines[i];
      }
      text = std::move(cut);
    }
  }
  co_return text;
}

Task<core::Result<std::vector<std::string>>> OciRuntime::get_logs(const ContainerId& id) {
  const std::string lib = lib_id_of(id);
  auto [out_log, err_log] = co_await log_files(id);
  std::vector<std::string> lines;
  if (!is_safe_container_name(lib)) co_return lines;
  auto [out, err] = co_await core::run_blocking([&] { return std::make_pair(read_log_file(out_log), read_log_file(err_log)); });
  if (out)
    for (auto line : split_lines(*out)) lines.push_back("[stdout] " + std::string(line));
  if (err)
    for (auto line : split_lines(*err)) lines.push_back("[stderr] " + std::string(line));
  co_return lines;
}

Task<core::Result<ContainerStats>> OciRuntime::get_container_stats(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  if (!is_safe_container_name(lib))
    co_return agent_error::internal("failed to read cgroup stats for container " + lib + ": invalid container id");
  fs::path relative = container_cgroup(lib, s.config.use_systemd);
  KORVAN_DEBUG(kTarget, "reading container stats from cgroups",
               {{"container", lib}, {"cgroup_path", path_text(s.stats.directory(relative))}});
  auto stats = co_await core::run_blocking([&] { return s.stats.read(relative); });
  if (!stats) co_return agent_error::internal("failed to read cgroup stats for container " + lib + ": " + stats.error().flat());
  co_return std::move(*stats);
}

Task<std::optional<ContainerEnd>> OciRuntime::container_end(const ContainerId& id) {
  auto& s = *impl_;
  const std::string lib = lib_id_of(id);
  if (!is_safe_container_name(lib)) co_return std::nullopt;
  auto init = s.tracked(lib);
  // Not our child (an earlier agent's container): its status is not ours.
  if (!init) co_return std::nullopt;
  auto status = s.poll_exit(*init);
  if (!status || (status->code < 0 && status->signal == 0)) co_return std::nullopt;
  // What it wrote last is read from its logs next: let their writers finish.
  co_await s.await_log_writers(lib, kLogWritersSettle);
  ContainerEnd end;
  end.exit_code = status->shell_code();
  end.signal = status->signal;
  // The OOM killer ends with SIGKILL (the first process, or a child whose
  // shell then exits 137); the cgroup, there until the container is
  // deleted, says whether it was the one.
  if (end.exit_code == 128 + SIGKILL) {
    const fs::path relative = container_cgroup(lib, s.config.use_systemd);
    auto events = co_await core::run_blocking([&] { return s.stats.read_oom_events(relative); });
    if (events && events->kills > 0) end.oom_limit = events->memory_limit;
    else if (!events)
      KORVAN_DEBUG(kTarget, "failed to read the OOM events of a container",
                   {{"container", lib}, {"error", events.error().flat()}});
  }
  co_return end;
}

}  // namespace korvan::agent
