// Ending `korvan deploy` every way a user can: SIGKILL at several points,
// closing the terminal (SIGHUP), detaching, a closed output pipe. Afterwards
// `down` (or the next deploy) must find and remove everything the run made:
// containers, overlay interfaces and their wireguard-go processes, WireGuard
// files, address holdings, anonymous volumes. Real runc and wireguard-go, in
// a network namespace of the test's own (the registry fixture and every
// korvan run start inside it).

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/src/overlay_manager.hpp"
#include "agent/src/replica_cgroups.hpp"
#include "core/src/process.hpp"
#include "testing/src/followed_log.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/s3_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli::record_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) pids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return pids;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

// Socket inodes a process holds ("socket:[123]" links under /proc/PID/fd).
std::set<std::string> sockets_of(pid_t pid) {
  std::set<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) out.insert(target.string());
    ec.clear();
  }
  return out;
}

class RecordEndToEnd : public ::testing::Test {
 public:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    netns_inode_ = inode_of("/proc/thread-self/ns/net");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
    // Interface names (and so /etc/wireguard and the wireguard-go sockets,
    // which every namespace shares) start with the deployment's first bytes:
    // unique per test process.
    char name[16];
    std::snprintf(name, sizeof name, "r%04x", static_cast<unsigned>(::getpid()) & 0xffff);
    deployment_ = name;
    port_ = testing::free_port();
  }

  void TearDown() override {
    // Whatever a failed assertion left: the test's own down.
    if (registry_) (void)down();
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const { return testing::korvan_dirs_env(dir_.path()); }
  fs::path state() const { return dir_ / "state"; }

  std::string spec_text(bool api = false) const {
    const std::string p = std::to_string(port_);
    const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www && echo hi >/www/index.html && trap 'exit 0' TERM; "
                                "httpd -f -p " + p + " -h /www & wait\"]";
    return "version: v1\ndeployment: " + deployment_ + "\n" +
           (api ? "api: {enabled: true, bind: \"127.0.0.1:" + std::to_string(api_port_) + "\"}\n"
                : "api: {enabled: false}\n") +
           "services:\n"
           "  web:\n    image: {name: \"" + image_ + "\"}\n"
           "    command: {args: " + web_cmd + "}\n"
           "    endpoints:\n      - {name: http, protocol: http, port: " + p + ", path: /, expose: public}\n"
           "    scale: {mode: fixed, replicas: 2}\n"
           "    depends:\n      - {service: store, condition: started, timeout: 60s}\n"
           "  store:\n    image: {name: \"" + image_ + "\"}\n"
           "    command: {args: " + kIdle + "}\n"
           "    storage:\n      - {type: anonymous, target: /data}\n"
           "    scale: {mode: fixed, replicas: 1}\n";
  }

  fs::path write_spec(bool api = false) {
    const fs::path file = dir_ / (deployment_ + ".korvan.yml");
    testing::write_file(file, spec_text(api));
    return file;
  }

  std::vector<std::string> korvan(std::vector<std::string> args) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string(), "--no-tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::unique_ptr<testing::TestProcess> start_deploy(const std::string& log, std::vector<std::string> extra = {}) {
    auto args = std::vector<std::string>{"deploy"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(write_spec(api_port_ != 0).string());
    return testing::TestProcess::start(korvan(args), env(), dir_ / log);
  }

  testing::CommandResult down() {
    return testing::run_command(korvan({"down", deployment_}), env());
  }

  static bool reached(testing::TestProcess& p, const std::string& text) {
    return p.log().find(text) != std::string::npos;
  }
  static bool running_summary(testing::TestProcess& p) { return reached(p, "=== Deployment Summary ==="); }

  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }

  // Every link of this namespace but loopback.
  std::vector<std::string> links() const {
    auto listed = testing::run_command({"ip", "-br", "link"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (!name.empty() && name != "lo") names.push_back(name);
    }
    return names;
  }

  // The cgroups of this deployment's replicas, in any hierarchy.
  std::vector<std::string> replica_cgroups() const {
    std::vector<std::string> names;
    for (const auto& cgroup : agent::find_replica_cgroups("korvan." + deployment_ + "."))
      names.push_back(cgroup.container);
    return names;
  }

  std::string routes() const { return testing::run_command({"ip", "-4", "route", "show"}).out; }

  // wireguard-go processes serving interfaces of this test's namespace.
  std::vector<pid_t> wireguard_go() const {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
      const std::string cmd = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.rfind("wireguard-go", 0) != 0) continue;
      if (inode_of("/proc/" + std::to_string(pid) + "/ns/net") == netns_inode_) found.push_back(pid);
    }
    return found;
  }

  // Log writers of this test's replicas (they end with their replica).
  std::vector<pid_t> log_writers() const {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
      const std::string cmd = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.find("--korvan-log-writer") != std::string::npos && cmd.find(state().string()) != std::string::npos)
        found.push_back(pid);
    }
    return found;
  }

  std::vector<std::string> wireguard_files() const {
    std::vector<std::string> found;
    std::error_code ec;
    // The names this deployment's interfaces get (cut names carry a hash).
    const std::set<std::string> ours{agent::OverlayManager::global_interface_name(deployment_) + ".conf",
                                     agent::OverlayManager::service_interface_name(deployment_, "web") + ".conf",
                                     agent::OverlayManager::service_interface_name(deployment_, "store") + ".conf"};
    for (fs::directory_iterator it("/etc/wireguard", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (ours.count(name)) found.push_back(name);
    }
    return found;
  }

  std::vector<std::string> anonymous_volumes() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(state() / "volumes" / "_anon", ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path().filename().string());
    return found;
  }

  std::string held_addresses() const {
    const fs::path addresses = state() / "overlay" / "addresses";
    return fs::exists(addresses) ? testing::read_file(addresses) : "";
  }

  // Nothing of the deployment is left anywhere.
  void expect_nothing_left(const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_TRUE(containers().empty());
    EXPECT_TRUE(replica_cgroups().empty()) << "no replica's processes outlive it";
    EXPECT_TRUE(links().empty()) << testing::run_command({"ip", "-br", "link"}).out;
    EXPECT_EQ(routes().find("10.200."), std::string::npos) << routes();
    EXPECT_TRUE(wireguard_go().empty());
    EXPECT_TRUE(testing::wait_until([&] { return log_writers().empty(); }, 10s)) << "log writers end with replicas";
    EXPECT_TRUE(wireguard_files().empty());
    EXPECT_TRUE(anonymous_volumes().empty());
    EXPECT_EQ(held_addresses().find(deployment_), std::string::npos) << held_addresses();
    EXPECT_FALSE(fs::exists(state() / "deployments" / (deployment_ + ".json")));
    EXPECT_TRUE(testing::mount_points_below(state()).empty()) << "no root file system or bucket stays mounted";
    EXPECT_TRUE(s3fs_processes().empty()) << "s3fs ends with its mount";
    // The run directory holds only what runs: no owner record, no lock file.
    EXPECT_FALSE(fs::exists(run_dir() / "deployments" / (deployment_ + ".owner")));
    EXPECT_FALSE(fs::exists(run_dir() / "deployments" / (deployment_ + ".lock")));
  }

  static fs::path run_dir() { return fs::path(std::getenv("KORVAN_RUN_DIR")); }

  // s3fs processes mounting below this test's state directory.
  std::vector<pid_t> s3fs_processes() const {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids()) {
      const std::string cmd = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.rfind("s3fs", 0) == 0 && cmd.find(state().string()) != std::string::npos) found.push_back(pid);
    }
    return found;
  }

  // A foreground deploy of `spec` (as "{name}.korvan.yml") that has reached
  // its summary.
  std::unique_ptr<testing::TestProcess> deploy_running(const std::string& spec, const std::string& name,
                                                       std::vector<std::string> extra_env = {}) {
    const fs::path file = dir_ / (name + ".korvan.yml");
    testing::write_file(file, spec);
    auto environment = env();
    environment.insert(environment.end(), extra_env.begin(), extra_env.end());
    auto deploy = testing::TestProcess::start(korvan({"deploy", file.string()}), environment, dir_ / (name + ".log"));
    EXPECT_TRUE(testing::wait_until([&] { return running_summary(*deploy) || !deploy->running(); }, 120s))
        << deploy->log();
    EXPECT_TRUE(deploy->running()) << deploy->log();
    return deploy;
  }

  // Unpacked images shared by the containers (lock files aside).
  std::vector<std::string> image_roots() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(state() / "rootfs", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().front() != '.') found.push_back(it->path().filename().string());
    return found;
  }

  std::unique_ptr<testing::PrivateNetns> netns_;
  ino_t netns_inode_ = 0;
  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::string deployment_;
  int port_ = 0;
  int api_port_ = 0;
};

// Where a deploy is killed: each point waits for what exists by then.
struct KillPoint {
  const char* name;
  std::function<bool(RecordEndToEnd&, testing::TestProcess&)> reached;
};

TEST_F(RecordEndToEnd, SigkillAtAnyPointThenDownOrRedeployLeavesNothing) {
  const std::vector<KillPoint> points = {
      {"during the overlay phase",
       [](RecordEndToEnd& t, testing::TestProcess&) { return !t.wireguard_go().empty(); }},
      {"after the first container", [](RecordEndToEnd& t, testing::TestProcess&) { return !t.containers().empty(); }},
      {"while running", [](RecordEndToEnd&, testing::TestProcess& p) { return running_summary(p); }},
  };
  int round = 0;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    // Killed, then `down`.
    auto deploy = start_deploy("kill-down-" + std::to_string(round) + ".log");
    ASSERT_TRUE(testing::wait_until([&] { return point.reached(*this, *deploy) || !deploy->running(); }, 120s, 5ms))
        << deploy->log();
    ASSERT_EQ(::kill(deploy->pid(), SIGKILL), 0);
    deploy->stop();
    auto downed = down();
    EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
    expect_nothing_left(std::string("killed ") + point.name + ", then down");

    // Killed, then a plain redeploy reaches running; Ctrl+C ends it cleanly.
    deploy = start_deploy("kill-redeploy-" + std::to_string(round) + ".log");
    ASSERT_TRUE(testing::wait_until([&] { return point.reached(*this, *deploy) || !deploy->running(); }, 120s, 5ms))
        << deploy->log();
    ASSERT_EQ(::kill(deploy->pid(), SIGKILL), 0);
    deploy->stop();
    auto again = start_deploy("redeploy-" + std::to_string(round) + ".log");
    ASSERT_TRUE(testing::wait_until([&] { return running_summary(*again) || !again->running(); }, 120s))
        << again->log();
    ASSERT_TRUE(again->running()) << again->log();
    EXPECT_EQ(containers().size(), 3u) << again->log();
    EXPECT_EQ(image_roots().size(), 1u) << "the three replicas of one image unpack it once";
    EXPECT_EQ(testing::mount_points_below(state() / "bundles").size(), 3u) << "each on its own overlay";
    EXPECT_EQ(wireguard_go().size(), 3u) << "the old wireguard-go processes were ended: " << again->log();
    auto page = testing::run_command({"curl", "-fsS", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port_) + "/"});
    EXPECT_EQ(page.exit_code, 0) << page.err << again->log();
    ASSERT_EQ(::kill(again->pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !again->running(); }, 90s)) << again->log();
    EXPECT_TRUE(reached(*again, "Shutdown complete.")) << again->log();
    expect_nothing_left(std::string("killed ") + point.name + ", redeployed, then Ctrl+C");
    ++round;
  }
}

// With the API, the DNS server and the proxy listening, no child process
// (wireguard-go, container processes, runc) holds a socket of the deploy.
TEST_F(RecordEndToEnd, NoChildHoldsASocketOfTheDeploy) {
  api_port_ = testing::free_port();
  auto deploy = start_deploy("sockets.log");
  ASSERT_TRUE(testing::wait_until([&] { return running_summary(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  ASSERT_TRUE(testing::port_accepts(port_));
  ASSERT_TRUE(testing::port_accepts(api_port_)) << deploy->log();

  const auto ours = sockets_of(deploy->pid());
  ASSERT_FALSE(ours.empty());
  // Descendants: the deploy's children (wireguard-go; container inits, which
  // the deploy adopts as subreaper) and theirs.
  std::set<pid_t> family{deploy->pid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : all_pids())
      if (!family.count(pid) && family.count(parent_of(pid))) grew = family.insert(pid).second || grew;
  }
  family.erase(deploy->pid());
  EXPECT_GE(family.size(), 6u) << "3 wireguard-go and 3 replicas at least";
  for (pid_t pid : family) {
    for (const auto& socket : sockets_of(pid))
      EXPECT_FALSE(ours.count(socket)) << read_proc("/proc/" + std::to_string(pid) + "/cmdline") << " holds "
                                       << socket;
  }
  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  expect_nothing_left("after Ctrl+C");
}

// Closing the terminal tears a foreground deploy down as Ctrl+C does.
TEST_F(RecordEndToEnd, HangupTearsDown) {
  auto deploy = start_deploy("hangup.log");
  ASSERT_TRUE(testing::wait_until([&] { return running_summary(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_EQ(::kill(deploy->pid(), SIGHUP), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(reached(*deploy, "Shutdown complete.")) << deploy->log();
  expect_nothing_left("after SIGHUP");
}

// A detached deployment keeps its overlay (interfaces and wireguard-go) after
// the command ends; `down` ends all of it.
TEST_F(RecordEndToEnd, DetachKeepsTheOverlayUntilDown) {
  auto detached = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  EXPECT_EQ(containers().size(), 3u);
  EXPECT_EQ(wireguard_go().size(), 3u) << "global and two service interfaces";
  EXPECT_EQ(links().size(), 3u + 3u) << "3 WireGuard interfaces and 3 replica ends";
  EXPECT_EQ(wireguard_files().size(), 3u);
  EXPECT_FALSE(anonymous_volumes().empty());
  auto downed = down();
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  expect_nothing_left("after down");
}

// `logs` without --state-dir finds a detached deployment's replicas where
// its owner put them, as `down` does, and says which state dir it read.
TEST_F(RecordEndToEnd, LogsFindsTheStateDirThroughTheOwnerRecord) {
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  talk:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"echo said-by-talk; trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "talk.korvan.yml";
  testing::write_file(file, spec);
  auto detached = testing::run_command(korvan({"--host-network", "deploy", "--detach", file.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;

  const std::vector<std::string> plain_logs = {testing::korvan_binary().string(), "--runtime", "oci", "logs", "talk",
                                               "--deployment", deployment_};
  testing::CommandResult shown;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        shown = testing::run_command(plain_logs, env());
        return shown.out.find("said-by-talk") != std::string::npos;
      },
      30s, 200ms))
      << shown.out << shown.err;
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.err.find("Reading deployment '" + deployment_ + "' from state dir " + state().string() + "\n"),
            std::string::npos)
      << shown.err;
  EXPECT_EQ(shown.out.find("state dir"), std::string::npos) << "standard output carries only the logs";

  // Gone with `down`: its owner record with it, so nothing is found.
  auto downed = down();
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  auto after = testing::run_command(plain_logs, env());
  EXPECT_NE(after.exit_code, 0);
  EXPECT_NE(after.err.find("No replicas of service 'talk' in deployment '" + deployment_ + "'"), std::string::npos)
      << after.err;
  expect_nothing_left("after down");
}

// `down` leaves the replicas' log files, and `logs` shows them afterwards as
// it showed the running replicas' output (a block per replica), one replica
// with --instance, and with --follow ends once it has shown them. A service
// that left no logs is named with where they would be.
TEST_F(RecordEndToEnd, LogsAfterDownShowTheKeptFiles) {
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  talk:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"echo said-by-$(hostname); trap 'exit 0' TERM; "
                           "sleep 300 & wait\"]}\n"
                           "    scale: {mode: fixed, replicas: 2}\n";
  const fs::path file = dir_ / "talk.korvan.yml";
  testing::write_file(file, spec);
  auto detached = testing::run_command(korvan({"--host-network", "deploy", "--detach", file.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  const std::string both = "==> korvan." + deployment_ + ".talk.1 <==\n[stdout] said-by-talk-rep-1\n"
                           "==> korvan." + deployment_ + ".talk.2 <==\n[stdout] said-by-talk-rep-2\n";
  testing::CommandResult live;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        live = testing::run_command(korvan({"logs", "talk", "--deployment", deployment_}), env());
        return live.out == both;
      },
      30s, 200ms))
      << live.out << live.err;
  auto downed = down();
  ASSERT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  ASSERT_TRUE(containers().empty());

  const std::string kept_in = (state() / "bundles" / "_logs").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {"every replica", {"logs", "talk", "--deployment", deployment_}, 0, both,
       "No replica of service 'talk' in deployment '" + deployment_ +
           "' exists any more; showing the logs kept in " + kept_in + "\n"},
      {"one replica", {"logs", "talk", "--deployment", deployment_, "-i", "2"}, 0, "[stdout] said-by-talk-rep-2\n",
       "showing the logs kept in " + kept_in},
      {"a replica that never was", {"logs", "talk", "--deployment", deployment_, "-i", "3"}, 1, "",
       "No replica '3' of service 'talk' in deployment '" + deployment_ + "', and no logs kept for it in " +
           kept_in + "/korvan." + deployment_ + ".talk.*"},
      {"a service that never was", {"logs", "web", "--deployment", deployment_}, 1, "",
       "No replicas of service 'web' in deployment '" + deployment_ + "', and no logs kept for it in " + kept_in +
           "/korvan." + deployment_ + ".web.*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shown = testing::run_command(korvan(c.args), env());
    EXPECT_EQ(shown.exit_code, c.exit_code) << shown.err;
    EXPECT_EQ(shown.out, c.out);
    EXPECT_NE(shown.err.find(c.err), std::string::npos) << shown.err;
  }

  // Nothing runs to follow: what is kept is shown and the command ends.
  auto follow = testing::TestProcess::start(korvan({"logs", "talk", "--deployment", deployment_, "--follow"}), env(),
                                            dir_ / "follow.log");
  EXPECT_TRUE(testing::wait_until([&] { return !follow->running(); }, 30s)) << follow->log();
  EXPECT_NE(follow->log().find(both), std::string::npos) << follow->log();
  expect_nothing_left("after down");
}

// Storage at the edges of the container's own mounts that validation lets
// through does come up: /dev/shm and other paths below /dev, /sys and what
// lies below it, as tmpfs and as anonymous volumes.
TEST_F(RecordEndToEnd, StorageBesideTheContainersOwnMountsDeploys) {
  const std::string spec =
      "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
      "  edge:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: [/bin/sh, -c, \"cat /dev/null && echo mounted-ok; trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
      "    storage:\n"
      "      - {type: tmpfs, target: /dev/shm}\n      - {type: anonymous, target: /dev/shm/x}\n"
      "      - {type: tmpfs, target: /dev/data}\n      - {type: anonymous, target: /dev/pts}\n"
      "      - {type: tmpfs, target: /sys}\n      - {type: anonymous, target: /sys/kernel}\n"
      "    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = deploy_running(spec, "edge");
  ASSERT_EQ(containers().size(), 1u) << deploy->log();
  testing::CommandResult shown;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        shown = testing::run_command(korvan({"logs", "edge", "--deployment", deployment_}), env());
        return shown.out.find("mounted-ok") != std::string::npos;
      },
      30s, 200ms))
      << shown.out << shown.err;
  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  expect_nothing_left("after Ctrl+C");
}

// No scheduler runs cron jobs: a cron service passes `validate` but the
// deploy refuses it, reports it failed with the reason, sets nothing up for
// it (no overlay interface, proxy listener, dependency wait or container)
// and goes on with the other services, ending failed and leaving nothing.
TEST_F(RecordEndToEnd, ACronServiceIsRefusedAndGetsNothing) {
  const std::string cron_port = std::to_string(testing::free_port());
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  backup:\n    rtype: cron\n    schedule: \"0 30 2 * * *\"\n"
                           "    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + cron_port +
                           ", expose: public}\n"
                           "    scale: {mode: adaptive, min: 1, max: 2}\n"
                           // `store` has no health check: waiting for it to be
                           // ready would take the whole timeout.
                           "    depends:\n      - {service: store, condition: ready, timeout: 300s, on_timeout: warn}\n"
                           "  store:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / (deployment_ + ".korvan.yml");
  testing::write_file(file, spec);
  auto validated = testing::run_command(korvan({"validate", file.string()}), env());
  EXPECT_EQ(validated.exit_code, 0) << validated.out << validated.err;

  // A foreground deploy with a failed service tears down and ends by itself.
  std::vector<std::string> argv = {"timeout", "240"};
  for (auto& a : korvan({"-v", "deploy", file.string()})) argv.push_back(std::move(a));
  auto deployed = testing::run_command(argv, env());
  const std::string log = deployed.out + deployed.err;
  EXPECT_EQ(deployed.exit_code, 1) << log;
  const std::string refusal =
      "Failed to register service: Configuration error: Cron scheduler not configured for cron job 'backup'";
  EXPECT_NE(log.find(refusal), std::string::npos) << log;
  EXPECT_NE(log.find("Deployment completed with 1 failed service(s): backup"), std::string::npos) << log;
  // The other service came up before the teardown.
  EXPECT_NE(log.find("Service scaled successfully"), std::string::npos) << log;
  // Of the events about `backup`, only its refusal.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"service\":\"backup\"") == std::string::npos) continue;
    EXPECT_NE(line.find("Failed to register service"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("Proxy listening on port"), std::string::npos) << "only backup has an endpoint: " << log;
  EXPECT_EQ(log.find(agent::OverlayManager::service_interface_name(deployment_, "backup")), std::string::npos) << log;
  EXPECT_EQ(log.find("." + std::string("backup.")), std::string::npos) << "no container of backup: " << log;
  expect_nothing_left("after the failed deploy");
}

// Replicas whose first process ignores SIGTERM (`sleep` as a container's
// pid 1 has no handler) are all given one grace period together, not one
// each: Ctrl+C, and `down` of the same deployment detached, end four of them
// in one grace period and some overhead, far from the four periods one
// after another would take. The bound leaves a loaded machine (start-up,
// runc, unmounting) more than two periods of room and still tells the two
// apart.
TEST_F(RecordEndToEnd, StubbornReplicasShareOneGracePeriod) {
  constexpr auto kGrace = 30s;  // the default stop timeout
  constexpr int kReplicas = 4;
  constexpr auto kOneByOne = kGrace * kReplicas;
  constexpr auto kBound = kOneByOne - kGrace / 2;
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  stubborn:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sleep, \"600\"]}\n"
                           "    scale: {mode: fixed, replicas: " + std::to_string(kReplicas) + "}\n";
  auto deploy = deploy_running(spec, "stubborn");
  ASSERT_EQ(containers().size(), 4u) << deploy->log();
  auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 180s)) << deploy->log();
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_TRUE(reached(*deploy, "Shutdown complete.")) << deploy->log();
  EXPECT_GE(took, kGrace - 5s) << "SIGTERM is ignored, so the grace period runs out";
  EXPECT_LT(took, kBound) << "one grace period, not one per replica: " << deploy->log();
  expect_nothing_left("after Ctrl+C");

  const fs::path file = dir_ / "stubborn.korvan.yml";
  auto detached = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  ASSERT_EQ(containers().size(), 4u);
  EXPECT_TRUE(fs::exists(run_dir() / "deployments" / (deployment_ + ".owner")))
      << "a detached run's owner record tells `down` where it keeps its state";
  begun = std::chrono::steady_clock::now();
  auto downed = down();
  took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  EXPECT_GE(took, kGrace - 5s);
  EXPECT_LT(took, kBound) << "one grace period, not one per replica: " << downed.out << downed.err;
  expect_nothing_left("after down");
}

// `down` while the deploy still runs: the owner tears down its services one
// after another, each within one grace period, and `down` waits for all of
// them; with two services that ignore SIGTERM the owner ends on its own, its
// teardown complete, and is not killed halfway.
TEST_F(RecordEndToEnd, DownWaitsForTheOwnersWholeTeardown) {
  std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n";
  for (const char* name : {"first", "second"})
    spec += std::string("  ") + name + ":\n    image: {name: \"" + image_ + "\"}\n" +
            "    command: {args: [/bin/sleep, \"600\"]}\n    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = deploy_running(spec, "two-stubborn");
  ASSERT_EQ(containers().size(), 2u) << deploy->log();
  const auto begun = std::chrono::steady_clock::now();
  auto downed = down();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  EXPECT_EQ(downed.out.find("did not stop in time"), std::string::npos) << downed.out;
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 30s)) << deploy->log();
  EXPECT_TRUE(reached(*deploy, "Shutdown complete.")) << deploy->log();
  EXPECT_GE(took, 55s) << "two grace periods, one after the other";
  EXPECT_LT(took, 100s) << downed.out;
  expect_nothing_left("after down");
}

// An S3 volume (s3fs against the S3 test server) is unmounted, its s3fs
// process ended, however the deployment ends: Ctrl+C, `down` of a detached
// run, and a run killed outright, cleared by the next deploy.
TEST_F(RecordEndToEnd, S3VolumesAreUnmountedAtEveryEnd) {
  KORVAN_REQUIRE(testing::have_program("s3fs") && fs::exists("/dev/fuse"), "s3fs and /dev/fuse (scripts/install-test-peers)");
  KORVAN_REQUIRE(testing::S3Fixture::available(), "node and the S3 test server (scripts/install-test-peers)");
  auto s3 = testing::S3Fixture::start({"assets"});
  // s3fs finds its credentials in its environment, which it has from korvan.
  const std::vector<std::string> credentials = {
      std::string("AWSACCESSKEYID=") + testing::S3Fixture::kAccessKeyId,
      std::string("AWSSECRETACCESSKEY=") + testing::S3Fixture::kSecretAccessKey};
  const std::string spec =
      "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
      "  writer:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: [/bin/sh, -c, \"echo hello >/data/$RANDOM$RANDOM.txt; trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
      "    storage:\n      - {type: s3, bucket: assets, target: /data, endpoint: \"" + s3->endpoint() + "\"}\n"
      "    scale: {mode: fixed, replicas: 2}\n";
  auto objects = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(s3->data_dir() / "assets", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find("._S3rver_object") != std::string::npos &&
          it->path().filename().string().find("metadata") == std::string::npos)
        ++n;
    return n;
  };

  {
    SCOPED_TRACE("Ctrl+C");
    auto deploy = deploy_running(spec, "s3", credentials);
    EXPECT_EQ(testing::mount_points_below(state() / "volumes").size(), 1u) << "one mount for both replicas";
    EXPECT_EQ(s3fs_processes().size(), 1u);
    EXPECT_TRUE(testing::wait_until([&] { return objects() >= 2; }, 30s)) << "the replicas write through the mount";
    ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
    expect_nothing_left("after Ctrl+C");
  }
  auto environment = env();
  environment.insert(environment.end(), credentials.begin(), credentials.end());
  const fs::path file = dir_ / "s3.korvan.yml";
  {
    SCOPED_TRACE("detached, then down");
    auto detached = testing::run_command(korvan({"deploy", "--detach", file.string()}), environment);
    ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
    EXPECT_EQ(s3fs_processes().size(), 1u);
    auto downed = down();
    EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
    expect_nothing_left("after down");
  }
  {
    // Two services share the bucket's one mount: stopping one service of the
    // detached run keeps it, stopping the other as well ends it.
    SCOPED_TRACE("detached, then stop --service, one service after the other");
    std::string shared = spec;
    const std::string writer = "  writer:\n";
    shared += shared.substr(shared.find(writer)).replace(0, writer.size(), "  reader:\n");
    const fs::path two = dir_ / "s3-two.korvan.yml";
    testing::write_file(two, shared);
    auto detached = testing::run_command(korvan({"deploy", "--detach", two.string()}), environment);
    ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
    EXPECT_EQ(containers().size(), 4u);
    EXPECT_EQ(s3fs_processes().size(), 1u) << "one mount for both services";
    auto first = testing::run_command(korvan({"stop", deployment_, "--service", "writer"}), env());
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(containers().size(), 2u);
    EXPECT_EQ(testing::mount_points_below(state() / "volumes").size(), 1u) << "the reader still uses it";
    EXPECT_EQ(s3fs_processes().size(), 1u);
    auto second = testing::run_command(korvan({"stop", deployment_, "--service", "reader"}), env());
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_TRUE(containers().empty());
    EXPECT_TRUE(testing::mount_points_below(state() / "volumes").empty()) << "no container uses it any more";
    EXPECT_TRUE(s3fs_processes().empty());
    auto downed = down();
    EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
    expect_nothing_left("after stop --service of each service and down");
  }
  {
    SCOPED_TRACE("killed, then the next deploy");
    auto deploy = deploy_running(spec, "s3", credentials);
    ASSERT_EQ(::kill(deploy->pid(), SIGKILL), 0);
    deploy->stop();
    EXPECT_EQ(s3fs_processes().size(), 1u) << "the mount outlives its deploy";
    auto again = deploy_running(spec, "s3", credentials);
    EXPECT_EQ(s3fs_processes().size(), 1u) << "the old mount went before the new one was made";
    ASSERT_EQ(::kill(again->pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !again->running(); }, 90s)) << again->log();
    expect_nothing_left("after a kill, a new deploy and Ctrl+C");
  }
}

// `korvan deploy ... | tee log` and Ctrl+C: the pipe closes, the teardown
// still runs to its end, and the command does not claim success.
TEST_F(RecordEndToEnd, ClosedOutputStillTearsDownAndFails) {
  core::ProcessOptions opts;
  opts.argv = korvan({"deploy", write_spec().string()});
  opts.env = env();
  opts.out = core::Stdio::pipe();
  const fs::path err_path = dir_ / "closed-output.err";
  core::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  opts.err = core::Stdio::from_fd(err_fd.get());
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value()) << child.error().flat();
  core::UniqueFd out = child->take_stdout_fd();
  std::string seen;
  char buf[4096];
  while (seen.find("=== Deployment Summary ===") == std::string::npos) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen << testing::read_file(err_path);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  out.reset();  // the reader goes, as `tee` does on Ctrl+C
  ASSERT_TRUE(child->kill(SIGINT).has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->code, 0) << testing::read_file(err_path);
  EXPECT_EQ(status->signal, 0) << testing::read_file(err_path);
  expect_nothing_left("after a closed output and Ctrl+C");
}

// A foreground deploy whose output reader goes away (`korvan deploy ... |
// head -3`) ends as on a closed terminal: everything is torn down and the
// command fails with one line on standard error saying why. Once while the
// deploy still prints its progress, once while it runs and prints nothing
// (the reader's going is noticed without a write).
TEST_F(RecordEndToEnd, LostOutputReaderTearsDownAndFails) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> enough;  // when the reader stops
  };
  const std::vector<Case> cases = {
      {"after three lines, during the bring-up",
       [](const std::string& seen) { return std::count(seen.begin(), seen.end(), '\n') >= 3; }},
      {"while running quietly",
       [](const std::string& seen) { return seen.find("Press Ctrl+C to stop.") != std::string::npos; }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::ProcessOptions opts;
    opts.argv = korvan({"deploy", write_spec().string()});
    opts.env = env();
    opts.out = core::Stdio::pipe();
    const fs::path err_path = dir_ / ("lost-output-" + std::to_string(round++) + ".err");
    core::UniqueFd err_fd(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    opts.err = core::Stdio::from_fd(err_fd.get());
    auto child = core::ChildProcess::spawn(opts);
    ASSERT_TRUE(child.has_value()) << child.error().flat();
    core::UniqueFd out = child->take_stdout_fd();
    std::string seen;
    char buf[4096];
    while (!c.enough(seen)) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      ASSERT_GT(n, 0) << seen << testing::read_file(err_path);
      seen.append(buf, static_cast<std::size_t>(n));
    }
    out.reset();  // the reader goes, as `head` does
    std::optional<core::ExitStatus> status;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto s = child->try_wait();
          if (s.has_value() && *s) status = **s;
          return status.has_value();
        },
        120s))
        << "the deploy ends by itself: " << testing::read_file(err_path);
    const std::string err = testing::read_file(err_path);
    EXPECT_NE(status->code, 0) << err;
    EXPECT_EQ(status->signal, 0) << err;
    EXPECT_NE(err.find("Error: Standard output was closed (Broken pipe); deployment '" + deployment_ +
                       "' was taken down\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Caused by"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed printing"), std::string::npos) << err;
    expect_nothing_left(c.name);
  }
}

// A replica that writes without pause keeps each log file under the cap (one
// rotated file besides); a replica that crashes again and again keeps the
// output of its earlier runs, readable with `logs`.
TEST_F(RecordEndToEnd, LogsAreCappedAndOutliveRestarts) {
  constexpr std::uint64_t kCap = 256u << 10;
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  chatty:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"yes korvan-says-hello-again-and-again\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "  crashy:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"echo run-$(cut -c1-8 /proc/sys/kernel/random/uuid); "
                           "sleep 1; exit 3\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "logs.korvan.yml";
  testing::write_file(file, spec);
  auto env_with_cap = env();
  env_with_cap.push_back("KORVAN_LOG_MAX_BYTES=" + std::to_string(kCap));
  auto deploy = testing::TestProcess::start(korvan({"--host-network", "deploy", file.string()}), env_with_cap,
                                            dir_ / "logs.log");

  const fs::path logs = state() / "bundles" / "_logs" / ("korvan." + deployment_ + ".chatty.1");
  auto size = [](const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(logs / "stdout.log.1") || !deploy->running(); }, 120s))
      << deploy->log();
  // Rotated again and again by now; never past the cap.
  for (int i = 0; i < 20; ++i) {
    EXPECT_LE(size(logs / "stdout.log"), kCap);
    EXPECT_LE(size(logs / "stdout.log.1"), kCap);
    EXPECT_GT(size(logs / "stdout.log.1"), kCap / 2);
    std::this_thread::sleep_for(10ms);  // samples, not a wait for a condition
  }

  std::set<std::string> runs;
  testing::wait_until(
      [&] {
        auto shown = testing::run_command(korvan({"logs", "crashy", "--deployment", deployment_, "-n", "0"}), env());
        std::istringstream in(shown.out);
        for (std::string line; std::getline(in, line);)
          if (auto at = line.find("run-"); at != std::string::npos) runs.insert(line.substr(at));
        return runs.size() >= 2;
      },
      120s, 500ms);
  EXPECT_GE(runs.size(), 2u) << "the output of an earlier run is kept: " << deploy->log();

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

// `logs --follow` on a replica writing to both streams while its log files
// rotate (a small cap): each stream's lines appear once each, in order, none
// lost, as `tail -F` would show them.
TEST_F(RecordEndToEnd, LogsFollowShowsEveryLineOnceAcrossRotations) {
  constexpr int kLines = 60;
  const fs::path ctl = dir_ / "ctl";
  fs::create_directories(ctl);
  // Two lines a tenth of a second on each stream: with a cap of 120 bytes
  // each file rotates every second or two, never twice between two reads.
  const std::string script =
      "echo start; echo start >&2; until [ -e /ctl/go ]; do sleep 0.1; done; i=0; while [ $i -lt " +
      std::to_string(kLines) + " ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); sleep 0.1; done; "
      "echo end; echo end >&2; trap 'exit 0' TERM; sleep 300 & wait";
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  talker:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command:\n      args: [/bin/sh, -c, \"" + script + "\"]\n"
                           "    storage:\n      - {type: bind, source: \"" + ctl.string() + "\", target: /ctl}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "follow.korvan.yml";
  testing::write_file(file, spec);
  auto env_with_cap = env();
  env_with_cap.push_back("KORVAN_LOG_MAX_BYTES=120");
  auto deploy = testing::TestProcess::start(korvan({"--host-network", "deploy", file.string()}), env_with_cap,
                                            dir_ / "follow-deploy.log");
  ASSERT_TRUE(testing::wait_until([&] { return running_summary(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  auto follow = testing::TestProcess::start(
      korvan({"logs", "talker", "--deployment", deployment_, "--follow", "-n", "0"}), env_with_cap,
      dir_ / "follow.log");
  auto shown = [&](const std::string& line) { return follow->log().find(line + "\n") != std::string::npos; };
  ASSERT_TRUE(testing::wait_until([&] { return shown("[stdout] start") && shown("[stderr] start"); }, 60s))
      << follow->log();
  testing::write_file(ctl / "go", "");
  ASSERT_TRUE(testing::wait_until([&] { return shown("[stdout] end") && shown("[stderr] end"); }, 120s))
      << follow->log();
  ASSERT_EQ(::kill(follow->pid(), SIGINT), 0);
  follow->stop();

  const fs::path logs = state() / "bundles" / "_logs" / ("korvan." + deployment_ + ".talker.1");
  EXPECT_TRUE(fs::exists(logs / "stdout.log.1") && fs::exists(logs / "stderr.log.1")) << "both streams rotated";
  std::vector<std::string> out, err, expected_out{"start"}, expected_err{"start"};
  for (int i = 0; i < kLines; ++i) {
    expected_out.push_back("out-" + std::to_string(i));
    expected_err.push_back("err-" + std::to_string(i));
  }
  expected_out.push_back("end");
  expected_err.push_back("end");
  std::istringstream in(follow->log());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[stdout] ", 0) == 0) out.push_back(line.substr(9));
    if (line.rfind("[stderr] ", 0) == 0) err.push_back(line.substr(9));
  }
  EXPECT_EQ(out, expected_out) << follow->log();
  EXPECT_EQ(err, expected_err) << follow->log();

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

// `logs --follow` while a replica's output rotates many times a second (a
// 64 KiB cap, 300,000 numbered lines written at once): what it shows is the
// stream, every line once and in order, except where files were rotated away
// before it could open them, and there one line says how many bytes.
TEST_F(RecordEndToEnd, LogsFollowKeepsUpWithFastRotation) {
  constexpr int kLines = 300000;
  const fs::path ctl = dir_ / "ctl";
  fs::create_directories(ctl);
  const std::string script = "echo start; until [ -e /ctl/go ]; do sleep 0.1; done; seq 1 " +
                             std::to_string(kLines) + "; echo end; trap 'exit 0' TERM; sleep 300 & wait";
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  counter:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command:\n      args: [/bin/sh, -c, \"" + script + "\"]\n"
                           "    storage:\n      - {type: bind, source: \"" + ctl.string() + "\", target: /ctl}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "fast.korvan.yml";
  testing::write_file(file, spec);
  auto env_with_cap = env();
  env_with_cap.push_back("KORVAN_LOG_MAX_BYTES=65536");
  auto deploy = testing::TestProcess::start(korvan({"--host-network", "deploy", file.string()}), env_with_cap,
                                            dir_ / "fast-deploy.log");
  ASSERT_TRUE(testing::wait_until([&] { return running_summary(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  auto follow = testing::TestProcess::start(
      korvan({"logs", "counter", "--deployment", deployment_, "--follow", "-n", "0"}), env(), dir_ / "fast.log");
  auto shown = [&](const std::string& line) { return follow->log().find(line + "\n") != std::string::npos; };
  ASSERT_TRUE(testing::wait_until([&] { return shown("[stdout] start"); }, 60s)) << follow->log();
  testing::write_file(ctl / "go", "");
  ASSERT_TRUE(testing::wait_until([&] { return shown("[stdout] end"); }, 180s)) << follow->log().substr(0, 4096);
  ASSERT_EQ(::kill(follow->pid(), SIGINT), 0);
  follow->stop();

  const fs::path logs = state() / "bundles" / "_logs" / ("korvan." + deployment_ + ".counter.1");
  EXPECT_TRUE(fs::exists(logs / "stdout.log.1")) << "the output rotated";
  std::string written = "start\n";
  for (int i = 1; i <= kLines; ++i) written += std::to_string(i) + "\n";
  written += "end\n";
  std::vector<std::string> out;
  std::istringstream in(follow->log());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[stdout] ", 0) == 0) out.push_back(line.substr(9));
  auto checked = testing::check_followed_log(written, out);
  EXPECT_FALSE(checked.error) << *checked.error;
  // Anything lost is said: the notices account for every byte not shown.
  std::cout << "[ fast rotation ] " << checked.gaps << " gap(s), " << checked.skipped << " byte(s) skipped"
            << std::endl;

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

// A detached deployment whose record was damaged (emptied, or cut in half by
// a full disk): `down` moves the record aside, names it, finds everything by
// the deployment's name and says what it removed; and a new deploy over such
// a record comes up as over none.
TEST_F(RecordEndToEnd, DamagedRecordStopsNeitherDownNorTheNextDeploy) {
  struct Damage {
    const char* name;
    std::function<std::string(const std::string&)> apply;
  };
  const std::vector<Damage> damages = {
      {"emptied", [](const std::string&) { return std::string(); }},
      {"cut in half", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
  };
  const fs::path record = state() / "deployments" / (deployment_ + ".json");
  auto damage = [&](const Damage& d) {
    const std::string whole = testing::read_file(record);
    ASSERT_NE(whole.find("wireguard-go"), std::string::npos) << whole;
    testing::write_file(record, d.apply(whole));
  };
  auto set_aside = [&] {
    std::set<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(state() / "deployments", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind(deployment_ + ".json.damaged-", 0) == 0)
        found.insert(it->path().string());
    return found;
  };
  // The one file a step moved aside.
  std::set<std::string> seen;
  auto newly_set_aside = [&] {
    std::string fresh;
    for (const auto& name : set_aside())
      if (seen.insert(name).second) fresh = name;
    return fresh;
  };
  std::size_t damaged = 0;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    {
      SCOPED_TRACE("down");
      auto detached = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
      ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
      damage(d);
      auto downed = down();
      EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
      ASSERT_EQ(set_aside().size(), ++damaged);
      const std::string aside = newly_set_aside();
      EXPECT_NE(downed.out.find("could not be read; it was moved to " + aside), std::string::npos) << downed.out;
      EXPECT_NE(downed.err.find("WARN"), std::string::npos) << downed.err;
      EXPECT_NE(downed.err.find(aside), std::string::npos) << "the warning names it: " << downed.err;
      EXPECT_NE(downed.out.find("  Removed 3 containers: korvan." + deployment_ + ".store.1, korvan." + deployment_ +
                                ".web.1, korvan." + deployment_ + ".web.2\n"),
                std::string::npos)
          << downed.out;
      EXPECT_NE(downed.out.find("  Removed 3 interfaces: "), std::string::npos) << downed.out;
      EXPECT_NE(downed.out.find("Stopped.\n"), std::string::npos) << downed.out;
      expect_nothing_left(std::string("a record ") + d.name + ", then down");
    }
    {
      SCOPED_TRACE("the next deploy");
      auto detached = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
      ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
      damage(d);
      auto again = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
      EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
      ASSERT_EQ(set_aside().size(), ++damaged);
      EXPECT_NE(again.err.find(newly_set_aside()), std::string::npos) << again.err;
      EXPECT_EQ(containers().size(), 3u);
      EXPECT_EQ(wireguard_go().size(), 3u) << "the earlier run's were ended: " << again.err;
      EXPECT_EQ(links().size(), 3u + 3u);
      auto downed = down();
      EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
      EXPECT_EQ(downed.out.find("could not be read"), std::string::npos) << "the new run wrote a sound record";
      expect_nothing_left(std::string("a record ") + d.name + ", a new deploy, then down");
    }
  }
}

// `down` opens neither the blob cache nor the image store: with garbage in
// place of the cache's database it still ends everything. A deploy that
// meets the damaged cache names the file and what to do, and sends no one
// to a Docker daemon.
TEST_F(RecordEndToEnd, DownNeedsNoBlobCache) {
  auto detached = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  const fs::path db = state() / "cache" / "blobs.redb";
  ASSERT_TRUE(fs::exists(db));
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
  testing::write_file(db, std::string(8192, '\x5a') + "not a database at all");
  const fs::path index = state() / "registry" / "index.json";
  if (fs::exists(index)) testing::write_file(index, "{\"manifests\": [{\"annotations\": {\"org.opencontainers.imag");

  auto downed = down();
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  EXPECT_NE(downed.out.find("Stopped.\n"), std::string::npos) << downed.out;
  EXPECT_EQ(downed.err.find("blob cache"), std::string::npos) << downed.err;
  expect_nothing_left("down over a damaged blob cache");

  for (const char* runtime : {"oci", "auto"}) {
    SCOPED_TRACE(runtime);
    auto deploy = testing::run_command({testing::korvan_binary().string(), "--runtime", runtime, "--state-dir",
                                        state().string(), "--no-tui", "deploy", "--detach", write_spec().string()},
                                       env());
    EXPECT_NE(deploy.exit_code, 0) << deploy.out << deploy.err;
    const std::string said = deploy.out + deploy.err;
    EXPECT_NE(said.find("the blob cache " + db.string() + " cannot be opened"), std::string::npos) << said;
    EXPECT_NE(said.find("remove " + db.string()), std::string::npos) << said;
    EXPECT_EQ(said.find("Docker"), std::string::npos) << said;
    expect_nothing_left("a deploy refused over a damaged blob cache");
  }
}

// The state directory removed under a detached deployment: the container
// runtime knows nothing any more, but the replicas' processes still run in
// their cgroups, their roots are still mounted and the overlay still holds
// its interfaces and addresses. `down` ends all of it and says so; it never
// reports success over a replica that still runs.
TEST_F(RecordEndToEnd, DownAfterTheStateDirWasRemoved) {
  auto detached = testing::run_command(korvan({"deploy", "--detach", write_spec().string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  ASSERT_EQ(replica_cgroups().size(), 3u);
  // What `rm -rf` does with mounts below: everything else goes.
  (void)testing::run_command({"rm", "-rf", state().string()});
  ASSERT_TRUE(containers().empty()) << "the runtime lost its containers";
  ASSERT_EQ(replica_cgroups().size(), 3u) << "their processes still run";

  auto downed = down();
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  EXPECT_NE(downed.out.find("  Ended 3 replicas the container runtime no longer knew, found by their cgroups: korvan." +
                            deployment_ + ".store.1, korvan." + deployment_ + ".web.1, korvan." + deployment_ +
                            ".web.2\n"),
            std::string::npos)
      << downed.out;
  EXPECT_NE(downed.out.find("Stopped.\n"), std::string::npos) << downed.out;
  expect_nothing_left("state dir removed, then down");
  auto again = down();
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("Nothing of deployment '" + deployment_ + "' is running."), std::string::npos) << again.out;
}


// The pid of a running container's first process (0 when none).
pid_t container_pid(const fs::path& state, const std::string& container) {
  auto shown = testing::run_command({"runc", "--root", (state / "runc").string(), "state", container});
  const auto at = shown.out.find("\"pid\": ");
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(shown.out.c_str() + at + 7));
}

// A replica's anonymous volume is the replica's: what it wrote is there
// again after the supervisor re-created it (its process killed with
// SIGKILL) and after a redeploy took over from a run that was killed; it
// goes when the replica goes for good, with the teardown or `down`.
TEST_F(RecordEndToEnd, AnAnonymousVolumeLivesAsLongAsItsReplica) {
  const std::string spec =
      "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
      "  store:\n    image: {name: \"" + image_ + "\"}\n"
      "    command: {args: [/bin/sh, -c, \"echo start >>/data/starts; trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
      "    storage:\n      - {type: anonymous, target: /data}\n"
      "    scale: {mode: fixed, replicas: 1}\n";
  const std::string container = "korvan." + deployment_ + ".store.1";
  const fs::path starts = state() / "volumes" / "_anon" / container / "_anon_data" / "starts";
  auto count_starts = [&] {
    if (!fs::exists(starts)) return 0;
    const std::string text = testing::read_file(starts);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };

  auto deploy = deploy_running(spec, "volume");
  ASSERT_TRUE(testing::wait_until([&] { return count_starts() == 1; }, 30s)) << deploy->log();
  const pid_t first = container_pid(state(), container);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The supervisor finds it gone and creates it anew: another first process.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const pid_t now = container_pid(state(), container);
        return now > 0 && now != first;
      },
      90s))
      << deploy->log();
  EXPECT_TRUE(testing::wait_until([&] { return count_starts() == 2; }, 30s))
      << "the re-created replica found what it wrote before: " << count_starts() << "\n" << deploy->log();

  // Killed outright: the next deploy takes the replica over with its data.
  ASSERT_EQ(::kill(deploy->pid(), SIGKILL), 0);
  deploy->stop();
  auto again = deploy_running(spec, "volume");
  EXPECT_TRUE(testing::wait_until([&] { return count_starts() == 3; }, 30s)) << count_starts() << "\n" << again->log();
  ASSERT_EQ(::kill(again->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !again->running(); }, 90s)) << again->log();
  expect_nothing_left("after Ctrl+C");

  // A new deployment of the same name starts empty; `down` of it detached
  // removes its volume too.
  const fs::path file = dir_ / "volume.korvan.yml";
  auto detached = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  EXPECT_TRUE(testing::wait_until([&] { return count_starts() == 1; }, 30s)) << count_starts();
  auto downed = down();
  EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
  expect_nothing_left("after down");
}

// Every way a whole deployment ends stops its services dependents first:
// with web -> api -> db, web goes before api and api before db. Each
// replica writes its service's name into a shared named volume as it is
// asked to stop, so the order is the one the replicas saw. A limit far
// beyond the clock's range (10^10 seconds, and the largest u64) bounds only
// the command's wait: the owner tears down gracefully, in full.
TEST_F(RecordEndToEnd, ServicesStopDependentsFirst) {
  std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n";
  const std::pair<const char*, const char*> chain[] = {{"web", "api"}, {"api", "db"}, {"db", nullptr}};
  for (const auto& [name, needs] : chain) {
    spec += std::string("  ") + name + ":\n    image: {name: \"" + image_ + "\"}\n" +
            "    command: {args: [/bin/sh, -c, \"trap 'echo " + name +
            " >>/shared/order; exit 0' TERM; sleep 300 & wait\"]}\n"
            "    storage:\n      - {type: named, name: order, target: /shared}\n"
            "    scale: {mode: fixed, replicas: 1}\n";
    if (needs) spec += std::string("    depends:\n      - {service: ") + needs + ", condition: started, timeout: 60s}\n";
  }
  const fs::path order_file = state() / "volumes" / "order" / "order";
  const std::string stopped_in_order = "web\napi\ndb\n";

  struct Case {
    const char* name;
    bool detached;
    std::vector<std::string> command;  // nothing: Ctrl+C
  };
  const Case cases[] = {
      {"Ctrl+C", false, {}},
      {"stop -t 10000000000 of the running deploy", false, {"stop", deployment_, "-t", "10000000000"}},
      {"down of the running deploy", false, {"down", deployment_}},
      {"stop -t 18446744073709551615 of a detached run", true, {"stop", deployment_, "-t", "18446744073709551615"}},
      {"down of a detached run", true, {"down", deployment_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(order_file, ec);
    const fs::path file = dir_ / "chain.korvan.yml";
    std::unique_ptr<testing::TestProcess> deploy;
    if (c.detached) {
      testing::write_file(file, spec);
      auto detached = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
      ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
    } else {
      deploy = deploy_running(spec, "chain");
    }
    ASSERT_EQ(containers().size(), 3u);
    if (c.command.empty()) {
      ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
    } else {
      auto ended = testing::run_command(korvan(c.command), env());
      EXPECT_EQ(ended.exit_code, 0) << ended.out << ended.err;
      EXPECT_EQ(ended.out.find("did not stop in time"), std::string::npos) << ended.out;
      if (c.detached)
        EXPECT_NE(ended.out.find("  Stopping service: web\n  Stopping service: api\n  Stopping service: db\n"),
                  std::string::npos)
            << ended.out;
    }
    if (deploy) {
      ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 120s)) << deploy->log();
      const std::string log = deploy->log();
      EXPECT_NE(log.find("Shutdown complete."), std::string::npos) << log;
      const auto web = log.find("Stopping web..."), api = log.find("Stopping api..."), db = log.find("Stopping db...");
      ASSERT_NE(db, std::string::npos) << log;
      EXPECT_LT(web, api) << log;
      EXPECT_LT(api, db) << log;
    }
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(order_file) && testing::read_file(order_file) == stopped_in_order; }, 10s))
        << (fs::exists(order_file) ? testing::read_file(order_file) : "(none)");
    expect_nothing_left(c.name);
  }
}

}  // namespace
}  // namespace korvan::cli::record_e2e_test
