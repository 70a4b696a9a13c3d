// `korvan deploy` with real runc containers on a WireGuard overlay, inside a
// network namespace this test makes: a replica whose process exits 0 leaves
// the proxy's backend set at once, so requests that cannot be retried
// elsewhere (POST) all reach the replica that is left, and it leaves the
// deployment's DNS names too; a replica that is restarted comes back in them
// at its new address; names outside the deployment resolve in replicas
// through the host's resolver (a dnsmasq standing in for it), while the
// deployment's own short names resolve to its replicas under glibc and musl
// whatever the host's resolver says.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>

#include "testing/src/fake_resolver.hpp"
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

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

class ReplicaExitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = testing::missing_for_deploy();
    KORVAN_REQUIRE(!missing, *missing);
    KORVAN_REQUIRE(testing::have_program("curl"), "curl");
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
  std::vector<std::string> containers() const { return testing::runc_containers(state()); }

  // The deployment's DNS server on loopback (the namespace holds no other).
  // Asked again when no answer came in time, as a resolver does over UDP (a
  // loaded machine, or a sanitizer build, can be slow to answer).
  static std::optional<testing::DnsAnswer> ask(const std::string& name) {
    std::optional<testing::DnsAnswer> got;
    for (int attempt = 0; attempt < 3 && !got; ++attempt) got = testing::dns_query_a("127.0.0.1", 15353, name);
    return got;
  }
  static std::vector<std::string> addresses_of(const std::string& name) {
    auto got = ask(name);
    return got ? got->addresses : std::vector<std::string>{"(no answer)"};
  }

  // The service address a replica's eth0 carries now (its /24), read inside
  // its network namespace: what DNS should answer for it.
  std::string replica_address(const std::string& container) const {
    auto state = testing::run_command({"runc", "--root", (this->state() / "runc").string(), "state", container});
    const auto at = state.out.find("\"pid\": ");
    if (at == std::string::npos) return "";
    const std::string pid = std::to_string(std::atoi(state.out.c_str() + at + 7));
    auto shown = testing::run_command({"nsenter", "-t", pid, "-n", "ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    std::istringstream in(shown.out);
    for (std::string line; std::getline(in, line);) {
      const auto inet = line.find("inet ");
      const auto slash = line.find("/24");
      if (inet != std::string::npos && slash != std::string::npos && slash > inet)
        return line.substr(inet + 5, slash - inet - 5);
    }
    return "";
  }

  // The pid of a running container's first process ("" when none).
  std::string container_pid(const std::string& container) const {
    auto state = testing::run_command({"runc", "--root", (this->state() / "runc").string(), "state", container});
    const auto at = state.out.find("\"pid\": ");
    if (at == std::string::npos) return "";
    const int pid = std::atoi(state.out.c_str() + at + 7);
    return pid > 0 ? std::to_string(pid) : "";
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

  // Both replicas answer under the service's name and each under its own.
  const std::string zone = deployment + ".local.";
  const std::string service_name = "web.service.local." + zone;
  ASSERT_TRUE(testing::wait_until([&] { return addresses_of(service_name).size() == 2; }, 10s))
      << deploy->log();
  const auto both = addresses_of(service_name);
  const std::vector<std::string> replica_names = {"1.web.service.local." + zone, "2.web.service.local." + zone};
  std::vector<std::string> own;
  for (const auto& name : replica_names) {
    const auto one = addresses_of(name);
    ASSERT_EQ(one.size(), 1u) << name;
    own.push_back(one.front());
  }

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

  // Its address has left the service's name, and its own name is gone;
  // the replica that runs still answers under both.
  EXPECT_TRUE(testing::wait_until([&] { return addresses_of(service_name).size() == 1; }, 5s))
      << joined(addresses_of(service_name)) << deploy->log();
  const auto left = addresses_of(service_name);
  ASSERT_EQ(left.size(), 1u);
  int gone = 0;
  for (std::size_t i = 0; i < replica_names.size(); ++i) {
    auto answer = ask(replica_names[i]);
    ASSERT_TRUE(answer.has_value());
    if (answer->rcode == 3 && answer->addresses.empty()) {
      ++gone;
      EXPECT_NE(own[i], left.front()) << replica_names[i];
    } else {
      EXPECT_EQ(answer->addresses, std::vector<std::string>{left.front()}) << replica_names[i];
    }
  }
  EXPECT_EQ(gone, 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(addresses_of(service_name), left) << "a stopped replica is never served";

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
}

// A replica whose process fails is restarted by the supervisor: its address
// leaves the DNS names when it stops and the names answer with the address
// of the re-created replica once it runs.
TEST_F(ReplicaExitEndToEnd, ARestartedReplicaComesBackInDnsAtItsNewAddress) {
  const std::string deployment = "rd" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  job:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"sleep 4; exit 3\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "restart.korvan.yml";
  testing::write_file(file, spec);
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "-v", "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env(), dir_ / "restart.log");
  const std::string zone = deployment + ".local.";
  const std::string service_name = "job.service.local." + zone, replica_name = "1.job.service.local." + zone;
  const std::string container = "korvan." + deployment + ".job.1";

  ASSERT_TRUE(testing::wait_until([&] { return addresses_of(replica_name).size() == 1 || !deploy->running(); }, 120s))
      << deploy->log();
  const auto first = addresses_of(replica_name);
  EXPECT_EQ(addresses_of(service_name), first);

  // It stops (exit 3): its records go at once.
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("Replica stopped, its DNS records were removed") != std::string::npos; }, 30s))
      << deploy->log();
  // The supervisor re-creates it; both names answer with the address its
  // new container carries.
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("replica re-created") != std::string::npos; }, 30s))
      << deploy->log();
  std::string now;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        now = replica_address(container);
        return !now.empty() && addresses_of(replica_name) == std::vector<std::string>{now} &&
               addresses_of(service_name) == std::vector<std::string>{now};
      },
      10s))
      << now << " " << joined(addresses_of(replica_name)) << "\n" << deploy->log();
  const auto log = deploy->log();
  EXPECT_LT(log.find("Replica stopped, its DNS records were removed"), log.find("replica re-created"));

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

// A replica resolves a name only the host's resolver knows: the deployment's
// DNS server passes names outside its zone on to the resolvers of the
// host's resolv.conf (here a dnsmasq on loopback, named by
// KORVAN_HOST_RESOLV_CONF), and still answers its own.
TEST_F(ReplicaExitEndToEnd, ReplicasResolveNamesOutsideTheirDeployment) {
  KORVAN_REQUIRE(testing::have_program("dnsmasq"), "dnsmasq");
  auto resolver = testing::TestProcess::start(
      {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--user=root",
       "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53", "--pid-file=",
       "--address=/outside.example/192.0.2.55", "--log-queries", "--log-facility=-"},
      {}, dir_ / "dnsmasq.log");
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto a = testing::dns_query_a("127.0.0.1", 53, "outside.example.");
        return a && a->addresses == std::vector<std::string>{"192.0.2.55"};
      },
      10s))
      << resolver->log();
  const fs::path resolv = dir_ / "resolv.conf";
  testing::write_file(resolv, "# the host's resolver\nnameserver 127.0.0.1\noptions edns0\n");

  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string deployment = "ro" + std::to_string(::getpid() % 100000);
  // The replica looks the names up every second and serves what it got.
  const std::string web_cmd =
      "[/bin/sh, -c, \"mkdir -p /www; (while true; do nslookup outside.example >/www/out.txt 2>&1; "
      "nslookup web.service.local." + deployment + ".local >/www/own.txt 2>&1; sleep 1; done) & "
      "trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "outside.korvan.yml";
  testing::write_file(file, spec);
  auto env_with = env();
  env_with.push_back("KORVAN_HOST_RESOLV_CONF=" + resolv.string());
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env_with, dir_ / "outside.log");
  auto fetch = [&](const std::string& path) {
    return testing::run_command({"curl", "-fsS", "--max-time", "5", "http://127.0.0.1:" + p + path}).out;
  };
  std::string out;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        out = fetch("/out.txt");
        return out.find("192.0.2.55") != std::string::npos || !deploy->running();
      },
      120s, 500ms))
      << out << "\n" << deploy->log() << resolver->log();
  EXPECT_NE(resolver->log().find("outside.example"), std::string::npos) << "asked of the host's resolver";
  // Its own deployment's names still come from the deployment's server.
  std::string own;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        own = fetch("/own.txt");
        return own.find("10.200.") != std::string::npos;
      },
      20s, 500ms))
      << own;
  // Over the loopback listener as well.
  EXPECT_EQ(addresses_of("outside.example."), std::vector<std::string>{"192.0.2.55"});

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  resolver->stop();
}

// A replica's programs find the deployment's names in their short forms
// ("db.service.local", "1.db.service.local", "db") with glibc's and with
// musl's getaddrinfo, while the host's resolver first fails (SERVFAIL) and
// then forges an address for every name: those names never reach it. Names
// outside the deployment still resolve through it. The probes run in the
// replica's network namespace with the replica's own resolv.conf bound over
// /etc/resolv.conf in a mount namespace of their own.
TEST_F(ReplicaExitEndToEnd, ReplicasFindTheirDeploymentsNamesWhateverTheHostsResolverSays) {
  KORVAN_REQUIRE(testing::have_program("unshare") && testing::have_program("nsenter"), "unshare and nsenter");
  const fs::path glibc_probe = testing::binary_dir() / "testing" / "getaddrinfo-probe-glibc";
  const fs::path musl_probe = testing::binary_dir() / "testing" / "getaddrinfo-probe-musl";
  KORVAN_REQUIRE(fs::exists(glibc_probe), "the glibc name-lookup probe (build getaddrinfo_probes)");
  KORVAN_REQUIRE(fs::exists(musl_probe), "musl-gcc (musl-tools, scripts/install-test-peers)");
  // The host's resolver, on port 53 of this namespace's loopback.
  auto host_resolver = testing::FakeResolver::start("127.0.0.1", 53);
  ASSERT_TRUE(host_resolver.has_value()) << host_resolver.error().flat();
  auto& forger = **host_resolver;
  forger.serve_failure();
  const fs::path resolv = dir_ / "resolv.conf";
  testing::write_file(resolv, "nameserver 127.0.0.1\n");

  const std::string deployment = "rn" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  db:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; while true; do sleep 1; done\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "names.korvan.yml";
  testing::write_file(file, spec);
  auto env_with = env();
  env_with.push_back("KORVAN_HOST_RESOLV_CONF=" + resolv.string());
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env_with, dir_ / "names.log");
  const std::string zone = deployment + ".local.";
  const std::string container = "korvan." + deployment + ".db.1";
  ASSERT_TRUE(testing::wait_until(
      [&] { return addresses_of("1.db.service.local." + zone).size() == 1 || !deploy->running(); }, 120s))
      << deploy->log();
  const std::string pid = container_pid(container);
  const std::string real = replica_address(container);
  ASSERT_FALSE(pid.empty()) << deploy->log();
  ASSERT_FALSE(real.empty()) << deploy->log();
  ASSERT_EQ(addresses_of("1.db.service.local." + zone), std::vector<std::string>{real});

  // What the replica itself reads.
  const std::string replica_resolv = "/proc/" + pid + "/root/etc/resolv.conf";
  const auto text = testing::run_command({"cat", replica_resolv}).out;
  EXPECT_NE(text.find("search " + deployment + ".local\n"), std::string::npos) << text;
  EXPECT_NE(text.find("options ndots:4\n"), std::string::npos) << text;
  // The server it names answers in the replica's network.
  const auto ns_at = text.find("nameserver ");
  ASSERT_NE(ns_at, std::string::npos) << text;
  const std::string nameserver = text.substr(ns_at + 11, text.find('\n', ns_at) - ns_at - 11);
  const auto direct = testing::run_in_netns_of(std::stoi(pid), [&] {
    return testing::dns_query_a(nameserver, 53, "db.service.local." + zone);
  });
  ASSERT_TRUE(direct.has_value()) << nameserver << "\n" << deploy->log();
  EXPECT_EQ(direct->addresses, std::vector<std::string>{real});

  // One lookup by `probe` in the replica's network with its resolv.conf (a
  // copy: mount would follow /proc/{pid}/root to the host's own file): the
  // addresses it printed, or its error line.
  const fs::path resolv_copy = dir_ / "replica-resolv.conf";
  testing::write_file(resolv_copy, text);
  auto lookup = [&](const fs::path& probe, const std::string& name) {
    const std::string script = "mount --bind \"$1\" /etc/resolv.conf && exec nsenter --net=/proc/$2/ns/net \"$3\" \"$4\"";
    auto got = testing::run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                     resolv_copy.string(), pid, probe.string(), name});
    std::string out = got.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (got.exit_code != 0 && got.out.rfind("error: ", 0) != 0) out = "exit " + std::to_string(got.exit_code) + ": " + got.err;
    return out;
  };
  struct Probe {
    std::string what;
    fs::path path;
  };
  const std::vector<Probe> probes = {{"glibc", glibc_probe}, {"musl", musl_probe}};
  const std::vector<std::string> own_names = {"db.service.local", "1.db.service.local", "db"};
  for (const bool forging : {false, true}) {
    if (forging) forger.serve_forged("192.0.2.66");
    for (const auto& probe : probes) {
      for (const auto& name : own_names) {
        SCOPED_TRACE(probe.what + " " + name + (forging ? ", host resolver forging" : ", host resolver failing"));
        EXPECT_EQ(lookup(probe.path, name), real);
      }
      SCOPED_TRACE(probe.what + (forging ? ", host resolver forging" : ", host resolver failing"));
      const std::string outside = lookup(probe.path, "www.example.com");
      if (forging) {
        EXPECT_EQ(outside, "192.0.2.66") << "outside names go to the host's resolver";
      } else {
        EXPECT_EQ(outside.rfind("error: ", 0), 0u) << outside;
      }
    }
  }
  // The host's resolver heard of outside names only.
  bool outside_asked = false;
  for (const auto& q : forger.questions()) {
    EXPECT_FALSE(q.name.ends_with("local.")) << q.name;
    EXPECT_NE(q.name, "db.") << q.name;
    outside_asked = outside_asked || q.name == "www.example.com.";
  }
  EXPECT_TRUE(outside_asked);

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

}  // namespace
}  // namespace korvan::cli
