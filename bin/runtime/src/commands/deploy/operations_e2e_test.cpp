// `korvan deploy` with real runc containers, inside a network namespace this
// test makes, as an operator meets it: an adaptive service whose replica
// burns its CPU limit gets more replicas and goes back to its minimum once
// the load stops; a replica that ends during its start is reported with how
// it ended and what it last printed; one replica whose runtime state query
// hangs does not hold up another replica's restart; and a deploy started
// under `ip netns exec` (no cgroup hierarchy in its mount namespace) refuses
// before it starts anything.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/deploy_e2e.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class OperationsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = testing::missing_for_deploy();
    KORVAN_REQUIRE(!missing, *missing);
    netns_ = std::make_unique<testing::PrivateNetns>();
    KORVAN_REQUIRE(netns_->ok(), "a private network namespace");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }
  void TearDown() override {
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const { return testing::korvan_dirs_env(dir_.path()); }
  fs::path state() const { return dir_ / "state"; }

  // runc's view of the deployment's containers: "name status" lines.
  std::vector<std::string> containers() const { return testing::runc_containers(state()); }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& row : containers()) n += row.ends_with(" running") ? 1 : 0;
    return n;
  }

  // `verbose`: -v, for the INFO events a test looks for; without it, the
  // default filter (WARN and above).
  std::unique_ptr<testing::TestProcess> deploy(const std::string& name, const std::string& spec, bool verbose,
                                               std::vector<std::string> extra_env = {}) {
    const fs::path file = dir_ / (name + ".korvan.yml");
    testing::write_file(file, spec);
    auto environment = env();
    for (auto& e : extra_env) environment.push_back(std::move(e));
    std::vector<std::string> argv = {testing::korvan_binary().string()};
    if (verbose) argv.emplace_back("-v");
    for (const char* a : {"--runtime", "oci", "--state-dir"}) argv.emplace_back(a);
    argv.push_back(state().string());
    for (const char* a : {"--no-tui", "deploy"}) argv.emplace_back(a);
    argv.push_back(file.string());
    return testing::TestProcess::start(argv, environment, dir_ / (name + ".log"));
  }
  static bool wait_running(testing::TestProcess& p) {
    return testing::wait_until(
        [&] { return p.log().find("=== Deployment Summary ===") != std::string::npos || !p.running(); }, 180s) &&
           p.running();
  }
  void take_down(testing::TestProcess& p) {
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !p.running(); }, 120s)) << p.log();
    EXPECT_NE(p.log().find("Shutdown complete."), std::string::npos) << p.log();
    EXPECT_TRUE(containers().empty()) << p.log();
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

// Half a CPU, all of it busy, is 100 % of the replica's limit: above the
// target of 50, so a second replica comes after the cooldown; once the
// load is over the service goes back to its minimum. Nothing warns that
// usage cannot be read.
TEST_F(OperationsEndToEnd, AnAdaptiveServiceScalesOnItsCpuLimitAndBack) {
  const std::string deployment = "as" + std::to_string(::getpid() % 100000);
  // Each replica burns for 25 s from its start, then idles.
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  burn:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"(while :; do :; done) & sleep 25; kill $!; "
                           "exec sleep 100000\"]}\n"
                           "    resources: {cpu: 0.5}\n"
                           "    scale: {mode: adaptive, min: 1, max: 3, cooldown: 5s, targets: {cpu: 50}}\n";
  auto run = deploy("scale", spec, true, {"KORVAN_AUTOSCALE_INTERVAL=2s"});
  ASSERT_TRUE(wait_running(*run)) << run->log();
  EXPECT_NE(run->log().find("Autoscaling enabled for 1 service(s) (interval: 2s)"), std::string::npos) << run->log();

  ASSERT_TRUE(testing::wait_until([&] { return running() >= 2; }, 90s)) << run->log();
  EXPECT_NE(run->log().find("Executing autoscale"), std::string::npos) << run->log();
  // The load ends in every replica; the count steps back down to min.
  ASSERT_TRUE(testing::wait_until([&] { return running() == 1 && containers().size() == 1; }, 240s))
      << run->log();
  EXPECT_EQ(run->log().find("Failed to collect metrics"), std::string::npos) << run->log();
  EXPECT_EQ(run->log().find("Autoscaling not enabled"), std::string::npos) << run->log();
  take_down(*run);
}

// A replica that ends before its start is complete fails the deploy with
// how it ended and its last lines of output, not with the network error of
// attaching to a process that is no longer there.
TEST_F(OperationsEndToEnd, AReplicaThatEndsDuringItsStartIsReportedWithItsEndAndOutput) {
  struct Case {
    const char* name;
    std::string service;  // the service's lines under "  app:"
    std::vector<std::string> said;
    // The kernel may end the process only once its start is complete (it
    // takes a moment to fill 64Mi): then the restart names the OOM kill.
    std::string or_after_start;
  };
  const std::vector<Case> cases = {
      {"exits 1 at once",
       "    command: {args: [/bin/sh, -c, \"echo getting ready; echo no config found >&2; exit 1\"]}\n",
       {"ended before its start was complete", "exited with status 1", "[stdout] getting ready",
        "[stderr] no config found"}},
      {"killed by the OOM killer at once",
       "    command: {args: [/bin/sh, -c, \"echo allocating; exec tail -c 400000000 /dev/zero\"]}\n"
       "    resources: {memory: 64Mi}\n",
       {"ended before its start was complete", "killed for exceeding its memory limit of 64Mi",
        "[stdout] allocating"},
       "Container killed for exceeding its memory limit of 64Mi"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string deployment = "sf" + std::to_string(++n) + "x" + std::to_string(::getpid() % 100000);
    const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                             "  app:\n    image: {name: \"" + image_ + "\"}\n" + c.service +
                             "    scale: {mode: fixed, replicas: 1}\n";
    auto run = deploy("start" + std::to_string(n), spec, false);
    const auto ended_after_start = [&] {
      return !c.or_after_start.empty() && run->log().find(c.or_after_start) != std::string::npos;
    };
    if (!testing::wait_until([&] { return !run->running() || ended_after_start(); }, 240s) || run->running()) {
      EXPECT_TRUE(ended_after_start()) << "the deploy did not fail\n" << run->log();
      EXPECT_EQ(run->log().find("Failed to attach to the overlay network"), std::string::npos) << run->log();
      take_down(*run);
      continue;
    }
    const std::string log = run->log();
    EXPECT_EQ(log.find("=== Deployment Summary ==="), std::string::npos) << log;
    for (const auto& text : c.said) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("Failed to attach to the overlay network"), std::string::npos) << log;
    EXPECT_EQ(log.find("No such process"), std::string::npos) << log;
    EXPECT_TRUE(containers().empty()) << log;
  }
}

// A replica killed by the OOM killer after its start is restarted, and the
// restart says why at WARN (the default log filter shows it).
TEST_F(OperationsEndToEnd, ARestartAfterAnOomKillSaysSoAtWarn) {
  const std::string deployment = "om" + std::to_string(::getpid() % 100000);
  // Allocates past its limit a few seconds after it started.
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  app:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"sleep 3; exec tail -c 400000000 /dev/zero\"]}\n"
                           "    resources: {memory: 64Mi}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  auto run = deploy("oom", spec, false);
  ASSERT_TRUE(wait_running(*run)) << run->log();
  ASSERT_TRUE(testing::wait_until(
      [&] { return run->log().find("Container killed for exceeding its memory limit of 64Mi") != std::string::npos; },
      90s))
      << run->log();
  take_down(*run);
}

// The runtime's state query of one replica hangs (a runc wrapper that
// sleeps on `state` of that container); the other replica, which keeps
// failing, is still restarted while that query is under way.
TEST_F(OperationsEndToEnd, AHungStateQueryOfOneReplicaDoesNotDelayAnothersRestart) {
  const std::string deployment = "hq" + std::to_string(::getpid() % 100000);
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string real_runc = testing::run_command({"sh", "-c", "command -v runc"}).out;
  ASSERT_FALSE(real_runc.empty());
  const fs::path hang = dir_ / "hang";
  const fs::path hung_pid = dir_ / "hung.pid";
  const std::string slow_id = "korvan." + deployment + ".slow.1";
  // Hangs only `state` of the slow replica, and only once the test asks.
  testing::write_file(bin / "runc",
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do last=$a; done\n"
                      "case \" $* \" in *\" state \"*)\n"
                      "  if [ \"$last\" = \"" + slow_id + "\" ] && [ -e '" + hang.string() + "' ]; then\n"
                      "    echo $$ > '" + hung_pid.string() + "'; exec sleep 600\n"
                      "  fi;;\n"
                      "esac\n"
                      "exec " + real_runc.substr(0, real_runc.find('\n')) + " \"$@\"\n");
  ASSERT_EQ(::chmod((bin / "runc").c_str(), 0755), 0);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  slow:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sleep, \"100000\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "  flaky:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"sleep 3; exit 3\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const char* path = std::getenv("PATH");
  auto run = deploy("hang", spec, true, {"PATH=" + bin.string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")});
  ASSERT_TRUE(wait_running(*run)) << run->log();

  testing::write_file(hang, "");
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(hung_pid); }, 60s)) << run->log();
  const std::string pid = testing::read_file(hung_pid).substr(0, testing::read_file(hung_pid).find('\n'));
  auto hung = [&] {
    // A process that has ended (or is a zombie) has no command line.
    auto cmdline = testing::run_command({"cat", "/proc/" + pid + "/cmdline"});
    return cmdline.exit_code == 0 && !cmdline.out.empty();
  };
  ASSERT_TRUE(hung()) << run->log();
  const std::string restarted = "Restarting crashed container";
  const auto before = count_of(run->log(), restarted);
  ASSERT_TRUE(testing::wait_until([&] { return count_of(run->log(), restarted) > before; }, 60s)) << run->log();
  EXPECT_TRUE(hung()) << "the flaky replica's restart waited for the slow replica's state query\n" << run->log();
  EXPECT_NE(run->log().find("flaky-rep-1"), std::string::npos) << run->log();

  fs::remove(hang);
  take_down(*run);
}

// Under `ip netns exec` the mount namespace has no cgroup hierarchy: deploy
// and down refuse before anything is made, naming the way that keeps it.
TEST_F(OperationsEndToEnd, UnderIpNetnsExecDeployAndDownRefuse) {
  KORVAN_REQUIRE(testing::have_program("ip"), "iproute2");
  const std::string name = "korvan-t" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(testing::run_command({"ip", "netns", "add", name}).exit_code, 0);
  struct Removed {
    std::string name;
    ~Removed() { testing::run_command({"ip", "netns", "delete", name}); }
  } removed{name};
  const std::string deployment = "nx" + std::to_string(::getpid() % 100000);
  const fs::path file = dir_ / "netns.korvan.yml";
  testing::write_file(file, "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                            "  app:\n    image: {name: \"" + image_ + "\"}\n"
                            "    command: {args: [/bin/sleep, \"100000\"]}\n"
                            "    scale: {mode: fixed, replicas: 1}\n");
  const std::vector<std::vector<std::string>> commands = {{"deploy", file.string()}, {"down", deployment}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> argv = {"ip", "netns", "exec", name, testing::korvan_binary().string(), "--runtime",
                                     "oci", "--state-dir", state().string(), "--no-tui"};
    argv.insert(argv.end(), command.begin(), command.end());
    auto got = testing::run_command(argv, env());
    EXPECT_NE(got.exit_code, 0) << got.out << got.err;
    EXPECT_NE(got.err.find("cgroup hierarchy at /sys/fs/cgroup"), std::string::npos) << got.err;
    EXPECT_NE(got.err.find("nsenter --net=/run/netns/" + name), std::string::npos) << got.err;
    EXPECT_FALSE(fs::exists(state())) << "nothing is made before the refusal";
  }
  // Joined with nsenter, the same namespace keeps the mounts: no refusal.
  auto joined = testing::run_command({"nsenter", "--net=/run/netns/" + name, testing::korvan_binary().string(),
                                      "--runtime", "oci", "--state-dir", state().string(), "down", deployment},
                                     env());
  EXPECT_EQ(joined.err.find("cgroup hierarchy"), std::string::npos) << joined.err;
}

}  // namespace
}  // namespace korvan::cli
