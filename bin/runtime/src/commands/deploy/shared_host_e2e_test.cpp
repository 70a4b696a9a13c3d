// Several deployments on one host, through `korvan deploy`, `down` and a
// second deploy as a user runs them: real runc replicas of the busybox test
// image on WireGuard overlays (wireguard-go), in a network namespace this
// test makes, with a host run-time directory of its own (KORVAN_RUN_DIR), so
// the cases run beside other tests and beside real deployments.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "core/src/process.hpp"
#include "overlay/src/packet_filter.hpp"

#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"
#include "testing/src/udp_probe.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SharedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
    KORVAN_REQUIRE(testing::have_program("nft"), "nft (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    // Everything from here on (registry, korvan, its replicas, curl) lives in
    // the test's own network namespace.
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }

  void TearDown() override {
    deploys_.clear();  // stops whatever still runs
    for (const auto& [name, state] : deployed_) (void)down(name, state);
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const {
    return {"KORVAN_RUN_DIR=" + run_dir().string(), "NO_COLOR=1"};
  }
  fs::path run_dir() const { return dir_ / "run"; }
  fs::path state(const std::string& name) const { return dir_ / ("state-" + name); }

  // Names unique to this test process: wireguard-go's control sockets live
  // in one host-wide directory. Both share their first four bytes, which
  // once gave their service interfaces one name.
  std::string name(char tag) const { return "s" + std::to_string(::getpid() % 1000) + "x" + tag; }

  // A service "web" of two httpd replicas, each answering with its own
  // random word, behind a public HTTP endpoint on `port`.
  std::string spec_text(const std::string& deployment, int port, int replicas = 2) const {
    const std::string p = std::to_string(port);
    const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www && echo " + deployment +
                                "-$(cut -c1-8 /proc/sys/kernel/random/uuid) >/www/index.html && "
                                "trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
    return "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
           "  web:\n    image: {name: \"" + image_ + "\"}\n"
           "    command: {args: " + web_cmd + "}\n"
           "    endpoints:\n      - {name: http, protocol: http, port: " + p + ", path: /, expose: public}\n"
           "    scale: {mode: fixed, replicas: " + std::to_string(replicas) + "}\n";
  }

  fs::path write_spec(const std::string& deployment, int port, int replicas = 2) {
    const fs::path file = dir_ / (deployment + ".korvan.yml");
    testing::write_file(file, spec_text(deployment, port, replicas));
    return file;
  }

  std::vector<std::string> korvan(const fs::path& state_dir, std::vector<std::string> args) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state_dir.string(), "--no-tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // A foreground deploy, returned once its summary is out.
  testing::TestProcess& deploy(const std::string& deployment, int port, int replicas = 2) {
    const fs::path spec = write_spec(deployment, port, replicas);
    deployed_.emplace_back(deployment, state(deployment));
    deploys_.push_back(testing::TestProcess::start(korvan(state(deployment), {"deploy", spec.string()}), env(),
                                                   dir_ / (deployment + "-" + std::to_string(deploys_.size()) + ".log")));
    auto& process = *deploys_.back();
    EXPECT_TRUE(testing::wait_until(
        [&] { return process.log().find("=== Deployment Summary ===") != std::string::npos || !process.running(); },
        180s))
        << process.log();
    EXPECT_TRUE(process.running()) << process.log();
    return process;
  }

  testing::CommandResult down(const std::string& deployment, const fs::path& state_dir) const {
    return testing::run_command(korvan(state_dir, {"down", deployment}), env());
  }

  // The distinct answers of the deployment's proxy (one per replica).
  std::set<std::string> answers(int port) const {
    std::set<std::string> got;
    testing::wait_until(
        [&] {
          auto r = testing::run_command(
              {"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + std::to_string(port) + "/"});
          if (r.exit_code == 0) got.insert(r.out);
          return got.size() >= 2;
        },
        60s);
    return got;
  }

  std::vector<std::string> containers(const std::string& deployment) const {
    auto listed = testing::run_command({"runc", "--root", (state(deployment) / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    return names;
  }

  // The host's address table, as lines "{address} {deployment}".
  std::multimap<std::string, std::string> holdings() const {
    std::multimap<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(run_dir() / "addresses", ec)) return out;
    std::istringstream in(testing::read_file(run_dir() / "addresses"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string address, deployment;
      if (fields >> address >> deployment) out.emplace(deployment, address);
    }
    return out;
  }
  std::set<std::string> held_by(const std::string& deployment) const {
    std::set<std::string> out;
    for (const auto& [d, a] : holdings())
      if (d == deployment) out.insert(a);
    return out;
  }

  static std::string links() { return testing::run_command({"ip", "-o", "link", "show"}).out; }
  static std::string routes() { return testing::run_command({"ip", "-4", "route", "show"}).out; }
  static std::string addresses() { return testing::run_command({"ip", "-4", "-o", "addr", "show"}).out; }

  // Nothing of any deployment is left in the namespace or the run directory.
  void expect_nothing_left() {
    for (const auto& [deployment, _] : deployed_) EXPECT_TRUE(containers(deployment).empty()) << deployment;
    EXPECT_EQ(links().find("kv-"), std::string::npos) << links();
    EXPECT_EQ(links().find("veth"), std::string::npos) << links();
    EXPECT_EQ(routes().find("10.200."), std::string::npos) << routes();
    EXPECT_TRUE(holdings().empty()) << testing::read_file(run_dir() / "addresses");
    EXPECT_EQ(filter_rules().find("korvan"), std::string::npos) << filter_rules();
  }

  // The names a deployment's set in the packet filter admits, sorted.
  static std::vector<std::string> admitted(const std::string& set) {
    auto names = overlay::PacketFilter().admitted(set);
    return names ? *names : std::vector<std::string>{"(cannot list: " + names.error().flat() + ")"};
  }
  // The packet filter's whole ruleset in the namespace.
  static std::string filter_rules() { return testing::run_command({"nft", "list", "ruleset"}).out; }

  // A replica as it sees itself: its pid, its addresses (the service one,
  // then the global one) and its DNS server.
  struct Replica {
    pid_t pid = 0;
    std::string address, global, dns;
  };
  std::vector<Replica> replicas(const std::string& deployment) const {
    std::vector<Replica> out;
    for (const auto& container : containers(deployment)) {
      Replica r;
      const std::string state_json =
          testing::run_command({"runc", "--root", (state(deployment) / "runc").string(), "state", container}).out;
      const auto at = state_json.find("\"pid\":");
      if (at == std::string::npos) continue;
      r.pid = static_cast<pid_t>(std::atoi(state_json.c_str() + at + 6));
      std::istringstream addrs(testing::run_in_netns_of(
          r.pid, [] { return testing::run_command({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out; }));
      for (std::string line; std::getline(addrs, line);) {
        const auto inet = line.find("inet ");
        if (inet == std::string::npos) continue;
        const auto slash = line.find('/', inet);
        const std::string address = line.substr(inet + 5, slash - inet - 5);
        (line.compare(slash, 4, "/24 ") == 0 ? r.address : r.global) = address;
      }
      std::istringstream conf(testing::read_file("/proc/" + std::to_string(r.pid) + "/root/etc/resolv.conf"));
      for (std::string line; std::getline(conf, line);)
        if (line.rfind("nameserver ", 0) == 0) r.dns = line.substr(11);
      out.push_back(std::move(r));
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  std::vector<std::unique_ptr<testing::TestProcess>> deploys_;
  std::vector<std::pair<std::string, fs::path>> deployed_;
};

// Two deployments, different state directories, the same service names:
// both answer through their proxies on addresses of their own; `down` of
// one (from another process) leaves the other answering with every
// interface, route and address it had.
TEST_F(SharedHost, TwoDeploymentsAnswerAndDownOfOneLeavesTheOther) {
  const std::string a = name('a'), b = name('b');
  const int port_a = testing::free_port(), port_b = testing::free_port();
  auto& deploy_a = deploy(a, port_a);
  auto& deploy_b = deploy(b, port_b);
  ASSERT_TRUE(deploy_a.running() && deploy_b.running());

  const auto answers_a = answers(port_a), answers_b = answers(port_b);
  EXPECT_EQ(answers_a.size(), 2u) << deploy_a.log();
  EXPECT_EQ(answers_b.size(), 2u) << deploy_b.log();
  for (const auto& text : answers_a) EXPECT_EQ(text.rfind(a + "-", 0), 0u) << text;
  for (const auto& text : answers_b) EXPECT_EQ(text.rfind(b + "-", 0), 0u) << text;

  // Global + service interface + two replicas with two addresses each.
  const auto held_a = held_by(a), held_b = held_by(b);
  EXPECT_EQ(held_a.size(), 6u);
  EXPECT_EQ(held_b.size(), 6u);
  for (const auto& address : held_a) EXPECT_FALSE(held_b.contains(address)) << address;
  EXPECT_TRUE(held_a.contains("10.200.0.1")) << "the first deployment starts the sequence";
  // The second deployment's DNS server found the loopback port taken and
  // listens elsewhere instead of going without.
  EXPECT_EQ(deploy_b.log().find("Failed to start DNS server"), std::string::npos) << deploy_b.log();

  const std::string links_before = links(), routes_before = routes(), addrs_before = addresses();
  auto lines_with = [](const std::string& text, const std::set<std::string>& needles) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      for (const auto& n : needles)
        if (line.find(n + "/") != std::string::npos || line.find(n + " ") != std::string::npos) out.push_back(line);
    return out;
  };
  const auto routes_a = lines_with(routes_before, held_a);
  const auto addrs_a = lines_with(addrs_before, held_a);
  ASSERT_FALSE(routes_a.empty()) << routes_before;
  // Each has its own set in the packet filter: the global and service
  // interfaces and two replica ends.
  const std::string set_a = overlay::filter_set_name(a, state(a)), set_b = overlay::filter_set_name(b, state(b));
  const auto admitted_a = admitted(set_a);
  EXPECT_EQ(admitted_a.size(), 4u) << filter_rules();
  EXPECT_EQ(admitted(set_b).size(), 4u) << filter_rules();

  auto stopped = down(b, state(b));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Stopped."), std::string::npos) << stopped.out;
  EXPECT_TRUE(testing::wait_until([&] { return !deploy_b.running(); }, 90s)) << deploy_b.log();
  EXPECT_TRUE(containers(b).empty());
  EXPECT_TRUE(held_by(b).empty());

  EXPECT_TRUE(deploy_a.running()) << deploy_a.log();
  EXPECT_EQ(answers(port_a), answers_a) << deploy_a.log();
  EXPECT_EQ(held_by(a), held_a);
  EXPECT_EQ(lines_with(routes(), held_a), routes_a) << routes();
  EXPECT_EQ(lines_with(addresses(), held_a), addrs_a) << addresses();
  EXPECT_EQ(containers(a).size(), 2u);
  EXPECT_EQ(admitted(set_a), admitted_a) << filter_rules();
  EXPECT_NE(filter_rules().find("iifname @" + set_a + " oifname @" + set_a + " accept"), std::string::npos)
      << filter_rules();
  EXPECT_EQ(filter_rules().find(set_b), std::string::npos) << filter_rules();

  ASSERT_EQ(::kill(deploy_a.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy_a.running(); }, 90s)) << deploy_a.log();
  expect_nothing_left();
}

// Two deployments on one host, as two teams' apps: a replica reaches its
// own deployment's replicas and DNS server and every deployment's public
// endpoint on the host's address, but neither the other deployment's
// replicas nor its DNS server; and it sends only as itself: UDP with any
// other source (another replica's, its DNS server's) reaches no one.
TEST_F(SharedHost, AReplicaReachesOnlyItsOwnDeploymentAndSendsOnlyAsItself) {
  const std::string a = name('a'), b = name('b');
  const int port_a = testing::free_port(), port_b = testing::free_port();
  // The host's own address beside the overlay, where public endpoints answer.
  {
    auto r = testing::run_command({"ip", "addr", "add", "198.51.100.1/32", "dev", "lo"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto& deploy_a = deploy(a, port_a, 3);
  auto& deploy_b = deploy(b, port_b);
  ASSERT_TRUE(deploy_a.running() && deploy_b.running());
  ASSERT_GE(answers(port_a).size(), 2u) << deploy_a.log();
  ASSERT_EQ(answers(port_b).size(), 2u) << deploy_b.log();
  const auto in_a = replicas(a), in_b = replicas(b);
  ASSERT_EQ(in_a.size(), 3u);
  ASSERT_EQ(in_b.size(), 2u);
  for (const auto& r : in_a) ASSERT_FALSE(r.address.empty() || r.global.empty() || r.dns.empty()) << r.pid;
  for (const auto& r : in_b) ASSERT_FALSE(r.address.empty() || r.global.empty() || r.dns.empty()) << r.pid;
  ASSERT_NE(in_a[0].dns, in_b[0].dns) << "each deployment has its DNS server";
  const Replica& sender = in_a[0];

  auto fetch_from = [](pid_t pid, const std::string& url) {
    return testing::run_in_netns_of(pid, [&] {
      return testing::run_command({"curl", "-fsS", "--connect-timeout", "3", "--max-time", "5", url}).out;
    });
  };
  struct Reach {
    std::string what, url, answer_prefix;  // empty: nothing answers
  };
  const std::string pa = std::to_string(port_a), pb = std::to_string(port_b);
  const std::vector<Reach> reaches = {
      {"its deployment's other replica", "http://" + in_a[1].address + ":" + pa + "/", a + "-"},
      {"its deployment's public endpoint on the host's address", "http://198.51.100.1:" + pa + "/", a + "-"},
      {"the other deployment's public endpoint on the host's address", "http://198.51.100.1:" + pb + "/", b + "-"},
      {"the other deployment's replica", "http://" + in_b[0].address + ":" + pb + "/", ""},
      {"the other deployment's replica on its global address", "http://" + in_b[0].global + ":" + pb + "/", ""},
      {"the other deployment's proxy on its global address", "http://" + in_b[0].dns + ":" + pb + "/", ""},
  };
  for (const auto& c : reaches) {
    SCOPED_TRACE(c.what);
    const std::string got = fetch_from(sender.pid, c.url);
    if (c.answer_prefix.empty()) EXPECT_EQ(got, "");
    else EXPECT_EQ(got.rfind(c.answer_prefix, 0), 0u) << got;
  }
  const std::string own_zone = "web.service.local." + a + ".local.", their_zone = "web.service.local." + b + ".local.";
  const auto own = testing::run_in_netns_of(sender.pid, [&] { return testing::dns_query_a(sender.dns, 53, own_zone); });
  ASSERT_TRUE(own.has_value()) << "its own DNS server answers";
  EXPECT_EQ(own->addresses.size(), 3u);
  EXPECT_FALSE(testing::run_in_netns_of(sender.pid, [&] { return testing::dns_query_a(in_b[0].dns, 53, their_zone); })
                   .has_value())
      << "the other deployment's DNS server does not";

  // UDP to a replica of its own deployment and to one of the other, as
  // itself and as others.
  auto receiver_in = [](pid_t pid) { return testing::run_in_netns_of(pid, [] { return testing::UdpReceiver::bind("0.0.0.0"); }); };
  auto own_rx = receiver_in(in_a[1].pid), their_rx = receiver_in(in_b[0].pid);
  ASSERT_TRUE(own_rx && their_rx);
  struct Send {
    std::string what, source;
    bool to_own;
    bool arrives;
  };
  const std::vector<Send> sends = {
      {"as itself", sender.address, true, true},
      {"from its global address", sender.global, true, true},
      {"as another replica of its deployment", in_a[2].address, true, false},
      {"as another replica's global address", in_a[2].global, true, false},
      {"as its DNS server", sender.dns, true, false},
      {"as a replica of the other deployment", in_b[1].address, true, false},
      {"as itself, to the other deployment", sender.address, false, false},
      {"as the other deployment's replica, to it", in_b[1].address, false, false},
  };
  int n = 0;
  for (const auto& c : sends) {
    SCOPED_TRACE(c.what);
    auto& rx = c.to_own ? *own_rx : *their_rx;
    const std::string to = c.to_own ? in_a[1].address : in_b[0].address;
    const std::string probe = "probe-" + std::to_string(++n), marker = "marker-" + std::to_string(n);
    ASSERT_TRUE(testing::run_in_netns_of(sender.pid, [&] { return testing::send_udp_from(c.source, to, rx.port(), probe); }));
    if (c.arrives) {
      auto got = rx.receive_until(probe);
      ASSERT_TRUE(got.has_value()) << "dropped";
      EXPECT_EQ(got->back().source, c.source);
      continue;
    }
    // The host reaches every replica: its marker comes after the probe.
    ASSERT_TRUE(testing::send_udp_from("0.0.0.0", to, rx.port(), marker));
    auto got = rx.receive_until(marker);
    ASSERT_TRUE(got.has_value()) << "the marker did not come";
    auto rest = rx.drain();
    got->insert(got->end(), rest.begin(), rest.end());
    for (const auto& d : *got) EXPECT_NE(d.payload, probe) << "let through, from " << d.source;
  }
  own_rx.reset();
  their_rx.reset();

  for (auto* p : {&deploy_a, &deploy_b}) ASSERT_EQ(::kill(p->pid(), SIGINT), 0);
  for (auto* p : {&deploy_a, &deploy_b})
    ASSERT_TRUE(testing::wait_until([&] { return !p->running(); }, 90s)) << p->log();
  (void)testing::run_command({"ip", "addr", "del", "198.51.100.1/32", "dev", "lo"});
  expect_nothing_left();
}

// Two deployments started at the same instant (several rounds): both come
// up and answer through their proxies. Each WireGuard listen port is taken,
// not guessed: the one that finds 51820 gone between its probe and its
// configuration takes a port the kernel picks; the DNS server that finds the
// loopback port taken says at INFO which port it uses. Then, with 51820 held
// by a socket of the test, a deploy still comes up.
TEST_F(SharedHost, DeploymentsStartedTogetherBothComeUp) {
  const std::string a = name('a'), b = name('b');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port_a = testing::free_port(), port_b = testing::free_port();
    const fs::path spec_a = write_spec(a, port_a), spec_b = write_spec(b, port_b);
    if (round == 0) {
      deployed_.emplace_back(a, state(a));
      deployed_.emplace_back(b, state(b));
    }
    std::unique_ptr<testing::TestProcess> pa, pb;
    std::latch ready(3);
    auto launch = [&](std::unique_ptr<testing::TestProcess>& out, const std::string& deployment, const fs::path& spec) {
      ready.arrive_and_wait();
      out = testing::TestProcess::start(korvan(state(deployment), {"-v", "deploy", spec.string()}), env(),
                                        dir_ / (deployment + "-together-" + std::to_string(round) + ".log"));
    };
    std::thread ta([&] { launch(pa, a, spec_a); }), tb([&] { launch(pb, b, spec_b); });
    ready.arrive_and_wait();
    ta.join();
    tb.join();
    for (auto* p : {pa.get(), pb.get()})
      EXPECT_TRUE(testing::wait_until(
          [&] { return p->log().find("=== Deployment Summary ===") != std::string::npos || !p->running(); }, 180s))
          << p->log();
    ASSERT_TRUE(pa->running()) << pa->log();
    ASSERT_TRUE(pb->running()) << pb->log();
    EXPECT_EQ(answers(port_a).size(), 2u) << pa->log();
    EXPECT_EQ(answers(port_b).size(), 2u) << pb->log();
    int fell_back = 0;
    for (auto* p : {pa.get(), pb.get()}) {
      const std::string log = p->log();
      EXPECT_EQ(log.find("errno=-98"), std::string::npos) << log;
      EXPECT_EQ(log.find("DNS server error"), std::string::npos) << log;
      if (log.find("DNS port taken; listening on another port") != std::string::npos) ++fell_back;
    }
    EXPECT_EQ(fell_back, 1) << "one of the two found 127.0.0.1:15353 taken";
    for (auto* p : {pa.get(), pb.get()}) ASSERT_EQ(::kill(p->pid(), SIGINT), 0);
    for (auto* p : {pa.get(), pb.get()})
      ASSERT_TRUE(testing::wait_until([&] { return !p->running(); }, 90s)) << p->log();
    expect_nothing_left();
  }

  // UDP port 51820 held by someone else: the global overlay listens
  // elsewhere and the deployment comes up.
  core::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(51820);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const int port = testing::free_port();
  auto& held = deploy(a, port);
  ASSERT_TRUE(held.running());
  EXPECT_EQ(answers(port).size(), 2u) << held.log();
  // The port its global interface listens on, as the deployment's record
  // holds it (`wg show all` would also list the interfaces of tests running
  // beside this one in their own namespaces: wireguard-go's sockets are
  // host-wide).
  const std::string record = testing::read_file(state(a) / "deployments" / (a + ".json"));
  const std::string udp = " udp 0.0.0.0:";
  int listeners = 0;
  for (auto at = record.find(udp); at != std::string::npos; at = record.find(udp, at + 1)) {
    const auto digits = at + udp.size();
    const std::string listen_port = record.substr(digits, record.find_first_not_of("0123456789", digits) - digits);
    EXPECT_NE(listen_port, "51820") << record;
    EXPECT_NE(listen_port, "0") << record;
    ++listeners;
  }
  EXPECT_GT(listeners, 0) << record;
  ASSERT_EQ(::kill(held.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !held.running(); }, 90s)) << held.log();
  expect_nothing_left();
}

// A second deploy of a running deployment is refused, names the running
// process and leaves it serving; `down` run from another process with
// another --state-dir finds the deployment through its owner and ends the
// foreground deploy, and nothing is created again afterwards.
TEST_F(SharedHost, SecondDeployIsRefusedAndDownEndsTheForegroundOwner) {
  const std::string a = name('a');
  const int port = testing::free_port();
  auto& first = deploy(a, port);
  ASSERT_TRUE(first.running());
  const auto before = answers(port);
  ASSERT_EQ(before.size(), 2u) << first.log();
  const auto replicas = containers(a);

  for (const auto& dir : {state(a), dir_ / "elsewhere"}) {
    SCOPED_TRACE(dir.string());
    auto second = testing::run_command(korvan(dir, {"deploy", (dir_ / (a + ".korvan.yml")).string()}), env());
    EXPECT_NE(second.exit_code, 0);
    EXPECT_NE(second.err.find("Deployment '" + a + "' is already running in process " + std::to_string(first.pid())),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("korvan down " + a), std::string::npos) << second.err;
  }
  EXPECT_TRUE(first.running());
  EXPECT_EQ(containers(a), replicas) << "the running replicas were not touched";
  EXPECT_EQ(answers(port), before);

  auto stopped = down(a, dir_ / "elsewhere");
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("runs with --state-dir " + fs::absolute(state(a)).lexically_normal().string()),
            std::string::npos)
      << stopped.out;
  EXPECT_NE(stopped.out.find("is running in process " + std::to_string(first.pid())), std::string::npos) << stopped.out;
  EXPECT_NE(stopped.out.find("Stopped."), std::string::npos) << stopped.out;
  EXPECT_EQ(stopped.out.find("Nothing of deployment"), std::string::npos) << stopped.out;
  // `down` waits for the owner; it has ended by the time `down` returns.
  EXPECT_TRUE(testing::wait_until([&] { return !first.running(); }, 5s)) << first.log();
  EXPECT_NE(first.log().find("Shutdown complete."), std::string::npos) << first.log();
  EXPECT_EQ(first.log().find("Restarting crashed container"), std::string::npos) << "the supervisor re-created nothing\n" << first.log();
  expect_nothing_left();
}

// A detached deployment's replicas keep their addresses after its process
// has ended: the next deploy gets others, and `down` gives them back.
TEST_F(SharedHost, DetachedAddressesAreNotHandedToTheNextDeploy) {
  const std::string a = name('a'), b = name('b');
  const int port_a = testing::free_port(), port_b = testing::free_port();
  const fs::path spec_a = write_spec(a, port_a);
  deployed_.emplace_back(a, state(a));
  auto detached = testing::run_command(korvan(state(a), {"--detach", "deploy", spec_a.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  ASSERT_EQ(containers(a).size(), 2u) << detached.err;
  const auto held_a = held_by(a);
  EXPECT_GE(held_a.size(), 4u) << "two replicas, each on its service and the global overlay";
  const std::string routes_before = routes();
  std::size_t routed = 0;
  for (const auto& address : held_a)
    if (routes_before.find(address + " dev ") != std::string::npos) ++routed;
  EXPECT_GE(routed, 2u) << "the replicas' routes outlive the deploying process\n" << routes_before;

  auto& second = deploy(b, port_b);
  ASSERT_TRUE(second.running());
  EXPECT_EQ(answers(port_b).size(), 2u) << second.log();
  const auto held_b = held_by(b);
  EXPECT_FALSE(held_b.empty());
  for (const auto& address : held_b) EXPECT_FALSE(held_a.contains(address)) << address;
  EXPECT_EQ(held_by(a), held_a) << "the detached deployment still holds its addresses";

  auto stopped = down(a, state(a));
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  EXPECT_NE(stopped.out.find("Stopped."), std::string::npos) << stopped.out;
  EXPECT_TRUE(held_by(a).empty());
  EXPECT_TRUE(containers(a).empty());
  EXPECT_TRUE(second.running());
  EXPECT_EQ(answers(port_b).size(), 2u) << second.log();

  ASSERT_EQ(::kill(second.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !second.running(); }, 90s)) << second.log();
  expect_nothing_left();
}

}  // namespace
}  // namespace korvan::cli
