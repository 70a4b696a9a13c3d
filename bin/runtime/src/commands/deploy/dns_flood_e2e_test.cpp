// The deployment's DNS server over TCP against askers that never read:
// `korvan deploy` with a real runc replica on a WireGuard overlay
// (wireguard-go), in a network namespace this test makes. 300 connections
// from the host to 127.0.0.1 and 300 from inside the replica to the
// deployment's overlay address pour length-prefixed queries and never read
// the answers, reopening every connection the server closes. Fresh TCP
// queries from other askers, to both addresses, are still answered; so is
// one from the flooding replica itself, which may have to ask again.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "testing/src/dns_flood.hpp"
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

bool mentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class DnsFloodEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = testing::missing_for_deploy();
    KORVAN_REQUIRE(!missing, *missing);
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }

  void TearDown() override {
    deploy_.reset();
    if (!deployment_.empty()) (void)testing::run_command(korvan({"down", deployment_}), env());
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const {
    auto e = testing::korvan_dirs_env(dir_.path());
    e.push_back("KORVAN_RUN_DIR=" + (dir_ / "run").string());
    return e;
  }
  fs::path state() const { return dir_ / "state"; }

  std::vector<std::string> korvan(std::vector<std::string> args) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string(), "--no-tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The deployment's global overlay address (the /16 one).
  static std::string global_address() {
    std::istringstream in(testing::run_command({"ip", "-4", "-o", "addr", "show"}).out);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("inet 10.200.");
      if (at == std::string::npos) continue;
      const auto slash = line.find('/', at);
      if (line.compare(slash, 4, "/16 ") == 0) return line.substr(at + 5, slash - at - 5);
    }
    return "";
  }

  // The pid of the service's replica, from runc.
  pid_t replica_pid(const std::string& service) const {
    const std::string runc_root = (state() / "runc").string();
    std::istringstream in(testing::run_command({"runc", "--root", runc_root, "list", "-q"}).out);
    std::string container;
    for (std::string line; std::getline(in, line);)
      if (mentions(line, "." + service + ".")) container = line;
    if (container.empty()) return 0;
    const std::string json = testing::run_command({"runc", "--root", runc_root, "state", container}).out;
    const auto at = json.find("\"pid\":");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(json.c_str() + at + 6));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::string deployment_;
  std::unique_ptr<testing::TestProcess> deploy_;
};

TEST_F(DnsFloodEndToEnd, AskersThatNeverReadCannotLockOthersOut) {
  deployment_ = "dnsf" + std::to_string(::getpid() % 100000);
  const std::string port = std::to_string(testing::free_port());
  const std::string spec = "version: v1\ndeployment: " + deployment_ + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"mkdir -p /www && echo web >/www/index.html && "
                           "trap 'exit 0' TERM; httpd -f -p " + port + " -h /www & wait\"]}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + port +
                           ", path: /, expose: internal}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "flood.korvan.yml";
  testing::write_file(file, spec);
  deploy_ = testing::TestProcess::start(korvan({"deploy", file.string()}), env(), dir_ / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return mentions(deploy_->log(), "=== Deployment Summary ===") || !deploy_->running(); }, 180s))
      << deploy_->log();
  ASSERT_TRUE(deploy_->running()) << deploy_->log();

  const std::string name = "web.service.local." + deployment_ + ".local.";
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  std::optional<testing::DnsAnswer> udp;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        udp = testing::dns_query_a("127.0.0.1", 15353, name);
        return udp && udp->addresses.size() == 1;
      },
      30s))
      << deploy_->log();
  const auto replica_address = udp->addresses;
  const pid_t replica = replica_pid("web");
  ASSERT_GT(replica, 0);

  {
    testing::NeverReadingDnsClients from_host(testing::NeverReadingDnsClients::Options::to("127.0.0.1", 15353, 300, name));
    testing::NeverReadingDnsClients from_replica(
        testing::NeverReadingDnsClients::Options::to(global, 53, 300, name).inside_netns_of(replica));
    ASSERT_TRUE(testing::wait_until(
        [&] {
          return (from_host.stalled() >= 300 && from_replica.stalled() >= 300) || !from_host.failure().empty() ||
                 !from_replica.failure().empty();
        },
        90s))
        << "stalled: " << from_host.stalled() << " from the host, " << from_replica.stalled() << " from the replica";
    ASSERT_EQ(from_host.failure(), "");
    ASSERT_EQ(from_replica.failure(), "");

    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Another asker on the host: from 127.0.0.2, not the flood's 127.0.0.1.
      const auto loopback = testing::dns_query_a_tcp("127.0.0.1", 15353, name, "127.0.0.2");
      ASSERT_TRUE(loopback.has_value()) << "127.0.0.1";
      EXPECT_EQ(loopback->addresses, replica_address);
      const auto overlay = testing::dns_query_a_tcp(global, 53, name);
      ASSERT_TRUE(overlay.has_value()) << global;
      EXPECT_EQ(overlay->addresses, replica_address);
      // This asker shares its address with the replica's own flood, whose
      // reconnections churn that address's share of the slots: on a busy
      // machine the churn may take its slot before its query is read. A
      // resolver asks again when its connection closes; so does this one,
      // a few times.
      std::optional<testing::DnsAnswer> in_replica;
      for (int attempt = 0; attempt < 3 && !in_replica; ++attempt)
        in_replica = testing::run_in_netns_of(replica, [&] { return testing::dns_query_a_tcp(global, 53, name); });
      ASSERT_TRUE(in_replica.has_value()) << "from the replica";
      EXPECT_EQ(in_replica->addresses, replica_address);
    }
  }

  ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 90s)) << deploy_->log();
  EXPECT_TRUE(mentions(deploy_->log(), "Shutdown complete.")) << deploy_->log();
  const auto links = testing::run_command({"ip", "-o", "link", "show"}).out;
  EXPECT_FALSE(mentions(links, "kv-")) << links;
  EXPECT_FALSE(mentions(links, "veth-")) << links;
}

}  // namespace
}  // namespace korvan::cli
