// `korvan deploy --runtime docker` as a user runs it: the program in a child
// process against a private Docker daemon (DOCKER_HOST), the busybox test
// image loaded into it, two replicas answering through the proxy at their
// container addresses, and Ctrl+C (SIGINT) removing every container.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <set>

#include "testing/src/dockerd_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names of the daemon's containers that belong to `deployment`.
std::set<std::string> containers_of(const testing::DockerdFixture& dockerd, const std::string& deployment) {
  auto reply = testing::engine_request(dockerd.socket(), "GET", "/containers/json?all=true");
  std::set<std::string> names;
  const std::string prefix = "\"/korvan." + deployment + ".";
  for (std::size_t pos = reply.body.find(prefix); pos != std::string::npos; pos = reply.body.find(prefix, pos + 1))
    names.insert(reply.body.substr(pos + 2, reply.body.find('"', pos + 1) - pos - 2));
  return names;
}

TEST(DeployOnDocker, ProxyReachesBothReplicasAndCtrlCRemovesThem) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::DockerdFixture::available(), "dockerd and its tools");
  auto& dockerd = testing::DockerdFixture::shared();
  const std::string image = "korvan-busybox:latest";
  dockerd.load_busybox(image);

  testing::TempDir dir;
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string deployment = "dk" + std::to_string(::getpid() % 100000);
  const std::string idle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";
  const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www && cut -c1-8 /proc/sys/kernel/random/uuid "
                              ">/www/index.html && trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 2}\n"
                           "    depends:\n      - {service: store, condition: started, timeout: 60s}\n"
                           "  store:\n    image: {name: \"" + image + "\"}\n"
                           "    command: {args: " + idle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  // No overlay (WireGuard is not what this test is about): the proxy falls
  // back to each replica's address on the daemon's bridge.
  auto deploy = testing::TestProcess::start(
      {testing::korvan_binary().string(), "--runtime", "docker", "--state-dir", (dir / "state").string(),
       "--host-network", "--no-tui", "deploy", file.string()},
      {"DOCKER_HOST=" + dockerd.docker_host(), "NO_COLOR=1"}, dir / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  EXPECT_EQ(containers_of(dockerd, deployment),
            (std::set<std::string>{"korvan." + deployment + ".store.1", "korvan." + deployment + ".web.1",
                                   "korvan." + deployment + ".web.2"}));

  std::set<std::string> answers;
  testing::wait_until(
      [&] {
        auto got = testing::run_command({"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + p + "/"});
        if (got.exit_code == 0) answers.insert(got.out);
        return answers.size() >= 2;
      },
      30s);
  EXPECT_EQ(answers.size(), 2u) << deploy->log();

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers_of(dockerd, deployment).empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
}

}  // namespace
}  // namespace korvan::cli
