// `korvan deploy` as a user runs it: the program in a child process, real
// runc containers of the busybox test image served by the local registry
// fixture, stopped with Ctrl+C (SIGINT to the process).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <sstream>

#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeployEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    registry_ = testing::RegistryFixture::start();
    testing::build_busybox_image(dir_ / "layout");
    registry_->push(dir_ / "layout", "latest", "korvan/busybox:1");
    image_ = registry_->host() + "/korvan/busybox:1";
  }

  // Every directory of the OCI back-end inside this test's own directory.
  std::vector<std::string> env() const {
    return {"KORVAN_ROOTFS_DIR=" + (dir_ / "rootfs").string(), "KORVAN_BUNDLE_DIR=" + (dir_ / "bundles").string(),
            "KORVAN_CACHE_DIR=" + (dir_ / "cache").string(), "KORVAN_VOLUME_DIR=" + (dir_ / "volumes").string(),
            "NO_COLOR=1"};
  }
  fs::path state() const { return dir_ / "state"; }

  std::unique_ptr<testing::TestProcess> start_deploy(const std::string& spec_text, const std::string& name) {
    const fs::path spec = dir_ / (name + ".korvan.yml");
    testing::write_file(spec, spec_text);
    return testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                        state().string(), "--host-network", "--no-tui", "deploy", spec.string()},
                                       env(), dir_ / (name + ".log"));
  }

  // The containers runc holds in the runtime root under the state directory.
  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

// A replica's init process ignores signals it has no handler for, so the
// command traps SIGTERM to stop at once instead of after the stop timeout.
constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

TEST_F(DeployEndToEnd, DependencyFirstThenCtrlCTearsDownToNothing) {
  const int port = testing::free_port();
  const std::string spec = "version: v1\ndeployment: e2e\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + std::to_string(port) +
                           ", expose: public}\n"
                           "    scale: {mode: fixed, replicas: 2}\n"
                           "    depends:\n      - {service: db, condition: started, timeout: 60s}\n"
                           "  db:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = start_deploy(spec, "e2e");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  const std::string log = deploy->log();
  EXPECT_LT(log.find("Deploying service: db"), log.find("Deploying service: web")) << log;
  EXPECT_EQ(containers().size(), 3u) << log;
  EXPECT_TRUE(testing::port_accepts(port)) << "the proxy listens on the endpoint's port";

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port)) << "the listener is gone";
}

}  // namespace
}  // namespace korvan::cli
