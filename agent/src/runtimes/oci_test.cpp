#include "agent/src/runtimes/oci.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/src/cgroups_stats.hpp"
#include "agent/src/image_roots.hpp"
#include "agent/testing/oci_test_image.hpp"
#include "agent/testing/runtime_contract.hpp"
#include "core/src/process.hpp"
#include "observability/testing/log_capture.hpp"
#include "registry/src/local_registry.hpp"
#include "spec/src/types.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::read_file;
using korvan::testing::write_file;

// Cached under this reference; the port is never listened on, so any attempt
// to reach the registry fails.
constexpr const char* kImage = "127.0.0.1:1/korvan/busybox:test";

OciRuntimeConfig config_in(const fs::path& root) { return oci_testing::runtime_config_in(root); }

// Polls `cond` (a file or state the container changes) until it holds or the
// deadline passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  return korvan::testing::wait_until(cond, limit);
}

class OciRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
    KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(oci_testing::have_static_busybox(), "busybox-static");
    rt_ = std::move(*core::AsyncRuntime::create(4));
    cache_ = std::make_shared<registry::MemoryBlobCache>();
    auto image = oci_testing::make_busybox_image(
        dir_ / "image", {{"Cmd", {"/bin/sh"}}, {"Env", {"FROM_IMAGE=yes"}}, {"WorkingDir", "/tmp"}});
    ASSERT_TRUE(image.has_value()) << image.error().flat();
    ASSERT_TRUE(run(oci_testing::store_image(*cache_, kImage, *image)).has_value());
    auto created = run(OciRuntime::create(config_in(dir_.path()), cache_));
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    runtime_ = std::move(*created);
  }

  void TearDown() override {
    if (!runtime_) return;
    for (const auto& id : ids_) (void)run(runtime_->remove_container(id));
  }

  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  ContainerId make_id(const std::string& name, std::uint32_t replica = 1) {
    ids_.emplace_back("p" + std::to_string(::getpid()) + "-" + name, replica);
    return ids_.back();
  }

  static spec::ServiceSpec service(std::vector<std::string> args) {
    spec::ServiceSpec s;
    s.image.name = kImage;
    s.command.entrypoint = std::move(args);
    return s;
  }

  // Creates and starts; the container's log files are the way to see it run.
  void create_and_start(const ContainerId& id, const spec::ServiceSpec& s) {
    auto created = run(runtime_->create_container(id, s));
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    auto started = run(runtime_->start_container(id));
    ASSERT_TRUE(started.has_value()) << started.error().flat();
  }

  std::string stdout_of(const ContainerId& id) {
    auto p = runtime_->logs_dir(id) / "stdout.log";
    return fs::exists(p) ? read_file(p) : "";
  }

  korvan::testing::TempDir dir_;
  std::unique_ptr<core::AsyncRuntime> rt_;
  registry::BlobCacheSharedPtr cache_;
  std::shared_ptr<OciRuntime> runtime_;
  std::vector<ContainerId> ids_;
};

TEST_F(OciRuntimeTest, ReplicaRunsLogsExecsReportsStatisticsAndStops) {
  auto id = make_id("life");
  const std::string lib = id.name();
  {
    obs::testing::LogCapture logs;
    ASSERT_TRUE(run(runtime_->pull_image(kImage)).has_value()) << "served from the cache";
    // The plain pull is the policy pull inside a span of its own.
    EXPECT_EQ(logs.closed_spans("korvan_agent::runtimes::oci"),
              (std::vector<std::string>{"pull_image/pull_image_with_policy", "pull_image"}));
    bool seen = false;
    for (const auto& e : logs.events()) {
      if (e.message != "close" || e.spans.back().name != "pull_image") continue;
      seen = true;
      EXPECT_EQ(e.spans.back().fields, (std::vector<std::pair<std::string, std::string>>{
                                           {"image", kImage}, {"otel.name", "image.pull"},
                                           {"container.image.name", kImage}}));
    }
    EXPECT_TRUE(seen);
    for (const auto& e : logs.events())
      if (e.message == "image layers cached") EXPECT_EQ(e.span_path(), "pull_image/pull_image_with_policy");
  }
  auto s = service({"/bin/sh", "-c",
                    "trap 'echo bye; exit 0' TERM; echo \"hello $FROM_IMAGE $(pwd)\"; echo oops >&2; "
                    "sleep 300 & wait"});
  s.resources.memory = "64Mi";
  s.env = {{"GREETING", "hi"}};
  runtime_->set_replica_network(id, ReplicaNetwork{core::IpAddr(boost::asio::ip::make_address("10.200.0.1")), "shop.local"});

  ASSERT_TRUE(run(runtime_->create_container(id, s)).has_value());
  auto state = run(runtime_->container_state(id));
  ASSERT_TRUE(state.has_value()) << state.error().flat();
  EXPECT_EQ(*state, ContainerState::pending());
  auto config = nlohmann::json::parse(read_file(dir_ / "bundles" / lib / "config.json"));
  EXPECT_EQ(config["linux"]["cgroupsPath"], "/korvan/" + lib);
  EXPECT_EQ(config["hostname"], id.to_string());

  ASSERT_TRUE(run(runtime_->start_container(id)).has_value());
  EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::running());
  auto pid = run(runtime_->get_container_pid(id));
  ASSERT_TRUE(pid.has_value() && pid->has_value());
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(**pid)));

  // Logs: the image's environment and working directory reached the process.
  ASSERT_TRUE(eventually([&] { return stdout_of(id) == "hello yes /tmp\n"; })) << stdout_of(id);
  ASSERT_TRUE(eventually([&] {
    auto logs = run(runtime_->get_logs(id));
    return logs.has_value() && logs->size() == 2;
  }));
  EXPECT_EQ(*run(runtime_->get_logs(id)), (std::vector<std::string>{"[stdout] hello yes /tmp", "[stderr] oops"}));
  EXPECT_EQ(*run(runtime_->container_logs(id, 0)), "[stdout]\nhello yes /tmp\n\n[stderr]\noops\n");
  EXPECT_EQ(*run(runtime_->container_logs(id, 2)), "[stderr]\noops");

  // Exec: output, exit code, the container's environment, nothing left behind.
  auto ex = run(runtime_->exec(id, {"/bin/sh", "-c", "echo out $GREETING; echo err >&2; exit 3"}));
  ASSERT_TRUE(ex.has_value()) << ex.error().flat();
  EXPECT_EQ(*ex, (ExecOutput{3, "out hi\n", "err\n"}));
  // The resolver the replica was given, read-only.
  auto resolv = run(runtime_->exec(id, {"/bin/sh", "-c", "cat /etc/resolv.conf; echo x >> /etc/resolv.conf"}));
  ASSERT_TRUE(resolv.has_value()) << resolv.error().flat();
  EXPECT_EQ(resolv->stdout_text, "nameserver 10.200.0.1\nsearch shop.local\noptions ndots:4\n");
  EXPECT_NE(resolv->exit_code, 0) << "the file is mounted read-only";
  auto killed = run(runtime_->exec(id, {"/bin/sh", "-c", "echo partial; kill -9 $$"}));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 137);
  EXPECT_EQ(killed->stdout_text, "partial\n");
  auto binary = run(runtime_->exec(id, {"/bin/sh", "-c", "printf 'a\\377b'; printf ok >&2"}));
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->stdout_text, "") << "output that is not UTF-8 reads as empty";
  EXPECT_EQ(binary->stderr_text, "ok");
  for (const auto& e : fs::directory_iterator(dir_ / "containers"))
    EXPECT_NE(e.path().filename().string().rfind("exec-", 0), 0u) << "exec scratch left: " << e.path();
  EXPECT_TRUE(fs::is_empty(dir_ / "exec")) << "exec scratch is taken back";

  // Statistics from the container's real cgroup.
  auto stats = run(runtime_->get_container_stats(id));
  ASSERT_TRUE(stats.has_value()) << stats.error().flat();
  EXPECT_EQ(stats->memory_limit, 64u << 20);
  EXPECT_GT(stats->memory_bytes, 0u);
  EXPECT_GT(stats->cpu_usage_usec, 0u);

  // Stop: the shell's TERM trap ends it gracefully with its own status.
  auto stopped = run(runtime_->stop_container(id, core::Duration::from_secs(30)));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().flat();
  EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::exited(0));
  EXPECT_EQ(stdout_of(id), "hello yes /tmp\nbye\n");

  ASSERT_TRUE(run(runtime_->remove_container(id)).has_value());
  auto gone = run(runtime_->container_state(id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().flat(), "Container '" + lib + "' not found: container state directory not found");
  EXPECT_FALSE(fs::exists(dir_ / "bundles" / lib));
  auto no_stats = run(runtime_->get_container_stats(id));
  ASSERT_FALSE(no_stats.has_value());
  EXPECT_EQ(no_stats.error().flat().rfind("Internal error: failed to read cgroup stats for container " + lib + ": ", 0), 0u)
      << no_stats.error().flat();
  EXPECT_TRUE(run(runtime_->remove_container(id)).has_value()) << "removing twice is fine";
}

TEST_F(OciRuntimeTest, ExitCodesAreTheContainersOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> memory;
    std::int32_t code;
  };
  std::vector<Case> cases = {
      {"exit 7", {"/bin/sh", "-c", "exit 7"}, std::nullopt, 7},
      {"success", {"/bin/true"}, std::nullopt, 0},
      // 64 MB of shell variable under a 16 MiB limit: the kernel kills it.
      {"memory limit", {"/bin/sh", "-c", "x=$(head -c 67108864 /dev/zero | tr '\\0' a); echo survived"}, "16Mi", 137},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = make_id("exit", static_cast<std::uint32_t>(++n));
    auto s = service(c.args);
    s.resources.memory = c.memory;
    create_and_start(id, s);
    auto code = run(runtime_->wait_container(id));
    ASSERT_TRUE(code.has_value()) << code.error().flat();
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::exited(c.code));
    EXPECT_EQ(stdout_of(id).find("survived"), std::string::npos);
  }

  // Killed from outside (init only dies of SIGKILL from the parent namespace).
  auto id = make_id("exit", 99);
  create_and_start(id, service({"/bin/sleep", "300"}));
  auto pid = run(runtime_->get_container_pid(id));
  ASSERT_TRUE(pid.has_value() && pid->has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(**pid), SIGKILL), 0);
  EXPECT_EQ(*run(runtime_->wait_container(id)), 137);
  EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::exited(137));
  EXPECT_EQ(*run(runtime_->get_container_pid(id)), std::nullopt) << "an exited container has no process";
}

TEST_F(OciRuntimeTest, StopKillsAShellThatIgnoresSigtermAfterTheGracePeriod) {
  auto id = make_id("stubborn");
  create_and_start(id, service({"/bin/sh", "-c", "trap '' TERM; echo ready; while true; do sleep 1; done"}));
  ASSERT_TRUE(eventually([&] { return stdout_of(id) == "ready\n"; }));
  auto start = std::chrono::steady_clock::now();
  auto stopped = run(runtime_->stop_container(id, core::Duration::from_millis(1500)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(stopped.has_value()) << stopped.error().flat();
  EXPECT_GE(elapsed, 1500ms) << "SIGKILL only after the grace period";
  EXPECT_EQ(*run(runtime_->container_state(id)), ContainerState::exited(137));

  // A zero grace period goes straight to SIGKILL.
  auto id2 = make_id("stubborn", 2);
  create_and_start(id2, service({"/bin/sh", "-c", "trap '' TERM; while true; do sleep 1; done"}));
  ASSERT_TRUE(run(runtime_->stop_container(id2, core::Duration::from_secs(0))).has_value());
  EXPECT_EQ(*run(runtime_->container_state(id2)), ContainerState::exited(137));
  // Stopping a stopped container sends nothing and succeeds.
  EXPECT_TRUE(run(runtime_->stop_container(id2, core::Duration::from_secs(5))).has_value());
}

TEST_F(OciRuntimeTest, StartOfAnExitedContainerRecreatesIt) {
  // The supervisor restarts crashed replicas with start_container.
  auto id = make_id("restart");
  create_and_start(id, service({"/bin/sh", "-c", "echo run; exit 3"}));
  ASSERT_EQ(*run(runtime_->wait_container(id)), 3);
  auto restarted = run(runtime_->start_container(id));
  ASSERT_TRUE(restarted.has_value()) << restarted.error().flat();
  ASSERT_EQ(*run(runtime_->wait_container(id)), 3);
  EXPECT_EQ(stdout_of(id), "run\nrun\n") << "the logs of both runs are kept";

  // A running container is not restarted.
  auto id2 = make_id("restart", 2);
  create_and_start(id2, service({"/bin/sleep", "300"}));
  auto again = run(runtime_->start_container(id2));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().flat().rfind("Failed to start container '" + id2.name() + "': failed to start container: ", 0), 0u)
      << again.error().flat();
}

// The unpacked images in a runtime's rootfs_dir (lock files aside).
std::vector<std::string> image_roots_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().front() != '.') out.push_back(it->path().filename().string());
  return out;
}

// Replicas of one image run on one unpacked copy of it, each on an overlay
// of its own: what one writes or deletes, the others and the image never
// see; a restart keeps its writes; removal leaves no mount. Without shared
// roots every container unpacks the image into its own bundle.
TEST_F(OciRuntimeTest, ReplicasShareOneUnpackedImageAndKeepTheirWritesApart) {
  const auto cfg = config_in(dir_.path());
  KORVAN_REQUIRE(overlay_roots_supported(cfg.bundle_dir), "overlay mounts");
  auto writer = [](const std::string& name) {
    return service({"/bin/sh", "-c",
                    "ls /mine-* 2>/dev/null; echo " + name + " > /mine-" + name + "; rm /bin/true; "
                    "[ -e /bin/true ] || echo gone"});
  };
  auto a = make_id("shared", 1);
  auto b = make_id("shared", 2);
  create_and_start(a, writer("a"));
  ASSERT_EQ(*run(runtime_->wait_container(a)), 0);
  create_and_start(b, writer("b"));
  ASSERT_EQ(*run(runtime_->wait_container(b)), 0);
  EXPECT_EQ(stdout_of(a), "gone\n");
  EXPECT_EQ(stdout_of(b), "gone\n") << "b sees nothing a wrote, and its own /bin/true until it deletes it";

  auto roots = image_roots_in(cfg.rootfs_dir);
  ASSERT_EQ(roots.size(), 1u);
  const fs::path image = cfg.rootfs_dir / roots[0];
  EXPECT_TRUE(fs::exists(image / "bin/true")) << "the shared image is never changed";
  EXPECT_FALSE(fs::exists(image / "mine-a"));
  EXPECT_EQ(korvan::testing::mount_points_below(cfg.bundle_dir).size(), 2u);

  // A restart re-creates the container on the same upper directory.
  ASSERT_TRUE(run(runtime_->start_container(a)).has_value());
  ASSERT_EQ(*run(runtime_->wait_container(a)), 0);
  EXPECT_EQ(stdout_of(a), "gone\n/mine-a\ngone\n");

  for (const auto& id : {a, b}) ASSERT_TRUE(run(runtime_->remove_container(id)).has_value());
  EXPECT_TRUE(korvan::testing::mount_points_below(cfg.bundle_dir).empty());
  EXPECT_FALSE(fs::exists(cfg.bundle_dir / a.name()));
  EXPECT_EQ(image_roots_in(cfg.rootfs_dir).size(), 1u) << "the unpacked image stays for the next container";

  // The same without shared roots.
  auto plain_cfg = config_in(dir_ / "plain");
  plain_cfg.shared_image_roots = false;
  auto plain = run(OciRuntime::create(plain_cfg, cache_));
  ASSERT_TRUE(plain.has_value()) << plain.error().flat();
  auto c = make_id("unshared");
  ASSERT_TRUE(run((*plain)->create_container(c, writer("c"))).has_value());
  ASSERT_TRUE(run((*plain)->start_container(c)).has_value());
  ASSERT_EQ(*run((*plain)->wait_container(c)), 0);
  EXPECT_EQ(read_file((*plain)->logs_dir(c) / "stdout.log"), "gone\n");
  EXPECT_TRUE(image_roots_in(plain_cfg.rootfs_dir).empty());
  EXPECT_TRUE(korvan::testing::mount_points_below(plain_cfg.bundle_dir).empty());
  ASSERT_TRUE(run((*plain)->remove_container(c)).has_value());
}

// A runc stand-in that logs every command line to `log` and runs the real
// runc; with `version` it answers `--version` with that text instead.
fs::path logging_runc(const fs::path& dir, const fs::path& log, const std::string& version = "") {
  const fs::path script = dir / "logging-runc";
  std::string text = "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\n";
  if (!version.empty())
    text += "for a in \"$@\"; do [ \"$a\" = --version ] && { echo '" + version + "'; exit 0; }; done\n";
  text += "exec runc \"$@\"\n";
  write_file(script, text);
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The runc subcommands in a log of logging_runc ("--version" included).
std::vector<std::string> runc_commands(const fs::path& log) {
  std::vector<std::string> commands;
  if (!fs::exists(log)) return commands;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      if (w == "--version" || w == "create" || w == "start" || w == "delete" || w == "state" || w == "kill") {
        commands.push_back(w);
        break;
      }
      if (w == "--root" || w == "--log" || w == "--log-format") words >> w;  // an option's value
    }
  }
  return commands;
}

// Cgroup directories that a container of this name would have, in every
// hierarchy; none may be left after its removal.
std::vector<fs::path> leftover_cgroups(const std::string& lib) {
  std::vector<fs::path> left;
  std::error_code ec;
  for (const auto& mount : fs::directory_iterator("/sys/fs/cgroup", ec))
    if (fs::exists(mount.path() / "korvan" / lib)) left.push_back(mount.path() / "korvan" / lib);
  if (fs::exists(fs::path("/sys/fs/cgroup/korvan") / lib)) left.push_back(fs::path("/sys/fs/cgroup/korvan") / lib);
  return left;
}

// Start and clean-up run in process (one runc process per life: create) only
// for the runc version whose state layout is known; the life is the same.
TEST_F(OciRuntimeTest, StartAndCleanUpRunInProcessOnlyForTheKnownRuncVersion) {
  struct Case {
    const char* name;
    std::string version;  // empty: the real runc answers
    bool switched_on;
    bool in_process;
  };
  const Case cases[] = {
      {"this host's runc 1.1", "", true, true},
      {"runc 1.2", "runc version 1.2.0", true, false},
      {"runc 1.0", "runc version 1.0.3", true, false},
      {"not runc", "crun version 1.8.1", true, false},
      {"switched off", "", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / ("version-" + std::to_string(++n));
    fs::create_directories(root);
    const fs::path log = root / "runc.log";
    auto cfg = config_in(root);
    cfg.runtime_binary = logging_runc(root, log, c.version);
    cfg.in_process_start_and_cleanup = c.switched_on;
    auto other = run(OciRuntime::create(cfg, cache_));
    ASSERT_TRUE(other.has_value()) << other.error().flat();
    auto& rt = **other;
    auto id = make_id("version", static_cast<std::uint32_t>(n));
    ASSERT_TRUE(run(rt.create_container(id, service({"/bin/sh", "-c", "echo ran; exit 3"}))).has_value());
    auto started = run(rt.start_container(id));
    if (!started) (void)run(rt.remove_container(id));
    ASSERT_TRUE(started.has_value()) << started.error().flat();
    EXPECT_EQ(*run(rt.wait_container(id)), 3);
    EXPECT_EQ(read_file(cfg.bundle_dir / "_logs" / id.name() / "stdout.log"), "ran\n");
    ASSERT_TRUE(run(rt.remove_container(id)).has_value());

    auto commands = runc_commands(log);
    auto ran = [&](const char* what) { return std::count(commands.begin(), commands.end(), what); };
    EXPECT_EQ(ran("create"), 1);
    EXPECT_EQ(ran("start"), c.in_process ? 0 : 1);
    EXPECT_EQ(ran("delete"), c.in_process ? 0 : 1);
    EXPECT_EQ(ran("--version"), c.switched_on ? 1 : 0) << "asked once per runtime, and only when needed";
    if (c.in_process) {
      EXPECT_EQ(commands.size(), 2u) << read_file(log);
    }
    EXPECT_FALSE(fs::exists(cfg.state_dir / id.name()));
    EXPECT_FALSE(fs::exists(cfg.bundle_dir / id.name()));
    EXPECT_EQ(leftover_cgroups(id.name()), std::vector<fs::path>{});
  }
}

// The in-process clean-up of a stopped container leaves nothing: processes
// still in its cgroups are killed, and no cgroup directory in any hierarchy,
// no state directory and no bundle stay.
TEST_F(OciRuntimeTest, CleanUpOfAStoppedContainerLeavesNothingBehind) {
  const fs::path root = dir_ / "cleanup";
  fs::create_directories(root);
  const fs::path log = root / "runc.log";
  auto cfg = config_in(root);
  cfg.runtime_binary = logging_runc(root, log);
  auto other = run(OciRuntime::create(cfg, cache_));
  ASSERT_TRUE(other.has_value()) << other.error().flat();
  auto& rt = **other;
  auto id = make_id("cleanup");
  const std::string lib = id.name();
  ASSERT_TRUE(run(rt.create_container(id, service({"/bin/sleep", "300"}))).has_value());
  ASSERT_TRUE(run(rt.start_container(id)).has_value());
  auto pid = run(rt.get_container_pid(id));
  ASSERT_TRUE(pid.has_value() && pid->has_value());

  // A stray: a host process moved into every cgroup of the container, where
  // the end of the container's pid namespace does not reach it.
  auto state = nlohmann::json::parse(read_file(cfg.state_dir / lib / "state.json"));
  std::vector<fs::path> cgroups;
  for (const auto& [controller, path] : state["cgroup_paths"].items()) cgroups.push_back(path.get<std::string>());
  ASSERT_FALSE(cgroups.empty());
  core::ProcessOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  sleeper.out = core::Stdio::null();
  sleeper.err = core::Stdio::null();
  auto stray = core::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(stray.has_value());
  int joined = 0;
  for (const auto& cg : cgroups) {
    std::ofstream procs(cg / "cgroup.procs");
    procs << stray->pid() << std::flush;
    if (procs) ++joined;
  }
  ASSERT_GT(joined, 0);

  ASSERT_EQ(::kill(static_cast<pid_t>(**pid), SIGKILL), 0);
  EXPECT_EQ(*run(rt.wait_container(id)), 137);
  EXPECT_EQ(*run(rt.container_state(id)), ContainerState::exited(137));
  ASSERT_TRUE(run(rt.remove_container(id)).has_value());

  for (const auto& cg : cgroups) EXPECT_FALSE(fs::exists(cg)) << cg;
  EXPECT_EQ(leftover_cgroups(lib), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(cfg.state_dir / lib));
  EXPECT_FALSE(fs::exists(cfg.bundle_dir / lib));
  auto status = stray->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL) << "the stray was killed";
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(**pid))) << "the init is reaped";
  auto commands = runc_commands(log);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "delete"), 0) << "cleaned up in process";
}

TEST_F(OciRuntimeTest, MeetsTheRuntimeContract) {
  auto id = make_id("contract");
  auto unknown = make_id("contract", 99);
  rt_->block_on([](Runtime& rt, ContainerId id, ContainerId unknown, spec::ServiceSpec s) -> core::Task<void> {
    co_await contract::check_lifecycle(rt, id, std::move(s));
    co_await contract::check_unknown_identity(rt, unknown);
  }(*runtime_, id, unknown, service({"/bin/sh", "-c", "exec sleep 300"})));
}

TEST_F(OciRuntimeTest, OperationsOnMissingContainers) {
  auto id = make_id("never");
  const std::string lib = id.name();
  struct Case {
    const char* name;
    std::function<std::string()> error_of;
    std::string expected_prefix;
  };
  auto err = [](const auto& r) { return r.has_value() ? std::string("<success>") : r.error().flat(); };
  std::vector<Case> cases = {
      {"start", [&] { return err(run(runtime_->start_container(id))); },
       "Failed to start container '" + lib + "': failed to load container: "},
      {"state", [&] { return err(run(runtime_->container_state(id))); },
       "Container '" + lib + "' not found: container state directory not found"},
      {"pid", [&] { return err(run(runtime_->get_container_pid(id))); },
       "Container '" + lib + "' not found: container state directory not found"},
      {"stop", [&] { return err(run(runtime_->stop_container(id, core::Duration::from_secs(1)))); },
       "Container '" + lib + "' not found: failed to load container: "},
      {"exec", [&] { return err(run(runtime_->exec(id, {"/bin/true"}))); },
       "Failed to create container '" + lib + "': failed to exec in container: "},
      {"empty exec", [&] { return err(run(runtime_->exec(id, {}))); }, "Invalid spec: exec command cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.error_of();
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << text;
  }
  // Nothing is left to wait for: the wait ends at once with exit code 0.
  auto waited = run(runtime_->wait_container(id));
  ASSERT_TRUE(waited.has_value()) << waited.error().flat();
  EXPECT_EQ(*waited, 0);
  EXPECT_TRUE(run(runtime_->remove_container(id)).has_value());
  EXPECT_FALSE(run(runtime_->get_container_ip(id))->has_value());
  EXPECT_EQ(*run(runtime_->container_logs(id, 5)), "");
  EXPECT_TRUE(run(runtime_->get_logs(id))->empty());
  for (const auto& e : fs::directory_iterator(dir_ / "containers"))
    EXPECT_NE(e.path().filename().string().rfind("exec-", 0), 0u) << "a failed exec leaves no scratch";
}

TEST_F(OciRuntimeTest, PullPolicyNeverUsesOnlyTheCache) {
  ASSERT_TRUE(run(runtime_->pull_image_with_policy(kImage, spec::PullPolicy::Never)).has_value());
  const std::string missing = "127.0.0.1:1/korvan/absent:1";
  auto never = run(runtime_->pull_image_with_policy(missing, spec::PullPolicy::Never));
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().flat(), "Failed to pull image '" + missing +
                                      "': the image is not in the local cache and the pull policy is never");
  auto s = service({"/bin/true"});
  s.image.name = missing;
  s.image.pull_policy = spec::PullPolicy::Never;
  auto created = run(runtime_->create_container(make_id("never-pull"), s));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().has(Errc::PullFailed));

  // From the cache, a Never container runs.
  auto id = make_id("cached");
  s.image.name = kImage;
  create_and_start(id, s);
  EXPECT_EQ(*run(runtime_->wait_container(id)), 0);
  // Not cached and not reachable: the pull fails with the registry's error.
  auto unreachable = run(runtime_->pull_image_with_policy(missing, spec::PullPolicy::IfNotPresent));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().flat().rfind("Failed to pull image '" + missing + "': ", 0), 0u);
}

TEST_F(OciRuntimeTest, RemovalKeepsTheBundleOfAContainerThatMayStillRun) {
  // A runtime whose delete fails: the container keeps running, so its bundle
  // (its root file system) must stay.
  auto wrapper = dir_ / "failing-delete-runc";
  write_file(wrapper, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = delete ] && { echo 'delete refused' >&2; exit 1; }; done\n"
                      "exec runc \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto cfg = config_in(dir_ / "second");
  cfg.runtime_binary = wrapper;
  auto other = run(OciRuntime::create(cfg, cache_));
  ASSERT_TRUE(other.has_value());
  auto id = make_id("undeletable");
  const std::string lib = id.name();
  ASSERT_TRUE(run((*other)->create_container(id, service({"/bin/sleep", "300"}))).has_value());
  ASSERT_TRUE(run((*other)->start_container(id)).has_value());
  // Not removed, and said so: the owner keeps the replica on its record.
  auto removal = run((*other)->remove_container(id));
  ASSERT_FALSE(removal.has_value());
  EXPECT_TRUE(removal.error().has(Errc::Internal)) << removal.error().flat();
  EXPECT_TRUE(fs::exists(cfg.bundle_dir / lib / "rootfs" / "bin" / "busybox"));
  EXPECT_EQ(*run((*other)->container_state(id)), ContainerState::running());
  // The ordinary runtime (real runc, same state directory) can clean up.
  auto cleanup_cfg = cfg;
  cleanup_cfg.runtime_binary.reset();
  auto cleaner = run(OciRuntime::create(cleanup_cfg, cache_));
  ASSERT_TRUE(run((*cleaner)->remove_container(id)).has_value());
  EXPECT_FALSE(fs::exists(cfg.bundle_dir / lib));
}

// Two deployments with a service of the same name: each replica has its own
// container, bundle, cgroup and log; each deployment lists only its own; a
// second creation under a taken name fails and leaves the first untouched.
TEST_F(OciRuntimeTest, DeploymentsWithEqualServiceNamesNeverShareAContainer) {
  const std::string tag = "p" + std::to_string(::getpid());
  const ContainerId shop(tag + "-shop", "web", 1);
  const ContainerId blog(tag + "-blog", "web", 1);
  ids_.push_back(shop);
  ids_.push_back(blog);
  create_and_start(shop, service({"/bin/sh", "-c", "echo shop; exec sleep 300"}));
  create_and_start(blog, service({"/bin/sh", "-c", "echo blog; exec sleep 300"}));
  ASSERT_TRUE(eventually([&] { return stdout_of(shop) == "shop\n" && stdout_of(blog) == "blog\n"; }));
  EXPECT_NE(runtime_->logs_dir(shop), runtime_->logs_dir(blog));
  auto shop_config = nlohmann::json::parse(read_file(dir_ / "bundles" / shop.name() / "config.json"));
  auto blog_config = nlohmann::json::parse(read_file(dir_ / "bundles" / blog.name() / "config.json"));
  EXPECT_NE(shop_config["linux"]["cgroupsPath"], blog_config["linux"]["cgroupsPath"]);

  EXPECT_EQ(*run(runtime_->list_containers(shop.deployment)), std::vector<ContainerId>{shop});
  EXPECT_EQ(*run(runtime_->list_containers(blog.deployment)), std::vector<ContainerId>{blog});
  EXPECT_TRUE(run(runtime_->list_containers(tag + "-none"))->empty());

  // The same name again: refused, and nothing of the running one is touched.
  const fs::path marker = dir_ / "bundles" / shop.name() / "rootfs" / "marker";
  write_file(marker, "kept");
  auto again = run(runtime_->create_container(shop, service({"/bin/true"})));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().has(Errc::CreateFailed));
  EXPECT_NE(again.error().flat().find("already exists"), std::string::npos) << again.error().flat();
  EXPECT_EQ(read_file(marker), "kept");
  EXPECT_EQ(stdout_of(shop), "shop\n");
  EXPECT_EQ(*run(runtime_->container_state(shop)), ContainerState::running());

  // Removing one deployment's replica leaves the other's running.
  ASSERT_TRUE(run(runtime_->stop_container(shop, core::Duration::from_secs(1))).has_value());
  ASSERT_TRUE(run(runtime_->remove_container(shop)).has_value());
  EXPECT_TRUE(run(runtime_->list_containers(shop.deployment))->empty());
  EXPECT_EQ(*run(runtime_->container_state(blog)), ContainerState::running());
  EXPECT_EQ(stdout_of(blog), "blog\n");
}

// A creation that fails at the runtime's create takes back its bundle and
// its runtime state; the name can be used again. The anonymous volume is the
// replica's, not the container's: it stays, with what it holds, for every
// later creation under the name, and goes only with the replica.
TEST_F(OciRuntimeTest, FailedCreationLeavesNothingBehind) {
  auto wrapper = dir_ / "failing-create-runc";
  write_file(wrapper, "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = create ] && { echo 'create refused' >&2; exit 1; }; done\n"
                      "exec runc \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  auto cfg = config_in(dir_ / "failing");
  cfg.runtime_binary = wrapper;
  auto failing = run(OciRuntime::create(cfg, cache_));
  ASSERT_TRUE(failing.has_value()) << failing.error().flat();
  auto id = make_id("refused");
  auto s = service({"/bin/true"});
  spec::StorageSpec anonymous;
  anonymous.value = spec::StorageSpec::Anonymous{"/data"};
  s.storage.push_back(anonymous);
  auto created = run((*failing)->create_container(id, s));
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().has(Errc::CreateFailed)) << created.error().flat();
  EXPECT_FALSE(fs::exists(cfg.bundle_dir / id.name()));
  EXPECT_FALSE(fs::exists(cfg.state_dir / id.name()));
  const fs::path anon = cfg.volume_dir / "_anon" / id.name();
  EXPECT_TRUE(fs::is_directory(anon / "_anon_data")) << "the replica's volume stays";
  write_file(anon / "_anon_data" / "kept", "x");
  EXPECT_TRUE(run((*failing)->list_containers(""))->empty());

  // Same state directories, a working runtime: the name is free, and the
  // replica's data is there for each of its containers.
  auto cleanup_cfg = cfg;
  cleanup_cfg.runtime_binary.reset();
  auto working = run(OciRuntime::create(cleanup_cfg, cache_));
  ASSERT_TRUE(working.has_value());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run((*working)->create_container(id, s)).has_value());
    ASSERT_TRUE(run((*working)->remove_container(id)).has_value());
    EXPECT_TRUE(fs::exists(anon / "_anon_data" / "kept")) << "round " << round;
  }
  ASSERT_TRUE(run((*working)->remove_replica_data(id)).has_value());
  EXPECT_FALSE(fs::exists(anon));
  ASSERT_TRUE(run((*working)->remove_replica_data(id)).has_value()) << "nothing left is no error";
}

// An image that only the local image store holds (as `korvan import` leaves
// it) runs with the pull policies that allow no or an optional pull; no
// registry is reachable.
TEST_F(OciRuntimeTest, AnImageOfTheLocalImageStoreRunsOffline) {
  auto image = oci_testing::make_busybox_image(dir_ / "stored", {{"Cmd", {"/bin/sh"}}});
  ASSERT_TRUE(image.has_value()) << image.error().flat();
  auto store = run(registry::LocalRegistry::load_index(dir_ / "store"));
  ASSERT_TRUE(store.has_value()) << store.error().flat();
  ASSERT_TRUE(run((*store)->put_blob(registry::as_bytes(image->config))).has_value());
  ASSERT_TRUE(run((*store)->put_blob(registry::as_bytes(image->layer))).has_value());
  ASSERT_TRUE(run((*store)->put_manifest("127.0.0.1:1/local/app", "v1", registry::as_bytes(image->manifest))).has_value());

  auto cfg = config_in(dir_ / "offline");
  cfg.image_store = dir_ / "store";
  auto offline = run(OciRuntime::create(cfg, std::make_shared<registry::MemoryBlobCache>()));
  ASSERT_TRUE(offline.has_value()) << offline.error().flat();
  struct Case {
    spec::PullPolicy policy;
    bool runs;
  };
  const Case cases[] = {{spec::PullPolicy::Always, false}, {spec::PullPolicy::Never, true},
                        {spec::PullPolicy::IfNotPresent, true}};
  std::uint32_t replica = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(spec::variant_name(c.policy));
    auto s = service({"/bin/sh", "-c", "echo stored"});
    s.image.name = "127.0.0.1:1/local/app:v1";
    s.image.pull_policy = c.policy;
    auto id = make_id("stored", ++replica);
    auto pulled = run((*offline)->pull_image_with_policy(s.image.name, c.policy));
    EXPECT_EQ(pulled.has_value(), c.runs) << (pulled ? "" : pulled.error().flat());
    if (!c.runs) continue;  // Always asks the registry, which is not there
    auto created = run((*offline)->create_container(id, s));
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    ASSERT_TRUE(run((*offline)->start_container(id)).has_value());
    EXPECT_EQ(*run((*offline)->wait_container(id)), 0);
    EXPECT_EQ(read_file(cfg.bundle_dir / "_logs" / id.name() / "stdout.log"), "stored\n");
    ASSERT_TRUE(run((*offline)->remove_container(id)).has_value());
  }
}

TEST_F(OciRuntimeTest, LogsFormatsFromTheBundleFiles) {
  // No record (as after an agent restart): the bundle's log files are read.
  ContainerId id("fmt", 1);
  auto logs = runtime_->logs_dir(id);
  struct Case {
    const char* name;
    std::optional<std::string> out, err;
    std::size_t tail;
    std::string text;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases = {
      {"both", "a\nb\n", "e\n", 0, "[stdout]\na\nb\n\n[stderr]\ne\n", {"[stdout] a", "[stdout] b", "[stderr] e"}},
      {"tail 2", "a\nb\n", "e\n", 2, "[stderr]\ne", {"[stdout] a", "[stdout] b", "[stderr] e"}},
      {"tail 6 keeps all", "a\nb\n", "e\n", 6, "[stdout]\na\nb\n\n[stderr]\ne\n", {"[stdout] a", "[stdout] b", "[stderr] e"}},
      {"only stderr", std::nullopt, "boom\n", 0, "[stderr]\nboom\n", {"[stderr] boom"}},
      {"no final newline", "x", "y\n", 0, "[stdout]\nx\n[stderr]\ny\n", {"[stdout] x", "[stderr] y"}},
      {"carriage returns", "a\r\nb\r\n", std::nullopt, 0, "[stdout]\na\r\nb\r\n", {"[stdout] a", "[stdout] b"}},
      {"carriage returns cut", "a\r\nb\r\n", std::nullopt, 2, "a\nb", {"[stdout] a", "[stdout] b"}},
      {"empty files", "", "", 3, "", {}},
      {"not UTF-8 is skipped", "\xff\n", "fine\n", 0, "[stderr]\nfine\n", {"[stderr] fine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(logs);
    fs::create_directories(logs);
    if (c.out) write_file(logs / "stdout.log", *c.out);
    if (c.err) write_file(logs / "stderr.log", *c.err);
    EXPECT_EQ(*run(runtime_->container_logs(id, c.tail)), c.text);
    EXPECT_EQ(*run(runtime_->get_logs(id)), c.lines);
  }
  EXPECT_EQ(runtime_->logs_dir(ContainerId("api", 3)), dir_.path() / "bundles" / "_logs" / "korvan.api.3");
}

// The log directories that removals leave are listed by deployment and read
// by id as a live container's are; a link or a file of a container's name is
// no log directory.
TEST_F(OciRuntimeTest, KeptLogsAreListedByDeployment) {
  const fs::path root = dir_ / "bundles" / "_logs";
  write_file(root / "korvan.shop.web.2" / "stdout.log", "two\n");
  write_file(root / "korvan.shop.web.1" / "stdout.log", "one\n");
  write_file(root / "korvan.shop.db.1" / "stderr.log", "db\n");
  write_file(root / "korvan.blog.web.1" / "stdout.log", "blog\n");
  write_file(root / "korvan.web.1" / "stdout.log", "of no deployment\n");
  write_file(root / "korvan.shop.web.3", "a file");
  fs::create_symlink(root / "korvan.blog.web.1", root / "korvan.shop.web.4");
  write_file(root / "notes" / "korvan.shop.web.5" / "stdout.log", "");
  auto kept = run(runtime_->kept_logs("shop"));
  ASSERT_TRUE(kept.has_value()) << kept.error().flat();
  EXPECT_EQ(kept->place, root);
  EXPECT_EQ(kept->ids, (std::vector<ContainerId>{{"shop", "db", 1}, {"shop", "web", 1}, {"shop", "web", 2}}));
  EXPECT_EQ(run(runtime_->kept_logs(""))->ids, std::vector<ContainerId>{ContainerId("web", 1)});
  EXPECT_TRUE(run(runtime_->kept_logs("none"))->ids.empty());
  EXPECT_EQ(*run(runtime_->get_logs(ContainerId("shop", "web", 2))), std::vector<std::string>{"[stdout] two"});
}

// The whole path a deployment takes: the busybox image pushed to a real
// registry on loopback, pulled into a persistent (SQLite) blob cache, run,
// logged, exec'd, measured and stopped; then run again from the cache alone
// with the registry gone.
TEST_F(OciRuntimeTest, ReplicaOfAnImagePulledFromTheLocalRegistry) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  auto registry = korvan::testing::RegistryFixture::start();
  korvan::testing::build_busybox_image(dir_ / "layout");
  registry->push(dir_ / "layout", "latest", "korvan/busybox:1");
  const std::string image = registry->host() + "/korvan/busybox:1";

  auto cfg = config_in(dir_ / "pulled");
  cfg.cache = registry::CacheConfig{registry::PersistentCacheConfig{}};
  auto created_rt = run(OciRuntime::create(cfg));
  ASSERT_TRUE(created_rt.has_value()) << created_rt.error().flat();
  auto rt = std::move(*created_rt);
  ASSERT_TRUE(fs::exists(cfg.cache_dir / "blobs.redb"));

  ASSERT_TRUE(run(rt->pull_image_with_policy(image, spec::PullPolicy::IfNotPresent)).has_value());
  auto id = make_id("pulled");
  spec::ServiceSpec s;
  s.image.name = image;
  // The image's own Cmd is a bare shell; give it something to do.
  s.command.args = std::vector<std::string>{"/bin/sh", "-c", "echo up; exec sleep 300"};
  s.resources.memory = "32Mi";
  s.resources.cpu = 0.5;
  ASSERT_TRUE(run(rt->create_container(id, s)).has_value());
  ASSERT_TRUE(run(rt->start_container(id)).has_value());
  ASSERT_TRUE(eventually([&] { return *run(rt->container_logs(id, 0)) == "[stdout]\nup\n"; }));
  auto ex = run(rt->exec(id, {"/bin/sh", "-c", "echo $((6 * 7))"}));
  ASSERT_TRUE(ex.has_value()) << ex.error().flat();
  EXPECT_EQ(*ex, (ExecOutput{0, "42\n", ""}));
  auto stats = run(rt->get_container_stats(id));
  ASSERT_TRUE(stats.has_value()) << stats.error().flat();
  EXPECT_EQ(stats->memory_limit, 32u << 20);
  EXPECT_GT(stats->memory_bytes, 0u);
  // `sleep` as the container's init ignores SIGTERM: the grace period ends in SIGKILL.
  ASSERT_TRUE(run(rt->stop_container(id, core::Duration::from_millis(300))).has_value());
  EXPECT_EQ(*run(rt->container_state(id)), ContainerState::exited(137));
  ASSERT_TRUE(run(rt->remove_container(id)).has_value());

  registry.reset();
  s.image.pull_policy = spec::PullPolicy::Never;
  s.command.args = std::vector<std::string>{"/bin/sh", "-c", "exit 5"};
  ASSERT_TRUE(run(rt->pull_image_with_policy(image, spec::PullPolicy::Never)).has_value());
  auto offline = make_id("pulled", 2);
  ASSERT_TRUE(run(rt->create_container(offline, s)).has_value()) << "from the cache, no registry needed";
  ASSERT_TRUE(run(rt->start_container(offline)).has_value());
  EXPECT_EQ(*run(rt->wait_container(offline)), 5);
  ASSERT_TRUE(run(rt->remove_container(offline)).has_value());
}

class OciConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  static constexpr const char* kVars[] = {"KORVAN_STATE_DIR", "KORVAN_ROOTFS_DIR", "KORVAN_BUNDLE_DIR",
                                          "KORVAN_CACHE_DIR", "KORVAN_VOLUME_DIR", "KORVAN_USE_SYSTEMD",
                                          "KORVAN_CACHE_TYPE"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(OciConfigTest, ReadsTheEnvironment) {
  auto d = OciRuntimeConfig::from_env();
  EXPECT_EQ(d.state_dir, "/var/lib/korvan/containers");
  EXPECT_EQ(d.rootfs_dir, "/var/lib/korvan/rootfs");
  EXPECT_EQ(d.bundle_dir, "/var/lib/korvan/bundles");
  EXPECT_EQ(d.cache_dir, "/var/lib/korvan/cache");
  EXPECT_EQ(d.volume_dir, "/var/lib/korvan/volumes");
  EXPECT_FALSE(d.use_systemd);
  EXPECT_FALSE(d.cache.has_value());

  struct Case {
    std::string value;
    bool on;
  };
  std::vector<Case> cases = {{"1", true}, {"true", true}, {"True", true}, {"TRUE", true},
                             {"yes", false}, {"0", false}, {" true", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("KORVAN_USE_SYSTEMD", c.value.c_str(), 1);
    EXPECT_EQ(OciRuntimeConfig::from_env().use_systemd, c.on);
  }
  ::setenv("KORVAN_STATE_DIR", "", 1);
  ::setenv("KORVAN_BUNDLE_DIR", "/srv/b", 1);
  auto e = OciRuntimeConfig::from_env();
  EXPECT_EQ(e.state_dir, "") << "a set variable is taken verbatim, also when empty";
  EXPECT_EQ(e.bundle_dir, "/srv/b");
}

TEST_F(OciConfigTest, ConstructionFailures) {
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  korvan::testing::TempDir dir;
  auto rt = std::move(*core::AsyncRuntime::create(2));
  write_file(dir / "file", "x");
  auto below_file = config_in(dir.path());
  below_file.state_dir = dir / "file" / "containers";
  auto r = rt->block_on(OciRuntime::create(below_file));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().flat().rfind("Failed to create container 'runtime': failed to create directory " +
                                       (dir / "file" / "containers").string() + ": ",
                                   0),
            0u)
      << r.error().flat();

  ::setenv("KORVAN_CACHE_TYPE", "bogus", 1);
  auto from_env = config_in(dir / "ok");
  from_env.cache.reset();
  auto bad = rt->block_on(OciRuntime::create(from_env));
  ASSERT_FALSE(bad.has_value());
  const std::string prefix = "Failed to create container 'runtime': failed to read cache config from env: ";
  EXPECT_EQ(bad.error().flat().substr(0, prefix.size()), prefix);
  EXPECT_NE(bad.error().flat().find("unknown cache type 'bogus', expected 'memory', 'persistent', or 's3'"),
            std::string::npos)
      << bad.error().flat();
  EXPECT_TRUE(fs::is_directory(dir / "ok" / "volumes")) << "directories made before the failure stay";

  ::setenv("KORVAN_CACHE_TYPE", "persistent", 1);
  auto persistent = rt->block_on(OciRuntime::create(from_env));
  ASSERT_TRUE(persistent.has_value()) << persistent.error().flat();
  EXPECT_TRUE(fs::exists(dir / "ok" / "cache" / "blobs.redb"));
}

}  // namespace
}  // namespace korvan::agent
