// `korvan deploy` with real runc containers on a WireGuard overlay, inside a
// network namespace this test makes: a replica whose process exits 0 leaves
// the proxy's backend set at once, so requests that cannot be retried
// elsewhere (POST) all reach the replica that is left.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>

#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReplicaExitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
    KORVAN_REQUIRE(testing::have_program("curl"), "curl");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    // Everything from here on (registry, korvan, its containers and
    // interfaces, curl) lives in this namespace; it goes with its processes.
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
  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list"});
    std::vector<std::string> rows;
    std::istringstream in(listed.out);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string name, pid, status;
      cols >> name >> pid >> status;
      if (!name.empty()) rows.push_back(name + " " + status);
    }
    return rows;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

TEST_F(ReplicaExitEndToEnd, AReplicaThatExitsZeroLeavesTheBackendSetAtOnce) {
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string deployment = "rx" + std::to_string(::getpid() % 100000);
  // Each replica serves its own id through a CGI; /cgi-bin/quit stops its
  // httpd, after which the replica's shell exits 0.
  const std::string web_cmd =
      "[/bin/sh, -c, \"mkdir -p /www/cgi-bin && cut -c1-8 /proc/sys/kernel/random/uuid >/www/id && "
      "echo '#!/bin/sh' >/www/cgi-bin/id && echo 'echo Content-Type: text/plain; echo; cat /www/id' "
      ">>/www/cgi-bin/id && echo '#!/bin/sh' >/www/cgi-bin/quit && "
      "echo 'echo Content-Type: text/plain; echo; echo bye; killall httpd' >>/www/cgi-bin/quit && "
      "chmod +x /www/cgi-bin/id /www/cgi-bin/quit && trap 'exit 0' TERM; httpd -f -p " + p +
      " -h /www & wait; exit 0\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 2}\n";
  const fs::path file = dir_ / "exit.korvan.yml";
  testing::write_file(file, spec);
  // -v: the INFO event of the backend removal is part of what is checked.
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "-v", "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env(), dir_ / "exit.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  const std::string url = "http://127.0.0.1:" + p + "/cgi-bin/id";
  auto post = [&] { return testing::run_command({"curl", "-fsS", "--max-time", "10", "-X", "POST", "-d", "x", url}); };
  std::set<std::string> ids;
  testing::wait_until(
      [&] {
        auto got = post();
        if (got.exit_code == 0) ids.insert(got.out);
        return ids.size() >= 2;
      },
      30s);
  ASSERT_EQ(ids.size(), 2u) << deploy->log();

  testing::run_command({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:" + p + "/cgi-bin/quit"});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& row : containers())
          if (row.ends_with(" stopped")) return true;
        return false;
      },
      30s))
      << deploy->log();
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("Replica stopped, its backends left the balancer") != std::string::npos; }, 10s))
      << deploy->log();

  // No request goes to the stopped replica any more, and it is not restarted.
  std::set<std::string> after;
  for (int i = 0; i < 10; ++i) {
    auto got = post();
    EXPECT_EQ(got.exit_code, 0) << got.err;
    if (got.exit_code == 0) after.insert(got.out);
  }
  EXPECT_EQ(after.size(), 1u);
  EXPECT_TRUE(ids.contains(*after.begin()));
  int stopped = 0;
  for (const auto& row : containers()) stopped += row.ends_with(" stopped") ? 1 : 0;
  EXPECT_EQ(stopped, 1) << "an exit 0 is Completed, not restarted";

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
}

}  // namespace
}  // namespace korvan::cli
