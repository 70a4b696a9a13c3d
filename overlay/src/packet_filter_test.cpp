#include "overlay/src/packet_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"
#include "testing/src/udp_probe.hpp"

namespace korvan::overlay {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PacketFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("nft"), "nft (scripts/install-test-peers)");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
  }
  void TearDown() override { netns_.reset(); }

  static std::string ruleset() { return testing::run_command({"nft", "list", "ruleset"}).out; }
  static std::string guard() { return testing::run_command({"nft", "list", "chain", "inet", "korvan", "guard"}).out; }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
};

TEST(PacketFilterNames, SetNamesFollowTheDeploymentAndItsStateDir) {
  const auto a = filter_set_name("shop", "/var/lib/korvan");
  EXPECT_TRUE(is_filter_set_name(a)) << a;
  EXPECT_EQ(a.size(), 18u);
  EXPECT_EQ(filter_set_name("shop", "/var/lib/korvan/"), a) << "one directory, one name";
  EXPECT_EQ(filter_set_name("shop", "/var/lib/../lib/korvan"), a);
  EXPECT_NE(filter_set_name("shop", "/srv/korvan"), a);
  EXPECT_NE(filter_set_name("shop2", "/var/lib/korvan"), a);
  for (const char* bad : {"", "d_", "d_0123456789abcdeF", "x_0123456789abcdef", "d_0123456789abcdef0",
                          "d_0123456789abcde;"})
    EXPECT_FALSE(is_filter_set_name(bad)) << bad;
}

// Two deployments side by side: each owns its set and its rule; removing one
// leaves the other whole, the last takes the table, and a table that is
// not korvan's is never touched.
TEST_F(PacketFilterTest, DeploymentsKeepTheirOwnSetsAndTheLastTakesTheTable) {
  ASSERT_EQ(testing::run_command({"nft", "add", "table", "inet", "other"}).exit_code, 0);
  ASSERT_EQ(testing::run_command({"nft", "add", "chain", "inet", "other", "input",
                                  "{ type filter hook input priority 0; policy accept; }"})
                .exit_code,
            0);
  ASSERT_EQ(testing::run_command({"nft", "add", "rule", "inet", "other", "input", "tcp", "dport", "9", "drop"})
                .exit_code,
            0);
  const std::string other_before = testing::run_command({"nft", "list", "table", "inet", "other"}).out;

  PacketFilter filter(dir_.path());
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value()) << "a second time changes nothing";
  ASSERT_TRUE(filter.add_set(b, "beta").has_value());
  // The same name in both: a veth named after a pid that came round again.
  for (const auto& [set, name] : std::vector<std::pair<std::string, std::string>>{
           {a, "kv-alpha-g"}, {a, "veth-4242"}, {b, "kv-beta-g"}, {b, "veth-4242"}})
    ASSERT_TRUE(filter.admit(set, name).has_value()) << set << " " << name;
  ASSERT_TRUE(filter.admit(a, "veth-4242").has_value()) << "admitting twice is no error";

  EXPECT_EQ(*filter.sets(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  const std::string chain = guard();
  EXPECT_TRUE(contains(chain, "iifname \"lo\" accept")) << chain;
  for (const auto& set : {a, b}) {
    EXPECT_TRUE(contains(chain, "iifname @" + set + " oifname @" + set + " accept")) << chain;
    EXPECT_TRUE(contains(chain, "iifname @" + set + " ip daddr @a" + set.substr(1) + " accept")) << chain;
  }
  EXPECT_TRUE(contains(chain, "drop")) << chain;
  const std::string all = ruleset();
  EXPECT_TRUE(contains(all, "comment \"deployment alpha\"")) << all;
  EXPECT_TRUE(contains(all, "ip daddr 10.200.0.0/16 jump guard")) << all;

  ASSERT_TRUE(filter.withdraw(a, "veth-4242").has_value());
  ASSERT_TRUE(filter.withdraw(a, "veth-4242").has_value()) << "one not there is no error";
  EXPECT_EQ(*filter.admitted(a), std::vector<std::string>{"kv-alpha-g"});
  EXPECT_EQ(*filter.admitted(b), (std::vector<std::string>{"kv-beta-g", "veth-4242"})) << "b's element stays";

  ASSERT_TRUE(filter.remove_set(a).has_value());
  ASSERT_TRUE(filter.remove_set(a).has_value()) << "a set already gone is no error";
  EXPECT_EQ(*filter.sets(), std::vector<std::string>{b});
  EXPECT_FALSE(contains(guard(), a));
  EXPECT_EQ(*filter.admitted(b), (std::vector<std::string>{"kv-beta-g", "veth-4242"}));

  ASSERT_TRUE(filter.remove_set(b).has_value());
  EXPECT_TRUE(filter.sets()->empty());
  EXPECT_FALSE(contains(ruleset(), "table inet korvan")) << ruleset();
  EXPECT_EQ(testing::run_command({"nft", "list", "table", "inet", "other"}).out, other_before);
  // Without the table, taking things out is still no error; putting one in is.
  EXPECT_TRUE(filter.withdraw(b, "veth-4242").has_value());
  EXPECT_TRUE(filter.remove_set(b).has_value());
  EXPECT_FALSE(filter.admit(b, "veth-4242").has_value());
}

// Names that would change what the transaction says are refused before
// anything reaches nftables.
TEST_F(PacketFilterTest, RefusesNamesThatAreNoInterfaceOrSetNames) {
  PacketFilter filter(dir_.path());
  const std::string set = filter_set_name("alpha", "/state/a");
  ASSERT_TRUE(filter.add_set(set, "alpha").has_value());
  for (const std::string bad : {"", "eth0\" }; flush ruleset; add element inet korvan x { \"y",
                                "a b", "sixteen-bytes-xx", "veth/1", "..", "x\ny"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(filter.admit(set, bad).has_value());
    EXPECT_TRUE(filter.withdraw(set, bad).has_value()) << "never there";
  }
  EXPECT_FALSE(filter.add_set("d_x; flush ruleset", "alpha").has_value());
  // A deployment name that is no plain label only loses the comment.
  const std::string other = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(other, "be\"ta; flush ruleset").has_value());
  EXPECT_TRUE(filter.admitted(set)->empty());
  EXPECT_EQ(filter.sets()->size(), 2u);
  ASSERT_TRUE(filter.remove_set(set).has_value());
  ASSERT_TRUE(filter.remove_set(other).has_value());
  EXPECT_FALSE(contains(ruleset(), "korvan"));
}

// Deployments coming and going at once never lose each other's rule: every
// set present at a moment has its rule in the guard chain.
TEST_F(PacketFilterTest, ConcurrentDeploymentsKeepEveryRule) {
  constexpr int kDeployments = 8;
  std::barrier sync(kDeployments + 1);
  std::vector<std::string> names;
  for (int i = 0; i < kDeployments; ++i) names.push_back(filter_set_name("d" + std::to_string(i), "/state"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kDeployments; ++i) {
    threads.emplace_back([&, i] {
      PacketFilter filter(dir_.path());
      if (!filter.add_set(names[i], "d" + std::to_string(i)) || !filter.admit(names[i], "veth-" + std::to_string(i)))
        ++failures;
      sync.arrive_and_wait();  // all in
      sync.arrive_and_wait();  // checked
      // All go at once: each rewrite must keep the rules of those still there.
      if (!filter.remove_set(names[i])) ++failures;
    });
  }
  sync.arrive_and_wait();
  const std::string chain = guard();
  for (const auto& n : names) EXPECT_TRUE(contains(chain, "@" + n)) << chain;
  EXPECT_EQ(PacketFilter(dir_.path()).sets()->size(), static_cast<std::size_t>(kDeployments));
  sync.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(contains(ruleset(), "korvan")) << ruleset();
}

// Where the iptables filter table drops forwarded packets, korvan's chain
// there mirrors every set's names, is announced before it is made, and goes
// with its jump once the last set is gone; the administrator's policy and
// rules stay as they were.
TEST_F(PacketFilterTest, AnIptablesTableThatDropsGetsAChainThatMirrorsTheSets) {
  KORVAN_REQUIRE(testing::have_program("iptables") && testing::have_program("iptables-restore"), "iptables");
  auto iptables = [](std::vector<std::string> args) {
    args.insert(args.begin(), "iptables");
    return testing::run_command(args).out;
  };
  ASSERT_EQ(testing::run_command({"iptables", "-P", "FORWARD", "DROP"}).exit_code, 0);
  ASSERT_EQ(testing::run_command({"iptables", "-A", "FORWARD", "-i", "admin0", "-j", "ACCEPT"}).exit_code, 0);
  const std::string before = iptables({"-S"});

  PacketFilter filter(dir_.path());
  std::vector<std::string> announced;
  filter.before_new_chain([&](const std::string& chain) {
    announced.push_back(chain);
    // Made only once it is on the record.
    EXPECT_FALSE(contains(testing::run_command({"iptables", "-S"}).out, "-N " + chain));
    return core::ok();
  });
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.admit(a, "veth-1").has_value());
  ASSERT_TRUE(filter.add_set(b, "beta").has_value());
  ASSERT_TRUE(filter.admit(b, "kv-beta-g").has_value());
  EXPECT_EQ(announced, std::vector<std::string>{kIptablesForwardChain});
  EXPECT_EQ(*filter.iptables_chains(), std::vector<std::string>{kIptablesForwardChain});
  std::string table = iptables({"-S"});
  EXPECT_TRUE(contains(table, "-A FORWARD -j KORVAN-FORWARD\n-A FORWARD -i admin0 -j ACCEPT")) << "at the top\n"
                                                                                              << table;
  for (const char* rule : {"-A KORVAN-FORWARD -i veth-1 -j ACCEPT", "-A KORVAN-FORWARD -o veth-1 -j ACCEPT",
                           "-A KORVAN-FORWARD -i kv-beta-g -j ACCEPT", "-A KORVAN-FORWARD -o kv-beta-g -j ACCEPT"})
    EXPECT_TRUE(contains(table, rule)) << rule << "\n" << table;
  EXPECT_FALSE(contains(table, "KORVAN-INPUT")) << "INPUT does not drop";

  ASSERT_TRUE(filter.withdraw(a, "veth-1").has_value());
  ASSERT_TRUE(filter.remove_set(a).has_value());
  table = iptables({"-S"});
  EXPECT_FALSE(contains(table, "veth-1")) << table;
  EXPECT_TRUE(contains(table, "-A KORVAN-FORWARD -i kv-beta-g -j ACCEPT")) << "b's names stay\n" << table;
  ASSERT_TRUE(filter.remove_set(b).has_value());
  EXPECT_EQ(iptables({"-S"}), before);
  EXPECT_TRUE(filter.iptables_chains()->empty());
}

// An iptables that fails (a legacy one without its kernel module, say)
// leaves the nftables side whole: the filter is made, changed and removed.
TEST_F(PacketFilterTest, AFailingIptablesDoesNotStopTheFilter) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  for (const char* name : {"iptables", "iptables-restore"}) {
    testing::write_file(bin / name, "#!/bin/sh\necho 'iptables: Table does not exist' >&2\nexit 3\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  PacketFilter filter(dir_ / "run");
  const std::string a = filter_set_name("alpha", "/state/a");
  EXPECT_TRUE(filter.add_set(a, "alpha").has_value());
  EXPECT_TRUE(filter.admit(a, "veth-1").has_value());
  EXPECT_EQ(*filter.admitted(a), std::vector<std::string>{"veth-1"});
  EXPECT_TRUE(filter.restore(a, "alpha", {Admission{"veth-1", {"10.200.0.5"}, ""}}).has_value());
  EXPECT_FALSE(filter.iptables_chains().has_value()) << "asked directly, the failure is said";
  EXPECT_TRUE(filter.withdraw(a, "veth-1").has_value());
  EXPECT_TRUE(filter.remove_set(a).has_value());
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(contains(ruleset(), "korvan")) << ruleset();
}

// A firewall reload takes everything; `restore` says what was missing of
// one deployment's part and puts it back, its replicas' sources and its
// addresses included, and a second call finds it whole.
TEST_F(PacketFilterTest, RestorePutsBackWhatAReloadTook) {
  const bool with_iptables = testing::have_program("iptables") && testing::have_program("iptables-restore");
  if (with_iptables) ASSERT_EQ(testing::run_command({"iptables", "-P", "INPUT", "DROP"}).exit_code, 0);
  PacketFilter filter(dir_.path());
  const std::string a = filter_set_name("alpha", "/state/a");
  const std::string s = "s" + a.substr(1), addresses = "a" + a.substr(1), replicas = "r" + a.substr(1);
  const std::vector<std::string> names = {"kv-alpha-g", "veth-7"};
  const std::vector<Admission> admissions = {{"kv-alpha-g", {}, "10.200.0.1"},
                                             {"veth-7", {"10.200.0.7", "10.200.0.8"}, ""}};
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  for (const auto& n : admissions) ASSERT_TRUE(filter.admit(a, n).has_value());
  EXPECT_EQ(*filter.admissions(a), admissions);
  auto whole = filter.restore(a, "alpha", admissions);
  ASSERT_TRUE(whole.has_value()) << whole.error().flat();
  EXPECT_TRUE(whole->empty()) << "nothing missing";

  struct Case {
    std::vector<std::string> damage;
    std::vector<std::string> said;  // parts of what restore reports
  };
  std::vector<Case> cases = {
      {{"nft", "flush", "ruleset"},
       {"table inet korvan", "set " + a, "2 interfaces", "2 source addresses of set " + s, "1 address of set " + addresses}},
      {{"nft", "flush", "chain", "inet", "korvan", "guard"}, {"the rule of set " + a}},
      {{"nft", "flush", "chain", "inet", "korvan", "forward"}, {"chains input and forward"}},
      {{"nft", "flush", "chain", "inet", "korvan", "prerouting"}, {"the rule of set " + a}},
      {{"nft", "delete", "element", "inet", "korvan", a, "{ \"veth-7\" }"}, {"1 interface of set " + a}},
      {{"nft", "delete", "element", "inet", "korvan", replicas, "{ \"veth-7\" }"},
       {"1 replica interface of set " + replicas}},
      {{"nft", "delete", "element", "inet", "korvan", s, "{ \"veth-7\" . 10.200.0.8 }"},
       {"1 source address of set " + s}},
      {{"nft", "delete", "element", "inet", "korvan", addresses, "{ 10.200.0.1 }"}, {"1 address of set " + addresses}},
  };
  if (with_iptables) {
    // The flush took the iptables-nft table and its policy with it; with
    // the policy back, korvan's chain is made again.
    cases[0].said.push_back("iptables chain KORVAN-INPUT");
    cases.push_back({{"iptables", "-F", "KORVAN-INPUT"}, {}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage.back());
    ASSERT_EQ(testing::run_command(c.damage).exit_code, 0);
    if (with_iptables && c.damage[1] == "flush" && c.damage[2] == "ruleset")
      ASSERT_EQ(testing::run_command({"iptables", "-P", "INPUT", "DROP"}).exit_code, 0);
    auto said = filter.restore(a, "alpha", admissions);
    ASSERT_TRUE(said.has_value()) << said.error().flat();
    std::string text;
    for (const auto& s : *said) text += s + "; ";
    for (const auto& part : c.said) EXPECT_TRUE(contains(text, part)) << part << " in " << text;
    if (!c.said.empty()) EXPECT_FALSE(said->empty());
    EXPECT_EQ(*filter.admitted(a), names);
    EXPECT_EQ(*filter.admissions(a), admissions);
    EXPECT_TRUE(contains(guard(), "iifname @" + a + " oifname @" + a + " accept")) << guard();
    EXPECT_TRUE(contains(ruleset(), "iifname . ip saddr @" + s + " accept")) << ruleset();
    EXPECT_TRUE(filter.restore(a, "alpha", admissions)->empty()) << "whole again";
    if (with_iptables) {
      const std::string table = testing::run_command({"iptables", "-S"}).out;
      EXPECT_TRUE(contains(table, "-A INPUT -j KORVAN-INPUT")) << table;
      EXPECT_TRUE(contains(table, "-A KORVAN-INPUT -i veth-7 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"))
          << table;
      EXPECT_FALSE(contains(table, "-o veth-7")) << "INPUT has no outgoing interface";
    }
  }
  // Withdrawn, an interface takes its sources and its address along.
  ASSERT_TRUE(filter.withdraw(a, "veth-7").has_value());
  ASSERT_TRUE(filter.withdraw(a, "kv-alpha-g").has_value());
  EXPECT_TRUE(filter.admissions(a)->empty());
  for (const char* gone : {"10.200.0.7", "10.200.0.8", "10.200.0.1 "}) EXPECT_FALSE(contains(ruleset(), gone)) << ruleset();
  ASSERT_TRUE(filter.remove_set(a).has_value());
  EXPECT_FALSE(contains(ruleset(), "korvan")) << ruleset();
}

// Addresses that would change what the transaction says, or that nftables
// would print back in another form, are refused before anything is written.
TEST_F(PacketFilterTest, RefusesSourcesThatAreNoAddresses) {
  PacketFilter filter(dir_.path());
  const std::string set = filter_set_name("alpha", "/state/a");
  ASSERT_TRUE(filter.add_set(set, "alpha").has_value());
  for (const std::string bad : {"", "10.200.0.1 }; flush ruleset; add element inet korvan x { 1.2.3.4",
                                "10.200.0.0/16", "010.200.0.1", "10.200.1", "::1", "10.200.0.256"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(filter.admit(set, Admission{"veth-1", {"10.200.0.2", bad}, ""}).has_value());
    if (!bad.empty()) EXPECT_FALSE(filter.admit(set, Admission{"kv-a-g", {}, bad}).has_value());
  }
  EXPECT_TRUE(filter.admitted(set)->empty()) << "nothing of a refused admission is written";
  ASSERT_TRUE(filter.remove_set(set).has_value());
  EXPECT_FALSE(contains(ruleset(), "korvan"));
}

// Stand-in replicas of two deployments (namespaces joined by veth pairs as
// the overlay attaches them, proxy ARP and /32 routes on the host ends) and
// each deployment's address on the host (standing in for its WireGuard
// interface's): a replica reaches its own deployment's replicas and
// address and the host's public address, and nothing of the other
// deployment; whatever it sends with a source that is not its own goes
// nowhere. The same after a flush of the ruleset and a restore.
TEST_F(PacketFilterTest, ReplicasSendOnlyAsThemselvesAndReachOnlyTheirOwnDeployment) {
  struct Replica {
    std::string veth;
    std::vector<std::string> addresses;  // the first a /24, the rest /32
  };
  const std::vector<Replica> replicas = {
      {"veth-t1", {"10.200.0.2", "10.200.0.12"}}, {"veth-t2", {"10.200.0.3"}}, {"veth-t3", {"10.200.1.5"}}};
  std::vector<testing::NetnsProcess> namespaces;  // one per replica
  auto run = [](std::vector<std::string> argv) {
    auto r = testing::run_command(argv);
    return r.exit_code == 0 ? std::string() : r.err + " (" + argv[0] + " " + argv[1] + " " + argv[2] + ")";
  };
  testing::write_file("/proc/sys/net/ipv4/ip_forward", "1\n");
  // The deployments' addresses on the host sit on loopback here, under
  // stand-in names for their WireGuard interfaces.
  for (const char* address : {"10.200.0.1/32", "10.200.1.1/32", "198.51.100.1/32"})
    ASSERT_EQ(run({"ip", "addr", "add", address, "dev", "lo"}), "");
  for (const auto& r : replicas) {
    auto started = testing::NetnsProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().flat();
    namespaces.push_back(std::move(*started));
    const pid_t pid = namespaces.back().pid();
    ASSERT_EQ(run({"ip", "link", "add", r.veth, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(pid)}),
              "");
    const std::string inside = testing::run_in_netns_of(pid, [&] {
      std::string errors = run({"ip", "addr", "add", r.addresses[0] + "/24", "dev", "eth0"});
      for (std::size_t i = 1; i < r.addresses.size(); ++i)
        errors += run({"ip", "addr", "add", r.addresses[i] + "/32", "dev", "eth0"});
      errors += run({"ip", "link", "set", "eth0", "up"}) + run({"ip", "link", "set", "lo", "up"});
      return errors + run({"ip", "route", "add", "default", "dev", "eth0"});
    });
    ASSERT_EQ(inside, "");
    ASSERT_EQ(run({"ip", "link", "set", r.veth, "up"}), "");
    testing::write_file("/proc/sys/net/ipv4/conf/" + r.veth + "/proxy_arp", "1\n");
    for (const auto& address : r.addresses) ASSERT_EQ(run({"ip", "route", "add", address + "/32", "dev", r.veth}), "");
  }

  PacketFilter filter(dir_.path());
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  const std::vector<Admission> of_a = {{"kvt-a", {}, "10.200.0.1"},
                                       {"veth-t1", {"10.200.0.12", "10.200.0.2"}, ""},
                                       {"veth-t2", {"10.200.0.3"}, ""}};
  const std::vector<Admission> of_b = {{"kvt-b", {}, "10.200.1.1"}, {"veth-t3", {"10.200.1.5"}, ""}};
  for (const auto& [set, deployment, admissions] :
       {std::tuple{a, "alpha", &of_a}, std::tuple{b, "beta", &of_b}}) {
    ASSERT_TRUE(filter.add_set(set, deployment).has_value());
    for (const auto& admission : *admissions) ASSERT_TRUE(filter.admit(set, admission).has_value());
    EXPECT_EQ(*filter.admissions(set), *admissions);
  }

  // Receivers: the second and third replica, and the host's three
  // addresses.
  std::map<std::string, std::unique_ptr<testing::UdpReceiver>> receivers;
  receivers["10.200.0.3"] = testing::run_in_netns_of(namespaces[1].pid(), [] { return testing::UdpReceiver::bind("0.0.0.0"); });
  receivers["10.200.1.5"] = testing::run_in_netns_of(namespaces[2].pid(), [] { return testing::UdpReceiver::bind("0.0.0.0"); });
  for (const char* host : {"10.200.0.1", "10.200.1.1", "198.51.100.1"}) receivers[host] = testing::UdpReceiver::bind(host);
  for (const auto& [to, rx] : receivers) ASSERT_TRUE(rx) << to;

  struct Case {
    std::string what;
    int from;            // the sending replica
    std::string source;  // the source address it writes
    std::string to;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"a replica to one of its deployment", 0, "10.200.0.2", "10.200.0.3", true},
      {"from its second address", 0, "10.200.0.12", "10.200.0.3", true},
      {"to its deployment's address on the host", 0, "10.200.0.2", "10.200.0.1", true},
      {"to the host's public address", 0, "10.200.0.2", "198.51.100.1", true},
      {"the other deployment's replica to its own address", 2, "10.200.1.5", "10.200.1.1", true},
      {"as another deployment's replica", 0, "10.200.1.5", "10.200.0.3", false},
      {"as an address of its deployment that is not its own", 0, "10.200.0.7", "10.200.0.3", false},
      {"as its deployment's address on the host", 0, "10.200.0.1", "10.200.0.3", false},
      {"as an address outside the overlay", 0, "198.51.100.9", "10.200.0.3", false},
      {"as its receiver", 0, "10.200.0.3", "10.200.0.3", false},
      {"as the other deployment's replica, to that deployment's address", 0, "10.200.1.5", "10.200.1.1", false},
      {"to the other deployment's replica", 0, "10.200.0.2", "10.200.1.5", false},
      {"to the other deployment's address on the host", 0, "10.200.0.2", "10.200.1.1", false},
      {"the other deployment's replica to this one's", 2, "10.200.1.5", "10.200.0.3", false},
      {"the other deployment's replica to this one's address on the host", 2, "10.200.1.5", "10.200.0.1", false},
  };
  int n = 0;
  for (const char* phase : {"as admitted", "restored after a flush of the ruleset"}) {
    SCOPED_TRACE(phase);
    if (n > 0) {
      ASSERT_EQ(run({"nft", "flush", "ruleset"}), "");
      ASSERT_FALSE(filter.restore(a, "alpha", of_a)->empty());
      ASSERT_FALSE(filter.restore(b, "beta", of_b)->empty());
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto& rx = *receivers.at(c.to);
      const std::string probe = "probe-" + std::to_string(++n), marker = "marker-" + std::to_string(n);
      ASSERT_TRUE(testing::run_in_netns_of(namespaces[c.from].pid(),
                                           [&] { return testing::send_udp_from(c.source, c.to, rx.port(), probe); }));
      if (c.reaches) {
        auto got = rx.receive_until(probe);
        ASSERT_TRUE(got.has_value()) << "dropped";
        EXPECT_EQ(got->back().source, c.source);
        continue;
      }
      // From this namespace: the host reaches every replica and address.
      ASSERT_TRUE(testing::send_udp_from("0.0.0.0", c.to, rx.port(), marker));
      auto got = rx.receive_until(marker);
      ASSERT_TRUE(got.has_value()) << "the marker did not come";
      auto rest = rx.drain();
      got->insert(got->end(), rest.begin(), rest.end());
      for (const auto& d : *got) EXPECT_NE(d.payload, probe) << "let through, from " << d.source;
    }
  }
  ASSERT_TRUE(filter.remove_set(a).has_value());
  ASSERT_TRUE(filter.remove_set(b).has_value());
  EXPECT_FALSE(contains(ruleset(), "korvan")) << ruleset();
}

// Base chains of other tables that drop on the input or forward hook are
// named, with the rule that would let korvan's interfaces through; tables
// that cannot drop the overlay's packets there are not.
TEST_F(PacketFilterTest, ForeignDropsAreNamed) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "admin"},
           {"nft", "add", "chain", "inet", "admin", "in", "{ type filter hook input priority 0; policy drop; }"},
           {"nft", "add", "chain", "inet", "admin", "through", "{ type filter hook forward priority 0; policy drop; }"},
           {"nft", "add", "chain", "inet", "admin", "out", "{ type filter hook output priority 0; policy drop; }"},
           {"nft", "add", "chain", "inet", "admin", "open", "{ type filter hook input priority 5; policy accept; }"},
           {"nft", "add", "table", "ip6", "six"},
           {"nft", "add", "chain", "ip6", "six", "in", "{ type filter hook input priority 0; policy drop; }"}}) {
    auto r = testing::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  PacketFilter filter(dir_.path());
  ASSERT_TRUE(filter.add_set(filter_set_name("alpha", "/state/a"), "alpha").has_value());
  auto drops = filter.foreign_drops();
  ASSERT_TRUE(drops.has_value()) << drops.error().flat();
  std::vector<std::string> found;
  for (const auto& d : *drops) found.push_back(d.table + " " + d.chain + " " + d.hook + " " + d.policy);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"inet admin in input drop", "inet admin through forward drop"}));
  for (const auto& d : *drops) {
    EXPECT_TRUE(contains(d.rule, "nft insert rule inet admin " + d.chain + " iifname")) << d.rule;
    EXPECT_EQ(contains(d.rule, "oifname"), d.hook == "forward") << d.rule;
  }
  // The command given is one nft takes.
  for (const auto& d : *drops) {
    std::istringstream commands(d.rule);
    for (std::string one; std::getline(commands, one, ';');)
      EXPECT_EQ(testing::run_command({"sh", "-c", one}).exit_code, 0) << one;
  }
  ASSERT_TRUE(filter.remove_set(filter_set_name("alpha", "/state/a")).has_value());
}

// Where INPUT drops, korvan's chain opens to each deployment's names only
// what that deployment serves on its own address (and the answers to what
// the host asked), never the whole host; WireGuard's ports for everyone.
TEST_F(PacketFilterTest, KorvansInputChainOpensOnlyWhatEachDeploymentServes) {
  KORVAN_REQUIRE(testing::have_program("iptables") && testing::have_program("iptables-restore"), "iptables");
  ASSERT_EQ(testing::run_command({"iptables", "-P", "INPUT", "DROP"}).exit_code, 0);
  const std::string before = testing::run_command({"iptables", "-S"}).out;
  PacketFilter filter(dir_.path());
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  using P = ServedPort::Protocol;
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.admit(a, "veth-1").has_value());
  ASSERT_TRUE(filter.serve(a, {"10.200.0.1", {{P::Udp, 53}, {P::Tcp, 8080}, {P::Udp, 51820, true}}}).has_value());
  ASSERT_TRUE(filter.add_set(b, "beta").has_value());
  ASSERT_TRUE(filter.admit(b, "veth-2").has_value());
  ASSERT_TRUE(filter.serve(b, {"10.200.0.9", {{P::Udp, 53}}}).has_value());
  const std::string table = testing::run_command({"iptables", "-S", "KORVAN-INPUT"}).out;
  const std::string want =
      "-N KORVAN-INPUT\n"
      "-A KORVAN-INPUT -i veth-1 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A KORVAN-INPUT -d 10.200.0.1/32 -i veth-1 -p udp -m udp --dport 53 -j ACCEPT\n"
      "-A KORVAN-INPUT -d 10.200.0.1/32 -i veth-1 -p tcp -m tcp --dport 8080 -j ACCEPT\n"
      "-A KORVAN-INPUT -i veth-2 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
      "-A KORVAN-INPUT -d 10.200.0.9/32 -i veth-2 -p udp -m udp --dport 53 -j ACCEPT\n"
      "-A KORVAN-INPUT -p udp -m udp --dport 51820 -j ACCEPT\n";
  // Sets come in name order.
  if (a < b) EXPECT_EQ(table, want);
  EXPECT_FALSE(contains(table, "-i veth-1 -j ACCEPT")) << table;
  EXPECT_FALSE(contains(table, "-d 10.200.0.1/32 -i veth-2")) << "no deployment reaches another's\n" << table;

  // Rewritten by a process that knows only the sets: another's `down`.
  ASSERT_TRUE(PacketFilter(dir_.path()).remove_set(b).has_value());
  const std::string after = testing::run_command({"iptables", "-S", "KORVAN-INPUT"}).out;
  EXPECT_TRUE(contains(after, "--dport 8080")) << after;
  EXPECT_FALSE(contains(after, "veth-2")) << after;
  ASSERT_TRUE(filter.remove_set(a).has_value());
  EXPECT_EQ(testing::run_command({"iptables", "-S"}).out, before);
  EXPECT_TRUE(fs::is_empty(dir_ / "filter-served")) << "what was served goes with its set";
}

// Forwarding off before: korvan turns it on behind a FORWARD policy DROP
// with its chain, and the last set puts both back, leaving the iptables and
// nftables rules as they were; forwarding already on keeps its policy.
TEST_F(PacketFilterTest, ForwardingKorvanTurnsOnComesWithADropPolicyAndGoesWithTheLastSet) {
  KORVAN_REQUIRE(testing::have_program("iptables") && testing::have_program("iptables-restore"), "iptables");
  auto forwarding = [] { return testing::read_file("/proc/sys/net/ipv4/ip_forward"); };
  // A new namespace takes the host's setting; this one routes nothing.
  testing::write_file("/proc/sys/net/ipv4/ip_forward", "0\n");
  ASSERT_EQ(forwarding(), "0\n");
  const std::string iptables_before = testing::run_command({"iptables", "-S"}).out;
  const std::string nft_before = ruleset();
  PacketFilter filter(dir_.path());
  std::vector<std::string> announced;
  filter.before_new_chain([&](const std::string& chain) {
    announced.push_back(chain);
    EXPECT_TRUE(fs::exists(dir_ / "forwarding")) << "the change is noted before the chain is made";
    return core::ok();
  });
  const std::string a = filter_set_name("alpha", "/state/a"), b = filter_set_name("beta", "/state/b");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.admit(a, "veth-1").has_value());
  auto turned = filter.enable_forwarding();
  ASSERT_TRUE(turned.has_value()) << turned.error().flat();
  EXPECT_TRUE(*turned);
  EXPECT_EQ(forwarding(), "1\n");
  std::string table = testing::run_command({"iptables", "-S"}).out;
  EXPECT_TRUE(contains(table, "-P FORWARD DROP")) << table;
  EXPECT_TRUE(contains(table, "-A FORWARD -j KORVAN-FORWARD")) << table;
  EXPECT_TRUE(contains(table, "-A KORVAN-FORWARD -o veth-1 -j ACCEPT")) << table;
  EXPECT_EQ(announced, std::vector<std::string>{kIptablesForwardChain});
  // A reload that resets the policy: put back with the chain.
  ASSERT_EQ(testing::run_command({"iptables", "-F"}).exit_code, 0);
  ASSERT_EQ(testing::run_command({"iptables", "-P", "FORWARD", "ACCEPT"}).exit_code, 0);
  auto restored = filter.restore(a, "alpha", std::vector<Admission>{{"veth-1", {}, ""}});
  ASSERT_TRUE(restored.has_value()) << restored.error().flat();
  std::string said;
  for (const auto& r : *restored) said += r + "; ";
  EXPECT_TRUE(contains(said, "iptables FORWARD policy DROP")) << said;
  table = testing::run_command({"iptables", "-S"}).out;
  EXPECT_TRUE(contains(table, "-P FORWARD DROP")) << table;
  EXPECT_TRUE(contains(table, "-A FORWARD -j KORVAN-FORWARD")) << table;
  EXPECT_TRUE(filter.restore(a, "alpha", std::vector<Admission>{{"veth-1", {}, ""}})->empty()) << "whole again";
  ASSERT_TRUE(filter.add_set(b, "beta").has_value());
  EXPECT_FALSE(*filter.enable_forwarding()) << "already on";
  ASSERT_TRUE(filter.remove_set(a).has_value());
  EXPECT_EQ(forwarding(), "1\n") << "beta still runs";
  ASSERT_TRUE(filter.remove_set(b).has_value());
  EXPECT_EQ(forwarding(), "0\n");
  EXPECT_EQ(testing::run_command({"iptables", "-S"}).out, iptables_before);
  EXPECT_EQ(ruleset(), nft_before);
  EXPECT_FALSE(fs::exists(dir_ / "forwarding"));

  // An administrator's forwarding: left on, with its policy.
  testing::write_file("/proc/sys/net/ipv4/ip_forward", "1\n");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  EXPECT_FALSE(*filter.enable_forwarding());
  EXPECT_TRUE(contains(testing::run_command({"iptables", "-S"}).out, "-P FORWARD ACCEPT"));
  ASSERT_TRUE(filter.remove_set(a).has_value());
  EXPECT_EQ(forwarding(), "1\n");
}

// Legacy tables beside the nft ones: a FORWARD DROP set through
// iptables-legacy gets korvan's chain in that back-end too, named apart on
// the record, and both go with the last set.
TEST_F(PacketFilterTest, LegacyTablesBesideTheNftOnesGetTheirOwnChain) {
  KORVAN_REQUIRE(testing::have_program("iptables-legacy") && testing::have_program("iptables-legacy-restore") &&
                     contains(testing::run_command({"iptables", "-V"}).out, "nf_tables"),
                 "iptables-nft and iptables-legacy (scripts/install-deps)");
  ASSERT_EQ(testing::run_command({"iptables-legacy", "-P", "FORWARD", "DROP"}).exit_code, 0);
  const std::string legacy_before = testing::run_command({"iptables-legacy", "-S"}).out;
  const std::string nft_before = testing::run_command({"iptables", "-S"}).out;
  PacketFilter filter(dir_.path());
  std::vector<std::string> announced;
  filter.before_new_chain([&](const std::string& chain) {
    announced.push_back(chain);
    return core::ok();
  });
  const std::string a = filter_set_name("alpha", "/state/a");
  ASSERT_TRUE(filter.add_set(a, "alpha").has_value());
  ASSERT_TRUE(filter.admit(a, "veth-1").has_value());
  const std::string legacy = testing::run_command({"iptables-legacy", "-S"}).out;
  EXPECT_TRUE(contains(legacy, "-A FORWARD -j KORVAN-FORWARD")) << legacy;
  EXPECT_TRUE(contains(legacy, "-A KORVAN-FORWARD -i veth-1 -j ACCEPT")) << legacy;
  EXPECT_FALSE(contains(testing::run_command({"iptables", "-S"}).out, "KORVAN")) << "the nft table does not drop";
  EXPECT_EQ(announced, std::vector<std::string>{"KORVAN-FORWARD (iptables-legacy)"});
  EXPECT_EQ(*filter.iptables_chains(), announced);
  ASSERT_TRUE(filter.remove_set(a).has_value());
  EXPECT_EQ(testing::run_command({"iptables-legacy", "-S"}).out, legacy_before);
  EXPECT_EQ(testing::run_command({"iptables", "-S"}).out, nft_before);
  EXPECT_TRUE(filter.iptables_chains()->empty());
}

}  // namespace
}  // namespace korvan::overlay
