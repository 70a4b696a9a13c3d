// `korvan --host-network deploy` as a user runs it, in a network namespace
// of the test's own: real runc containers of the busybox test image from the
// local registry fixture share that namespace with the program.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "api/testing/h2_client.hpp"
#include "testing/src/misframed_requests.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli::host_network_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A replica's init process ignores signals it has no handler for, so the
// command traps SIGTERM to stop at once instead of after the stop timeout.
constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

class HostNetworkDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("curl"), "curl");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    // Everything from here on (the registry, the program, its containers,
    // curl) lives in this namespace.
    netns_.emplace();
    ASSERT_TRUE(netns_->ok());
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }

  fs::path state() const { return dir_ / "state"; }

  fs::path write_spec(const std::string& name, const std::string& text) const {
    const fs::path spec = dir_ / (name + ".korvan.yml");
    testing::write_file(spec, text);
    return spec;
  }

  std::vector<std::string> deploy_argv(const fs::path& spec, const std::string& runtime = "oci") const {
    return {testing::korvan_binary().string(), "--runtime", runtime, "--state-dir", state().string(),
            "--host-network", "--no-tui", "deploy", spec.string()};
  }

  std::unique_ptr<testing::TestProcess> start_deploy(const fs::path& spec, const std::string& runtime = "oci") {
    return testing::TestProcess::start(deploy_argv(spec, runtime), {"NO_COLOR=1"},
                                       dir_ / (spec.stem().string() + ".log"));
  }

  static bool reached_running(testing::TestProcess& deploy) {
    return deploy.log().find("=== Deployment Summary ===") != std::string::npos;
  }

  static void stop(testing::TestProcess& deploy) {
    ASSERT_EQ(::kill(deploy.pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !deploy.running(); }, 90s)) << deploy.log();
    EXPECT_NE(deploy.log().find("Shutdown complete."), std::string::npos) << deploy.log();
  }

  // The containers runc holds (its root is "runc" in the state directory).
  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }

  // `name` made unique per test process: replica cgroups are named after
  // the containers, and a run of the test in another checkout must not share
  // them.
  static std::string unique(const std::string& name) { return name + std::to_string(::getpid() % 100000); }

  std::string service(const std::string& name, const std::string& body) const {
    return "  " + name + ":\n    image: {name: \"" + image_ + "\"}\n" + body;
  }

  std::optional<testing::PrivateNetns> netns_;  // declared first: left last
  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

// The one replica binds its endpoint's port itself: the answer is the
// replica's own page, which a proxy holding the port first would prevent.
TEST_F(HostNetworkDeploy, OneReplicaAnswersOnItsEndpointPortDirectly) {
  const std::string p = std::to_string(testing::free_port());
  const std::string cmd = "[/bin/sh, -c, \"mkdir -p /www && echo served-by-replica >/www/index.html && "
                          "trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
  const std::string deployment = unique("direct");
  const auto spec = write_spec(deployment, "version: v1\ndeployment: " + deployment +
                                               "\napi: {enabled: false}\nservices:\n" +
                                               service("web", "    command: {args: " + cmd + "}\n"
                                                              "    endpoints:\n      - {name: http, protocol: http, "
                                                              "port: " + p + ", expose: public}\n"
                                                              "    scale: {mode: fixed, replicas: 1}\n"));
  auto deploy = start_deploy(spec);
  ASSERT_TRUE(testing::wait_until([&] { return reached_running(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  std::string answer;
  testing::wait_until(
      [&] {
        auto got = testing::run_command({"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + p + "/"});
        answer = got.exit_code == 0 ? got.out : got.err;
        return got.exit_code == 0;
      },
      30s);
  EXPECT_EQ(answer, "served-by-replica\n") << deploy->log();
  EXPECT_EQ(deploy->log().find("Address already in use"), std::string::npos) << deploy->log();
  if (testing::have_program("nft")) {
    // No overlay, so nothing for the packet filter to keep: no table at all.
    const auto rules = testing::run_command({"nft", "list", "ruleset"}).out;
    EXPECT_EQ(rules.find("korvan"), std::string::npos) << rules;
  }

  stop(*deploy);
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(std::stoi(p)));
}

// The API a deployment embeds meets hostile clients as `korvan serve` does:
// each misframed request gets one error answer and the connection closes,
// and an unauthenticated POST that waits for "100 Continue" gets its 401 at
// once, its body never asked for.
TEST_F(HostNetworkDeploy, EmbeddedApiRefusesMisframedRequestsWithOneAnswer) {
  const auto port = static_cast<std::uint16_t>(testing::free_port());
  const std::string deployment = unique("apiframe");
  const auto spec = write_spec(deployment, "version: v1\ndeployment: " + deployment +
                                               "\napi: {bind: \"127.0.0.1:" + std::to_string(port) +
                                               "\", jwt_secret: \"frame-secret-frame-secret-frame-secret\"}\n"
                                               "services:\n" +
                                               service("idle", "    command: {args: " + std::string(kIdle) + "}\n"
                                                               "    scale: {mode: fixed, replicas: 1}\n"));
  auto deploy = start_deploy(spec);
  ASSERT_TRUE(testing::wait_until([&] { return reached_running(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto got = testing::send_raw("127.0.0.1", port, "GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
        return got.statuses == std::vector<unsigned>{200};
      },
      30s))
      << deploy->log();

  for (const auto& c : testing::misframed_requests("/api/v1/deployments", "x", "/api/v1/deployments")) {
    SCOPED_TRACE(c.name);
    auto got = testing::send_raw("127.0.0.1", port, c.raw);
    ASSERT_TRUE(got.error.empty()) << got.error;
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << got.text;
    EXPECT_TRUE(got.closed) << got.text;
  }
  auto waiting = testing::send_raw("127.0.0.1", port,
                                   "POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                   "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(waiting.statuses, std::vector<unsigned>{401}) << waiting.text;
  EXPECT_TRUE(waiting.closed);

  stop(*deploy);
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
}

// The API a deployment embeds speaks HTTP/2 to a client that opens with its
// preface, and a PING flood ends only the flooding connection.
TEST_F(HostNetworkDeploy, EmbeddedApiServesHttp2AndEndsAFloodingConnection) {
  const auto port = static_cast<std::uint16_t>(testing::free_port());
  const std::string deployment = unique("apih2");
  const auto spec = write_spec(deployment, "version: v1\ndeployment: " + deployment +
                                               "\napi: {bind: \"127.0.0.1:" + std::to_string(port) +
                                               "\", jwt_secret: \"h2h2-secret-h2h2-secret-h2h2-secret\"}\n"
                                               "services:\n" +
                                               service("idle", "    command: {args: " + std::string(kIdle) + "}\n"
                                                               "    scale: {mode: fixed, replicas: 1}\n"));
  auto deploy = start_deploy(spec);
  ASSERT_TRUE(testing::wait_until([&] { return reached_running(*deploy) || !deploy->running(); }, 120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto got = testing::send_raw("127.0.0.1", port, "GET /health/live HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
        return got.statuses == std::vector<unsigned>{200};
      },
      30s))
      << deploy->log();

  namespace h2 = api::testing::h2;
  h2::Client client(port);
  EXPECT_EQ(client.request(1, "GET", "/health/live").status, 200);
  EXPECT_EQ(client.request(3, "GET", "/api/v1/deployments").status, 401);
  {
    h2::Client flood(port);
    std::string pings;
    for (int i = 0; i < 30000; ++i) pings += h2::ping();
    flood.send(pings);
    const h2::Ending end = flood.read_until_end();
    EXPECT_TRUE(end.goaway || end.closed);
  }
  EXPECT_EQ(client.request(5, "GET", "/health/live").status, 200);

  stop(*deploy);
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
}

// Two replicas cannot both bind the endpoint's port: the spec is refused
// before the runtime is made, so no container and no state exist.
TEST_F(HostNetworkDeploy, TwoReplicasWithAnEndpointAreRefusedBeforeAnyContainer) {
  const auto spec = write_spec("pair", "version: v1\ndeployment: pair\napi: {enabled: false}\nservices:\n" +
                                           service("web", "    command: {args: " + std::string(kIdle) + "}\n"
                                                          "    endpoints:\n      - {name: http, protocol: http, "
                                                          "port: 8080}\n"
                                                          "    scale: {mode: fixed, replicas: 2}\n"));
  auto r = testing::run_command(deploy_argv(spec));
  EXPECT_EQ(r.exit_code, 1);
  const std::string reason =
      "service has endpoints and may run up to 2 replicas, but under host networking every replica binds the "
      "same host ports and only one can run; give it scale: {mode: fixed, replicas: 1} at services.web.scale";
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: Spec file " + spec.string() +
                                                      " cannot run with --host-network\n\nCaused by:\n"
                                                      "    Validation error: " + reason + "\n");
  EXPECT_FALSE(fs::exists(state() / "runc")) << "the runtime was never made";
  EXPECT_TRUE(containers().empty());

  // `validate` with the same option says the same; without it the spec passes.
  auto checked = testing::run_command({testing::korvan_binary().string(), "--host-network", "validate", spec.string()});
  EXPECT_EQ(checked.exit_code, 1);
  EXPECT_EQ(checked.out, "Spec validation: FAILED\n");
  EXPECT_NE(checked.err.find("Error: Spec file " + spec.string() + " cannot run with --host-network\n"),
            std::string::npos);
  EXPECT_EQ(testing::run_command({testing::korvan_binary().string(), "validate", spec.string()}).exit_code, 0);
}

// Two deployments started in the same moment in one state directory set up
// the runtime's shared state (its blob cache among it) side by side.
TEST_F(HostNetworkDeploy, TwoDeploysStartedTogetherInOneStateDirBothRun) {
  auto spec_of = [&](const std::string& name) {
    return write_spec(name, "version: v1\ndeployment: " + name + "\napi: {enabled: false}\nservices:\n" +
                                service("job", "    command: {args: " + std::string(kIdle) + "}\n"
                                               "    scale: {mode: fixed, replicas: 1}\n"));
  };
  const auto first_spec = spec_of(unique("twina"));
  const auto second_spec = spec_of(unique("twinb"));
  auto first = start_deploy(first_spec, "auto");
  auto second = start_deploy(second_spec, "auto");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return (reached_running(*first) || !first->running()) && (reached_running(*second) || !second->running());
      },
      180s));
  EXPECT_TRUE(reached_running(*first) && first->running()) << first->log();
  EXPECT_TRUE(reached_running(*second) && second->running()) << second->log();
  EXPECT_EQ(containers().size(), 2u) << first->log() << second->log();

  stop(*first);
  stop(*second);
  EXPECT_TRUE(containers().empty()) << first->log() << second->log();
}

}  // namespace
}  // namespace korvan::cli::host_network_e2e_test
