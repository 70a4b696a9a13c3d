// Pulls over a slow link, as an operator's registry across a real network
// gives them: the loopback of a network namespace the test makes, shaped
// with tc's token bucket filter, the registry fixture behind TLS in it, and
// `korvan pull` / `korvan deploy` run as programs. The image carries several
// incompressible layers, so each pull ends several bodies at the link's
// pace. A pull that stops making progress is ended by the test long before
// the client's own deadlines, so a stall fails the test instead of hanging
// the suite. A deploy killed in the middle of its pull leaves nothing the
// next one keeps.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "core/src/sha256.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Four layers of 3 MiB: about 2.5 s at 50 Mbit/s.
constexpr std::size_t kFillerLayers = 4;
constexpr std::size_t kFillerBytes = 3 << 20;
// Far above what a pull of the image needs on a loaded CI machine, far below
// the client's per-blob deadline (a minute and more): a pull still running
// after this has stalled.
constexpr auto kPullBound = 45s;

class ShapedLinkPull : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("tc"), "tc (iproute2)");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    testing::RegistryOptions options;
    options.tls = true;
    registry_ = testing::RegistryFixture::start(options);
    manifest_ = testing::build_busybox_image(dir_ / "layout", "latest", kFillerLayers, kFillerBytes);
    registry_->push(dir_ / "layout", "latest", "korvan/filler:1");
    image_ = registry_->host() + "/korvan/filler:1";
  }

  void TearDown() override {
    registry_.reset();
    if (netns_) {
      // The shaping goes with the namespace; none of it may reach the
      // host's loopback.
      netns_.reset();
      auto host = run_tc({"qdisc", "show", "dev", "lo"});
      EXPECT_EQ(host.out.find("tbf"), std::string::npos) << host.out;
    }
  }

  static testing::CommandResult run_tc(std::vector<std::string> args) {
    args.insert(args.begin(), "tc");
    return testing::run_command(args);
  }

  // Shapes the namespace's loopback to `rate` (tc's units, e.g. "50mbit").
  void shape(const std::string& rate) {
    auto r = run_tc({"qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "1mb", "limit", "4mb"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::vector<std::string> env() const {
    auto e = testing::korvan_dirs_env(dir_.path());
    e.push_back("SSL_CERT_FILE=" + registry_->ca_cert().string());
    return e;
  }

  struct Outcome {
    bool finished = false;
    std::string log;
    std::chrono::milliseconds took{0};
  };
  // Runs the program to its end, or ends it after `bound`.
  Outcome run_bounded(const std::vector<std::string>& args, const fs::path& log, std::chrono::milliseconds bound) {
    std::vector<std::string> argv = {testing::korvan_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto start = std::chrono::steady_clock::now();
    auto process = testing::TestProcess::start(argv, env(), log);
    Outcome out;
    out.finished = testing::wait_until([&] { return !process->running(); }, bound, 50ms);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    process->stop();
    out.log = process->log();
    return out;
  }

  // Every blob of the store hashes to its name, and no staging is left.
  static void expect_sound_store(const fs::path& store, std::size_t blobs) {
    std::size_t seen = 0;
    for (const auto& entry : fs::directory_iterator(store / "blobs" / "sha256")) {
      EXPECT_EQ(core::sha256_hex(testing::read_file(entry.path())), entry.path().filename().string());
      ++seen;
    }
    EXPECT_EQ(seen, blobs);
    for (const auto& name : testing::dir_entries(store / "blobs")) EXPECT_EQ(name, "sha256") << "left in the store";
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  testing::OciDescriptor manifest_;
  std::string image_;
};

TEST_F(ShapedLinkPull, TlsPullsFinishAtEveryRate) {
  int run = 0;
  for (const char* rate : {"50mbit", "200mbit"}) {
    shape(rate);
    for (int round = 0; round < 3; ++round, ++run) {
      SCOPED_TRACE(std::string(rate) + ", round " + std::to_string(round + 1));
      const fs::path state = dir_ / ("state" + std::to_string(run));
      auto pulled = run_bounded({"--state-dir", state.string(), "pull", image_},
                                dir_ / ("pull" + std::to_string(run) + ".log"), kPullBound);
      ASSERT_TRUE(pulled.finished) << "the pull stalled; after " << pulled.took.count() << " ms:\n" << pulled.log;
      ASSERT_NE(pulled.log.find("Pull complete!"), std::string::npos) << pulled.log;
      // The busybox layer, the filler layers and the configuration.
      expect_sound_store(state / "registry", kFillerLayers + 2);
    }
  }
}

TEST_F(ShapedLinkPull, DeployPullsItsImageAtEveryRate) {
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  int run = 0;
  for (const char* rate : {"50mbit", "200mbit"}) {
    SCOPED_TRACE(rate);
    shape(rate);
    // Unique per test process: replica cgroups are named after containers.
    const std::string deployment = "sl" + std::to_string(run) + "x" + std::to_string(::getpid() % 100000);
    const fs::path state = dir_ / ("deploy-state" + std::to_string(run));
    const fs::path spec = dir_ / (deployment + ".korvan.yml");
    testing::write_file(spec, "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                              "  app:\n    image: {name: \"" + image_ + "\"}\n"
                              "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                              "    scale: {mode: fixed, replicas: 1}\n");
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state.string(), "--host-network", "--no-tui", "deploy", spec.string()};
    auto deploy = testing::TestProcess::start(argv, env(), dir_ / (deployment + ".log"));
    const bool up = testing::wait_until(
        [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
        kPullBound + 60s);
    EXPECT_TRUE(up) << "the deploy's pull stalled:\n" << deploy->log();
    EXPECT_TRUE(deploy->running()) << deploy->log();
    if (deploy->running()) ::kill(deploy->pid(), SIGINT);
    ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
    EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
    auto listed = testing::run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
    EXPECT_EQ(listed.out, "") << "containers left";
    ++run;
  }
}

// A deploy killed with SIGKILL while it pulls leaves partial blobs in the
// blob cache; the next deploy, which opens the cache, removes them (their
// writer is gone) and runs. The slow link keeps the first deploy in the
// middle of its layers for seconds, so the kill lands there on any machine.
TEST_F(ShapedLinkPull, KilledDeployLeavesNoPartialBlobOnceTheNextRuns) {
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  shape("8mbit");
  const std::string deployment = "sk" + std::to_string(::getpid() % 100000);
  const fs::path state = dir_ / "killed-state";
  const fs::path blobs = state / "cache" / "blobs.redb.blobs" / "sha256";
  const fs::path spec = dir_ / (deployment + ".korvan.yml");
  testing::write_file(spec, "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                            "  app:\n    image: {name: \"" + image_ + "\"}\n"
                            "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                            "    scale: {mode: fixed, replicas: 1}\n");
  const std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                         state.string(), "--host-network", "--no-tui", "deploy", spec.string()};
  const auto partial_blobs = [&] {
    std::vector<std::string> names;
    for (const auto& name : testing::dir_entries(blobs))
      if (name.starts_with(".tmp-")) names.push_back(name);
    return names;
  };

  auto killed = testing::TestProcess::start(argv, env(), dir_ / "killed.log");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& name : partial_blobs())
          if (std::error_code ec; fs::file_size(blobs / name, ec) > (256u << 10) && !ec) return true;
        return !killed->running();
      },
      kPullBound, 5ms))
      << killed->log();
  ASSERT_TRUE(killed->running()) << killed->log();
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  killed->stop();
  ASSERT_FALSE(partial_blobs().empty()) << "the killed pull left its partial blobs";

  ASSERT_EQ(run_tc({"qdisc", "del", "dev", "lo", "root"}).exit_code, 0);
  auto next = testing::TestProcess::start(argv, env(), dir_ / "next.log");
  const bool up = testing::wait_until(
      [&] { return next->log().find("=== Deployment Summary ===") != std::string::npos || !next->running(); },
      kPullBound + 60s);
  EXPECT_TRUE(up && next->running()) << next->log();
  EXPECT_EQ(partial_blobs(), std::vector<std::string>{});
  // What is left is whole: every file hashes to its name.
  for (const auto& name : testing::dir_entries(blobs))
    EXPECT_EQ(core::sha256_hex(testing::read_file(blobs / name)), name);
  if (next->running()) ::kill(next->pid(), SIGINT);
  ASSERT_TRUE(testing::wait_until([&] { return !next->running(); }, 60s)) << next->log();
  EXPECT_NE(next->log().find("Shutdown complete."), std::string::npos) << next->log();
  auto listed = testing::run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
  EXPECT_EQ(listed.out, "") << "containers left";
}

}  // namespace
}  // namespace korvan::cli
