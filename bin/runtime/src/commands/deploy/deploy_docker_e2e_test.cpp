// `korvan deploy --runtime docker` as a user runs it: the program in a child
// process against a private Docker daemon (DOCKER_HOST), the busybox test
// image loaded into it, two replicas answering through the proxy at their
// container addresses, and Ctrl+C (SIGINT) removing every container.
//
// On the overlay, in a network namespace of the test's own with a daemon
// started there: beside the interface a stock daemon's default bridge gives
// every container ("eth0", its default route), and with no bridge at all.
// Replicas find each other by name through the deployment's DNS server and
// reach each other, the proxy reaches them, and their json-file logs are
// bounded as the OCI back-end's files are.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "testing/src/dockerd_fixture.hpp"
#include "testing/src/netns.hpp"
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


bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A container's inspect document.
nlohmann::json inspect(const testing::DockerdFixture& dockerd, const std::string& name) {
  auto reply = testing::engine_request(dockerd.socket(), "GET", "/containers/" + name + "/json");
  if (reply.status != 200) return nlohmann::json::object();
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// What a container wrote, as the daemon's log endpoint gives it (framed;
// the texts looked for are short enough never to straddle a frame header).
std::string logs_of(const testing::DockerdFixture& dockerd, const std::string& name) {
  return testing::engine_request(dockerd.socket(), "GET", "/containers/" + name + "/logs?stdout=1&stderr=1").body;
}

// The IPv4 address with prefix `/prefix` on `link` inside the namespace of
// `pid` ("10.200.0.7"); empty when there is none.
std::string address_on(pid_t pid, const std::string& link, const std::string& prefix) {
  const std::string out = testing::run_in_netns_of(
      pid, [&] { return testing::run_command({"ip", "-4", "-o", "addr", "show", "dev", link}).out; });
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("inet ");
    if (at == std::string::npos) continue;
    const auto slash = line.find('/', at);
    const auto end = line.find(' ', slash);
    if (line.substr(slash, end - slash) == prefix) return line.substr(at + 5, slash - at - 5);
  }
  return "";
}

std::vector<std::string> routes_in(pid_t pid) {
  const std::string out =
      testing::run_in_netns_of(pid, [] { return testing::run_command({"ip", "-4", "route", "show"}).out; });
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

struct OverlayCase {
  const char* name;
  testing::DockerdFixture::Bridge bridge;
  // The replica's overlay interface, and whether the daemon's own interface
  // ("eth0" with its default route) is there beside it.
  const char* overlay_link;
  bool engine_link;
};

void PrintTo(const OverlayCase& c, std::ostream* os) { *os << c.name; }

class DeployOnDockerOverlay : public ::testing::TestWithParam<OverlayCase> {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::DockerdFixture::available(), "dockerd and its tools");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
    KORVAN_REQUIRE(testing::have_program("curl") && testing::have_program("nft"),
                   "curl and nft (scripts/install-test-peers)");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    // Started from this thread: the daemon, its bridge and every container
    // interface are in the test's namespace.
    dockerd_ = testing::DockerdFixture::start(GetParam().bridge);
    dockerd_->load_busybox(kImage);
  }
  void TearDown() override {
    if (deploy_ && deploy_->running()) {
      ::kill(deploy_->pid(), SIGINT);
      testing::wait_until([&] { return !deploy_->running(); }, 90s);
    }
    deploy_.reset();
    dockerd_.reset();
    netns_.reset();
  }

  static constexpr const char* kImage = "korvan-busybox:latest";
  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::DockerdFixture> dockerd_;
  std::unique_ptr<testing::TestProcess> deploy_;
};

TEST_P(DeployOnDockerOverlay, ReplicasReachEachOtherByNameAndTheProxyReachesThem) {
  const OverlayCase& c = GetParam();
  const int port = testing::free_port();
  int internal = testing::free_port();
  while (internal == port) internal = testing::free_port();
  const std::string p = std::to_string(port), q = std::to_string(internal);
  const std::string deployment = "do" + std::to_string(::getpid() % 100000);
  constexpr std::uint64_t kLogBound = 64 * 1024;
  const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www && cut -c1-8 /proc/sys/kernel/random/uuid "
                              ">/www/index.html && trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
  // Far more output than two files of the bound hold, then a last line.
  const std::string api_cmd = "[/bin/sh, -c, \"mkdir -p /www && echo api >/www/index.html && for i in $(seq 3000); "
                              "do echo log-line-$i-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef; "
                              "done; echo log-done; trap 'exit 0' TERM; httpd -f -p " + q + " -h /www & wait\"]";
  // Looks the api service up by name (its resolver is the deployment's DNS
  // server), fetches from the address it got and says what came back.
  const std::string api_name = "api.service.local." + deployment + ".local";
  const std::string probe_cmd =
      "[/bin/sh, -c, \"while true; do a=$(nslookup " + api_name +
      " 2>/dev/null | grep -A1 '^Name:' | grep -o '10[.]200[.][0-9.]*' | head -n1); "
      "if [ -n \\\"$a\\\" ] && wget -q -O /tmp/got http://$a:" + q + "/; then echo reached-$(cat /tmp/got)-at-$a; break; fi; "
      "sleep 1; done; trap 'exit 0' TERM; sleep 300 & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + kImage + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 2}\n"
                           "  api:\n    image: {name: \"" + kImage + "\"}\n"
                           "    command: {args: " + api_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + q +
                           ", path: /, expose: internal}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "  probe:\n    image: {name: \"" + kImage + "\"}\n"
                           "    command: {args: " + probe_cmd + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  auto env = testing::korvan_dirs_env(dir_.path());
  env.push_back("KORVAN_RUN_DIR=" + (dir_ / "run").string());
  env.push_back("DOCKER_HOST=" + dockerd_->docker_host());
  env.push_back("KORVAN_LOG_MAX_BYTES=" + std::to_string(kLogBound));
  deploy_ = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "docker", "--state-dir",
                                         (dir_ / "state").string(), "--no-tui", "deploy", file.string()},
                                        env, dir_ / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return contains(deploy_->log(), "=== Deployment Summary ===") || !deploy_->running(); }, 180s))
      << deploy_->log() << dockerd_->log();
  ASSERT_TRUE(deploy_->running()) << deploy_->log();
  const std::string api = "korvan." + deployment + ".api.1";
  const std::string probe = "korvan." + deployment + ".probe.1";
  EXPECT_EQ(containers_of(*dockerd_, deployment),
            (std::set<std::string>{api, probe, "korvan." + deployment + ".web.1", "korvan." + deployment + ".web.2"}));

  // Inside a replica: the overlay address on its own link, and the daemon's
  // interface with its default route left as the daemon made it.
  const auto api_doc = inspect(*dockerd_, api);
  const pid_t api_pid = api_doc.contains("State") ? api_doc["State"].value("Pid", 0) : 0;
  ASSERT_GT(api_pid, 0) << api_doc.dump();
  const std::string api_address = address_on(api_pid, c.overlay_link, "/24");
  EXPECT_EQ(api_address.rfind("10.200.", 0), 0u) << api_address;
  const auto routes = routes_in(api_pid);
  auto has_route = [&](const std::string& prefix) {
    return std::any_of(routes.begin(), routes.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
  };
  if (c.engine_link) {
    EXPECT_EQ(address_on(api_pid, "eth0", "/24").rfind("172.30.", 0), 0u) << "the daemon's own interface stays";
    EXPECT_TRUE(has_route("default via 172.30.")) << testing::run_command({"ip", "-o", "link"}).out;
    EXPECT_TRUE(has_route("10.200.0.0/16 dev korvan0"));
    EXPECT_FALSE(has_route("default dev korvan0"));
  } else {
    EXPECT_TRUE(has_route("default dev eth0"));
  }

  // Replica to replica by name, through the deployment's DNS server.
  std::string probe_log;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        probe_log = logs_of(*dockerd_, probe);
        return contains(probe_log, "reached-");
      },
      60s))
      << probe_log << deploy_->log();
  EXPECT_TRUE(contains(probe_log, "reached-api-at-" + api_address)) << probe_log;

  // The proxy reaches both web replicas.
  std::set<std::string> answers;
  testing::wait_until(
      [&] {
        auto got = testing::run_command({"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + p + "/"});
        if (got.exit_code == 0) answers.insert(got.out);
        return answers.size() >= 2;
      },
      30s);
  EXPECT_EQ(answers.size(), 2u) << deploy_->log();

  // The log bound: json-file with the size korvan was given, one rotated
  // file beside the current one, neither past the bound once far more was
  // written.
  EXPECT_EQ(api_doc["HostConfig"]["LogConfig"],
            nlohmann::json::parse(R"({"Type":"json-file","Config":{"max-size":")" + std::to_string(kLogBound) +
                                  R"(","max-file":"2"}})"));
  const fs::path log_path = api_doc.value("LogPath", std::string());
  ASSERT_FALSE(log_path.empty()) << api_doc.dump();
  EXPECT_TRUE(testing::wait_until([&] { return contains(testing::read_file(log_path), "log-done"); }, 60s));
  const fs::path rotated = log_path.string() + ".1";
  EXPECT_TRUE(fs::exists(rotated));
  EXPECT_FALSE(fs::exists(log_path.string() + ".2"));
  // The driver rotates after the write that takes a file past the size: a
  // file may end one entry (one short line here) beyond it.
  constexpr std::uint64_t kOneEntry = 512;
  std::error_code ec;
  EXPECT_LE(fs::file_size(log_path, ec), kLogBound + kOneEntry);
  EXPECT_LE(fs::file_size(rotated, ec), kLogBound + kOneEntry);

  ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 90s)) << deploy_->log();
  EXPECT_TRUE(contains(deploy_->log(), "Shutdown complete.")) << deploy_->log();
  EXPECT_TRUE(containers_of(*dockerd_, deployment).empty()) << deploy_->log();
  EXPECT_FALSE(testing::port_accepts(port));
  const auto links = testing::run_command({"ip", "-o", "link", "show"}).out;
  EXPECT_FALSE(contains(links, "kv-")) << links;
  EXPECT_FALSE(contains(links, "veth-")) << links;
  EXPECT_FALSE(contains(testing::run_command({"nft", "list", "ruleset"}).out, "korvan"));
}

INSTANTIATE_TEST_SUITE_P(
    Bridges, DeployOnDockerOverlay,
    ::testing::Values(
        // A stock daemon: every container has the daemon's eth0 already.
        OverlayCase{"DefaultBridge", testing::DockerdFixture::Bridge::Own, "korvan0", true},
        // No daemon network: the overlay is the replica's only way out.
        OverlayCase{"NoBridge", testing::DockerdFixture::Bridge::None, "eth0", false}),
    [](const ::testing::TestParamInfo<OverlayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvan::cli
