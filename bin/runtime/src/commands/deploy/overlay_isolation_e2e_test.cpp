// The overlay as a neighbour on the host's network sees it: `korvan deploy`
// with real runc replicas on WireGuard overlays (wireguard-go) in a network
// namespace of the test's own, and a client in a second namespace joined to
// it by a veth pair, with a route to the overlay range through the deploy's
// namespace (what anyone on the host's network can add). The public
// endpoint answers it; internal routes, internal-only ports, the replicas'
// addresses and the deployment's DNS server do not, while the replicas
// still reach each other and their DNS server. Ending the deployment (Ctrl+C
// of a foreground run, `down` of a detached one) leaves no packet filter
// behind.
//
// Beside the host's own firewall: an iptables filter table whose FORWARD
// policy drops (through iptables-nft and iptables-legacy alike, or through
// iptables-legacy beside an iptables-nft), or whose rules end in REJECT
// (RHEL's iptables-services), still carries the overlay and is left as
// found; an INPUT policy DROP keeps the host's other ports closed to
// replicas; a host that did not route still routes nothing for its
// neighbours; another nftables table that drops (an administrator's,
// firewalld's) is named in a warning with the rule to add; a `nft flush ruleset` under a
// running deployment is undone within seconds, and a replica killed after
// it comes back on the overlay, in DNS and behind the proxy.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "overlay/src/packet_filter.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "{status} {body}" of a GET from the calling thread's namespace; "000" with
// no body when nothing answered.
std::string fetch(const std::string& url) {
  auto r = testing::run_command(
      {"curl", "-s", "--connect-timeout", "2", "--max-time", "3", "-o", "-", "-w", " %{http_code}", url});
  const auto space = r.out.rfind(' ');
  if (space == std::string::npos) return "000";
  std::string body = r.out.substr(0, space);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const std::string code = r.out.substr(space + 1);
  return body.empty() ? code : code + " " + body;
}

class OverlayIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
    KORVAN_REQUIRE(testing::have_program("curl") && testing::have_program("nft"),
                   "curl and nft (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
    port_ = testing::free_port();
    internal_port_ = testing::free_port();
    while (internal_port_ == port_) internal_port_ = testing::free_port();
  }

  void TearDown() override {
    outside_.reset();
    deploy_.reset();
    if (!deployment_.empty()) (void)testing::run_command(korvan({"down", deployment_}), env());
    client_.reset();
    beyond_server_.reset();
    beyond_.reset();
    host_server_.reset();
    (void)testing::run_command({"ip", "link", "del", "iso-h"});
    (void)testing::run_command({"ip", "link", "del", "iso-b"});
    registry_.reset();
    netns_.reset();
  }

  std::vector<std::string> env() const {
    auto e = testing::korvan_dirs_env(dir_.path());
    e.push_back("KORVAN_RUN_DIR=" + (dir_ / "run").string());
    if (!path_.empty()) e.push_back("PATH=" + path_);
    return e;
  }

  // Makes `iptables` and `iptables-restore` the legacy ones, for korvan and
  // for this test's own calls.
  void use_iptables_legacy() {
    const fs::path bin = dir_ / "legacy-bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/sbin/xtables-legacy-multi", bin / "iptables");
    fs::create_symlink("/usr/sbin/xtables-legacy-multi", bin / "iptables-restore");
    const char* path = std::getenv("PATH");
    path_ = bin.string() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  }
  std::string iptables(std::vector<std::string> args) const {
    std::vector<std::string> argv = {path_.empty() ? "iptables" : (dir_ / "legacy-bin" / "iptables").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_command(argv);
    return r.out + r.err;
  }

  // A web server in the neighbour's namespace, at 192.0.2.2:{port}: an
  // address outside the host for the replicas to reach.
  std::string start_outside_server() {
    const fs::path www = dir_ / "outside";
    fs::create_directories(www);
    testing::write_file(www / "index.html", "outside\n");
    const std::string port = std::to_string(testing::free_port());
    outside_ = testing::TestProcess::start({"nsenter", "--net=/proc/" + std::to_string(client_->pid()) + "/ns/net",
                                            testing::busybox_binary()->string(), "httpd", "-f", "-p",
                                            "192.0.2.2:" + port, "-h", www.string()},
                                           {}, dir_ / "outside.log");
    const std::string url = "http://192.0.2.2:" + port + "/";
    EXPECT_TRUE(testing::wait_until([&] { return fetch(url) == "200 outside"; }, 20s)) << testing::read_file(dir_ / "outside.log");
    return url;
  }

  // A foreground deploy of the spec, up to its summary.
  void deploy_foreground(const fs::path& file) {
    deploy_ = testing::TestProcess::start(korvan({"deploy", file.string()}), env(), dir_ / "deploy.log");
    ASSERT_TRUE(testing::wait_until(
        [&] { return contains(deploy_->log(), "=== Deployment Summary ===") || !deploy_->running(); }, 180s))
        << deploy_->log();
    ASSERT_TRUE(deploy_->running()) << deploy_->log();
  }
  void stop_foreground() {
    ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
    ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 90s)) << deploy_->log();
    EXPECT_TRUE(contains(deploy_->log(), "Shutdown complete.")) << deploy_->log();
  }

  // The address DNS gives `name` of the deployment's zone, asked on the
  // global address from this host; empty when none.
  std::string resolve(const std::string& global, const std::string& name) const {
    auto a = testing::dns_query_a(global, 53, name + ".service.local." + deployment_ + ".local.");
    return a && a->addresses.size() == 1 ? a->addresses.front() : "";
  }

  // The service address (the /24 one) of a replica, read inside its
  // namespace.
  static std::string address_inside(pid_t pid) {
    const std::string out =
        testing::run_in_netns_of(pid, [] { return testing::run_command({"ip", "-4", "-o", "addr", "show", "dev", "eth0"}).out; });
    const auto at = out.find("inet 10.200.");
    if (at == std::string::npos) return "";
    const auto slash = out.find('/', at);
    return out.compare(slash, 4, "/24 ") == 0 ? out.substr(at + 5, slash - at - 5) : "";
  }

  // From inside the web replica: the api replica, an outside address and,
  // while the deploying process runs (it serves them), the DNS server.
  void expect_replica_reaches_everything(const std::string& global, const std::string& outside_url, bool with_dns) {
    const std::string q = std::to_string(internal_port_);
    const pid_t web = replica_pid("web"), api = replica_pid("api");
    ASSERT_GT(web, 0);
    ASSERT_GT(api, 0);
    const std::string api_address = address_inside(api);
    ASSERT_FALSE(api_address.empty());
    EXPECT_EQ(testing::run_in_netns_of(web, [&] { return fetch("http://" + api_address + ":" + q + "/"); }), "200 api")
        << "replica to replica";
    EXPECT_EQ(testing::run_in_netns_of(web, [&] { return fetch(outside_url); }), "200 outside")
        << "replica to an outside address";
    if (!with_dns) return;
    const auto asked = testing::run_in_netns_of(web, [&] {
      return testing::dns_query_a(global, 53, "api.service.local." + deployment_ + ".local.");
    });
    ASSERT_TRUE(asked.has_value()) << "replica to its DNS server";
    EXPECT_EQ(asked->addresses, std::vector<std::string>{api_address});
  }

  // Every private address the neighbour could try, and what it gets.
  std::set<std::string> neighbour_sees_of_private(const std::string& global) {
    const std::string p = std::to_string(port_), q = std::to_string(internal_port_);
    std::vector<std::string> urls = {"http://" + global + ":" + p + "/adm/", "http://" + global + ":" + q + "/"};
    for (const auto& address : replica_addresses())
      for (const auto& port : {p, q}) urls.push_back("http://" + address + ":" + port + "/");
    std::set<std::string> seen;
    for (const auto& url : urls) seen.insert(testing::run_in_netns_of(client_->pid(), [&] { return fetch(url); }));
    return seen;
  }

  void check_forward_drop(bool detached);
  fs::path state() const { return dir_ / "state"; }

  std::vector<std::string> korvan(std::vector<std::string> args) const {
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string(), "--no-tui"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // "web": a public "/" and an internal "/adm" on one port; "api": one
  // internal endpoint on a port of its own. Each replica says who it is.
  fs::path write_spec(const std::string& deployment) {
    deployment_ = deployment;
    const std::string p = std::to_string(port_), q = std::to_string(internal_port_);
    auto httpd = [](const std::string& who, const std::string& port) {
      return "[/bin/sh, -c, \"mkdir -p /www/adm && echo " + who + " >/www/index.html && echo " + who +
             "-admin >/www/adm/index.html && trap 'exit 0' TERM; httpd -f -p " + port + " -h /www & wait\"]";
    };
    const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                             "  web:\n    image: {name: \"" + image_ + "\"}\n"
                             "    command: {args: " + httpd("web", p) + "}\n"
                             "    endpoints:\n"
                             "      - {name: http, protocol: http, port: " + p + ", path: /, expose: public}\n"
                             "      - {name: admin, protocol: http, port: " + p + ", path: /adm, expose: internal}\n"
                             "    scale: {mode: fixed, replicas: 1}\n"
                             "  api:\n    image: {name: \"" + image_ + "\"}\n"
                             "    command: {args: " + httpd("api", q) + "}\n"
                             "    endpoints:\n"
                             "      - {name: http, protocol: http, port: " + q + ", path: /, expose: internal}\n"
                             "    scale: {mode: fixed, replicas: 1}\n";
    const fs::path file = dir_ / (deployment + ".korvan.yml");
    testing::write_file(file, spec);
    return file;
  }

  // A neighbour: its own namespace, a veth pair to the deploy's namespace
  // (192.0.2.1 here, 192.0.2.2 there) and a route to the overlay through it.
  void start_client() {
    auto started = testing::NetnsProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().flat();
    client_.emplace(std::move(*started));
    const std::string ns = std::to_string(client_->pid());
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "iso-h", "type", "veth", "peer", "name", "iso-c", "netns", ns},
             {"ip", "addr", "add", "192.0.2.1/24", "dev", "iso-h"},
             {"ip", "link", "set", "iso-h", "up"}}) {
      auto r = testing::run_command(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    auto inside = testing::run_in_netns_of(client_->pid(), [] {
      std::string errors;
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"ip", "addr", "add", "192.0.2.2/24", "dev", "iso-c"},
               {"ip", "link", "set", "iso-c", "up"},
               {"ip", "route", "add", "10.200.0.0/16", "via", "192.0.2.1"}}) {
        auto r = testing::run_command(argv);
        if (r.exit_code != 0) errors += r.err;
      }
      return errors;
    });
    ASSERT_EQ(inside, "");
  }

  template <class F>
  auto from_client(F fn) {
    return testing::run_in_netns_of(client_->pid(), fn);
  }

  // The deployment's global overlay address (the /16 one) and the replicas'
  // addresses (their /32 routes through a veth).
  std::string global_address() const {
    std::istringstream in(testing::run_command({"ip", "-4", "-o", "addr", "show"}).out);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("inet 10.200.");
      if (at == std::string::npos) continue;
      const auto slash = line.find('/', at);
      if (line.compare(slash, 4, "/16 ") == 0) return line.substr(at + 5, slash - at - 5);
    }
    return "";
  }
  std::vector<std::string> replica_addresses() const {
    std::vector<std::string> out;
    std::istringstream in(testing::run_command({"ip", "-4", "route", "show"}).out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("10.200.", 0) == 0 && contains(line, " dev veth-")) out.push_back(line.substr(0, line.find(' ')));
    return out;
  }

  std::string container_of(const std::string& service) const {
    std::istringstream in(testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"}).out);
    for (std::string line; std::getline(in, line);)
      if (contains(line, "." + service + ".")) return line;
    return "";
  }
  // The pid of a service's replica, from runc.
  pid_t replica_pid(const std::string& service) const {
    const std::string state_json =
        testing::run_command({"runc", "--root", (state() / "runc").string(), "state", container_of(service)}).out;
    const auto at = state_json.find("\"pid\":");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(state_json.c_str() + at + 6));
  }

  static std::string ruleset() { return testing::run_command({"nft", "list", "ruleset"}).out; }

  // While deployed: the record lists the deployment's set and what it
  // admits, and the table holds exactly that.
  void expect_filter_recorded() {
    const std::string set = overlay::filter_set_name(deployment_, state());
    const std::string record = testing::read_file(state() / "deployments" / (deployment_ + ".json"));
    EXPECT_TRUE(contains(record, "\"filter_set\"")) << record;
    EXPECT_TRUE(contains(record, "\"" + set + " veth-")) << record;
    EXPECT_TRUE(contains(record, "\"" + set + " kv-")) << record;
    const std::string rules = ruleset();
    EXPECT_TRUE(contains(rules, "table inet korvan")) << rules;
    EXPECT_TRUE(contains(rules, "iifname @" + set + " oifname @" + set + " accept")) << rules;
    EXPECT_TRUE(contains(rules, "iifname . ip saddr @s" + set.substr(1) + " accept")) << rules;
    // Each replica end with the replica's two addresses, each WireGuard
    // interface with its own.
    auto admissions = overlay::PacketFilter(dir_ / "run").admissions(set);
    ASSERT_TRUE(admissions.has_value()) << admissions.error().flat();
    for (const auto& a : *admissions) {
      SCOPED_TRACE(a.interface);
      if (a.interface.rfind("veth-", 0) == 0) EXPECT_EQ(a.sources.size(), 2u) << rules;
      else EXPECT_FALSE(a.local.empty()) << rules;
    }
  }

  void expect_nothing_left() {
    const std::string rules = ruleset();
    EXPECT_FALSE(contains(rules, "korvan")) << rules;
    const auto links = testing::run_command({"ip", "-o", "link", "show"}).out;
    EXPECT_FALSE(contains(links, "kv-")) << links;
    EXPECT_FALSE(contains(links, "veth-")) << links;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
  int port_ = 0, internal_port_ = 0;
  std::string deployment_;
  std::unique_ptr<testing::TestProcess> deploy_;
  std::optional<testing::NetnsProcess> client_;
  std::unique_ptr<testing::TestProcess> outside_;
  std::string path_;  // PATH for korvan, when the test chooses its iptables
  std::optional<testing::NetnsProcess> beyond_;
  std::unique_ptr<testing::TestProcess> beyond_server_, host_server_;

 public:
  // What the host's firewall holds, in every back-end, without counters
  // and the save programs' time stamps.
  static std::string host_firewall() {
    std::string out;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"iptables-save"}, {"iptables-legacy-save"}, {"nft", "list", "ruleset"}}) {
      if (!testing::have_program(argv.front())) continue;
      std::string text;
      std::istringstream in(testing::run_command(argv).out);
      for (std::string line; std::getline(in, line);)
        if (line.rfind("#", 0) != 0) text += line + "\n";
      text = std::regex_replace(text, std::regex(R"(\[[0-9]+:[0-9]+\])"), "[]");
      text = std::regex_replace(text, std::regex(R"(counter packets [0-9]+ bytes [0-9]+)"), "counter");
      out += "== " + argv.front() + "\n" + text;
    }
    return out;
  }

 protected:
  // A host firewall loaded by the test carries the overlay: replicas reach
  // each other, their DNS server and the outside, the neighbour nothing
  // private; `during` looks at korvan's chains while it runs, and teardown
  // leaves every back-end as it was.
  void check_carried(const std::string& prefix, const std::function<void(const std::string& log)>& during) {
    const std::string before = host_firewall();
    start_client();
    const std::string outside = start_outside_server();
    deploy_foreground(write_spec(prefix + std::to_string(::getpid() % 100000)));
    const std::string log = deploy_->log();
    EXPECT_FALSE(contains(log, "Another firewall table")) << "korvan handles these tables itself\n" << log;
    const std::string global = global_address();
    ASSERT_FALSE(global.empty());
    during(log);
    expect_replica_reaches_everything(global, outside, true);
    EXPECT_EQ(neighbour_sees_of_private(global), std::set<std::string>{"000"});
    stop_foreground();
    EXPECT_EQ(host_firewall(), before);
    expect_nothing_left();
  }

  // A busybox web server in the namespace of `pid` (0: this test's, the
  // host), serving "{body}" at {address}:{port}; ready once this host gets
  // it from `check_url`.
  std::unique_ptr<testing::TestProcess> serve_at(pid_t pid, const std::string& address, int port,
                                                  const std::string& body, const std::string& check_url) {
    const fs::path www = dir_ / body;
    fs::create_directories(www);
    testing::write_file(www / "index.html", body + "\n");
    std::vector<std::string> argv = {testing::busybox_binary()->string(), "httpd", "-f", "-p",
                                     address + ":" + std::to_string(port), "-h", www.string()};
    if (pid) argv.insert(argv.begin(), {"nsenter", "--net=/proc/" + std::to_string(pid) + "/ns/net"});
    auto server = testing::TestProcess::start(argv, {}, dir_ / (body + ".log"));
    EXPECT_TRUE(testing::wait_until([&] { return fetch(check_url) == "200 " + body; }, 20s))
        << testing::read_file(dir_ / (body + ".log"));
    return server;
  }
};

// A host whose iptables filter table drops forwarded packets (another
// container engine's policy): replicas still reach each other, their DNS
// server and the outside, korvan's chain is on the record while it runs,
// the neighbour still reaches nothing private, and the filter table is left
// as it was found, by the foreground run's teardown or by `down` of a
// detached run (from the record).
void OverlayIsolation::check_forward_drop(bool detached) {
  const std::string set_policy = iptables({"-P", "FORWARD", "DROP"});
  ASSERT_EQ(set_policy, "");
  const std::string table_before = iptables({"-S"});
  ASSERT_TRUE(contains(table_before, "-P FORWARD DROP")) << table_before;
  const std::string nft_before = ruleset();

  start_client();
  const std::string outside = start_outside_server();
  const fs::path file = write_spec("fwd" + std::to_string(::getpid() % 100000));
  std::string log;
  if (detached) {
    auto r = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    log = r.out + r.err;
  } else {
    deploy_foreground(file);
    log = deploy_->log();
  }
  EXPECT_FALSE(contains(log, "Another firewall table")) << "korvan handles this table itself\n" << log;
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  const std::string table = iptables({"-S"});
  EXPECT_TRUE(contains(table, "-A FORWARD -j KORVAN-FORWARD")) << table;
  EXPECT_TRUE(contains(table, "-A KORVAN-FORWARD -i veth-")) << table;
  EXPECT_TRUE(contains(table, "-A KORVAN-FORWARD -o veth-")) << table;
  EXPECT_FALSE(contains(table, "KORVAN-INPUT")) << "INPUT does not drop here\n" << table;
  EXPECT_TRUE(contains(testing::read_file(state() / "deployments" / (deployment_ + ".json")), "KORVAN-FORWARD"));

  expect_replica_reaches_everything(global, outside, !detached);
  const std::string p = std::to_string(port_);
  if (!detached) EXPECT_EQ(from_client([&] { return fetch("http://192.0.2.1:" + p + "/"); }), "200 web");
  EXPECT_EQ(neighbour_sees_of_private(global), std::set<std::string>{"000"});

  if (detached) {
    auto down = testing::run_command(korvan({"down", deployment_}), env());
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    EXPECT_TRUE(contains(down.out, "chain of the iptables filter table: KORVAN-FORWARD")) << down.out;
  } else {
    stop_foreground();
  }
  EXPECT_EQ(iptables({"-S"}), table_before);
  EXPECT_EQ(ruleset(), nft_before);
  expect_nothing_left();
}

TEST_F(OverlayIsolation, AForwardDropPolicyOfIptablesNftStillCarriesTheOverlay) {
  KORVAN_REQUIRE(testing::have_program("iptables") && contains(iptables({"-V"}), "nf_tables"),
                 "iptables with the nf_tables back-end (scripts/install-deps)");
  check_forward_drop(false);
}

// Detached, then `down`.
TEST_F(OverlayIsolation, AForwardDropPolicyOfIptablesLegacyStillCarriesTheOverlay) {
  KORVAN_REQUIRE(fs::exists("/usr/sbin/xtables-legacy-multi"), "iptables-legacy (scripts/install-deps)");
  use_iptables_legacy();
  KORVAN_REQUIRE(contains(iptables({"-V"}), "legacy"), "iptables-legacy");
  check_forward_drop(true);
}

// An administrator's own nftables table whose input chain drops: korvan
// leaves it as it is and says, at overlay set-up, which table and chain
// drop and what rule would let its interfaces through.
TEST_F(OverlayIsolation, AnotherTablesInputDropIsNamedAndLeftAlone) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "admin"},
           {"nft", "add", "chain", "inet", "admin", "input", "{ type filter hook input priority 0; policy drop; }"},
           {"nft", "add", "rule", "inet", "admin", "input", "iif", "lo", "accept"},
           {"nft", "add", "rule", "inet", "admin", "input", "ct", "state", "established,related", "accept"}}) {
    auto r = testing::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string admin_before = testing::run_command({"nft", "list", "table", "inet", "admin"}).out;
  const fs::path file = write_spec("adm" + std::to_string(::getpid() % 100000));
  deploy_foreground(file);
  const std::string log = deploy_->log();
  EXPECT_TRUE(contains(log, "Another firewall table drops")) << log;
  EXPECT_TRUE(contains(log, "inet admin")) << log;
  EXPECT_TRUE(contains(log, "policy=drop") || contains(log, "\"drop\"")) << log;
  EXPECT_TRUE(contains(log, "nft insert rule inet admin input iifname")) << log;
  EXPECT_EQ(testing::run_command({"nft", "list", "table", "inet", "admin"}).out, admin_before) << "never changed";

  // The rule the warning gives lets the replicas reach their DNS server.
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  const pid_t web = replica_pid("web");
  ASSERT_GT(web, 0);
  const std::string name = "api.service.local." + deployment_ + ".local.";
  EXPECT_FALSE(testing::run_in_netns_of(web, [&] { return testing::dns_query_a(global, 53, name); }).has_value())
      << "dropped by the administrator's table";
  auto added = testing::run_command({"nft", "insert", "rule", "inet", "admin", "input", "iifname",
                                     "{ \"kv-*\", \"veth-*\", \"vk-*\" }", "accept"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_TRUE(testing::run_in_netns_of(web, [&] { return testing::dns_query_a(global, 53, name); }).has_value());
  stop_foreground();
  (void)testing::run_command({"nft", "delete", "table", "inet", "admin"});
  expect_nothing_left();
}

// `nft flush ruleset` (what reloading a stock nftables configuration does)
// under a running deployment: within seconds the filter is back, with one
// WARN, and the neighbour reaches nothing private again; a replica killed
// right after the flush is started again on the overlay, in DNS and behind
// the proxy.
TEST_F(OverlayIsolation, AFirewallReloadIsUndoneAndARestartedReplicaComesBack) {
  const fs::path file = write_spec("rel" + std::to_string(::getpid() % 100000));
  deploy_foreground(file);
  const std::string p = std::to_string(port_);
  ASSERT_TRUE(testing::wait_until([&] { return fetch("http://127.0.0.1:" + p + "/") == "200 web"; }, 30s))
      << deploy_->log();
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  start_client();
  ASSERT_EQ(neighbour_sees_of_private(global), std::set<std::string>{"000"});
  const std::string web_before = resolve(global, "web");
  ASSERT_FALSE(web_before.empty());
  const pid_t old_pid = replica_pid("web");
  ASSERT_GT(old_pid, 0);

  ASSERT_EQ(testing::run_command({"nft", "flush", "ruleset"}).exit_code, 0);
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  EXPECT_TRUE(testing::wait_until(
      [&] { return contains(deploy_->log(), "packet filter was changed by someone else"); }, 20s))
      << deploy_->log();
  EXPECT_TRUE(testing::wait_until([&] { return contains(ruleset(), "table inet korvan"); }, 20s));
  expect_filter_recorded();

  // The new replica: another pid, on the overlay, in DNS, behind the proxy.
  pid_t new_pid = 0;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        new_pid = replica_pid("web");
        return new_pid > 0 && new_pid != old_pid && !resolve(global, "web").empty();
      },
      90s))
      << deploy_->log();
  const std::string web_after = resolve(global, "web");
  EXPECT_EQ(fetch("http://" + web_after + ":" + p + "/"), "200 web") << "reachable on its overlay address";
  EXPECT_TRUE(testing::wait_until([&] { return fetch("http://127.0.0.1:" + p + "/") == "200 web"; }, 30s))
      << "behind the proxy\n" << deploy_->log();
  EXPECT_FALSE(contains(deploy_->log(), "Failed to admit")) << deploy_->log();
  EXPECT_FALSE(contains(deploy_->log(), "no container IP available")) << deploy_->log();
  EXPECT_EQ(neighbour_sees_of_private(global), std::set<std::string>{"000"}) << "closed again, the new replica too";

  stop_foreground();
  expect_nothing_left();
}

TEST_F(OverlayIsolation, ANeighbourReachesOnlyThePublicEndpoint) {
  const std::string deployment = "iso" + std::to_string(::getpid() % 100000);
  const fs::path file = write_spec(deployment);
  deploy_ = testing::TestProcess::start(korvan({"deploy", file.string()}), env(), dir_ / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return contains(deploy_->log(), "=== Deployment Summary ===") || !deploy_->running(); }, 180s))
      << deploy_->log();
  ASSERT_TRUE(deploy_->running()) << deploy_->log();
  const std::string p = std::to_string(port_), q = std::to_string(internal_port_);
  ASSERT_TRUE(testing::wait_until([&] { return fetch("http://127.0.0.1:" + p + "/") == "200 web"; }, 30s))
      << deploy_->log();
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  const auto replicas = replica_addresses();
  ASSERT_EQ(replicas.size(), 4u) << "two replicas, each on its service's overlay and the global one";
  expect_filter_recorded();

  // On this host everything answers: what the filter keeps out is only
  // what comes from elsewhere.
  EXPECT_EQ(fetch("http://" + global + ":" + p + "/adm/"), "200 web-admin");
  EXPECT_EQ(fetch("http://" + global + ":" + q + "/"), "200 api");
  const std::string zone = "service.local." + deployment + ".local.";
  std::optional<testing::DnsAnswer> here;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        here = testing::dns_query_a(global, 53, "api." + zone);
        return here && here->addresses.size() == 1;
      },
      30s));
  const std::string api_address = here->addresses.front();

  start_client();
  struct Case {
    std::string what, url, answer;
  };
  std::vector<Case> cases = {
      {"public route on the host's address", "http://192.0.2.1:" + p + "/", "200 web"},
      {"internal route on the global overlay address", "http://" + global + ":" + p + "/adm/", "000"},
      {"public route on the global overlay address", "http://" + global + ":" + p + "/", "000"},
      {"internal-only port on the global overlay address", "http://" + global + ":" + q + "/", "000"},
  };
  for (const auto& address : replicas)
    for (const auto& port : {p, q})
      cases.push_back({"replica " + address + ":" + port, "http://" + address + ":" + port + "/adm/", "000"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(from_client([&] { return fetch(c.url); }), c.answer);
  }
  EXPECT_FALSE(from_client([&] { return testing::dns_query_a(global, 53, "web." + zone); }).has_value())
      << "the deployment's DNS server";
  EXPECT_FALSE(from_client([&] { return testing::dns_query_a(global, 53, "example.com."); }).has_value())
      << "no open resolver for the neighbour";

  // Replicas still reach each other through the host, and their DNS server
  // on the global address: asked from inside the web replica's network.
  const pid_t web = replica_pid("web");
  ASSERT_GT(web, 0);
  EXPECT_EQ(testing::run_in_netns_of(web, [&] { return fetch("http://" + api_address + ":" + q + "/"); }), "200 api");
  const auto asked = testing::run_in_netns_of(web, [&] { return testing::dns_query_a(global, 53, "api." + zone); });
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->addresses, here->addresses);

  ASSERT_EQ(::kill(deploy_->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy_->running(); }, 90s)) << deploy_->log();
  EXPECT_TRUE(contains(deploy_->log(), "Shutdown complete.")) << deploy_->log();
  expect_nothing_left();
  const fs::path record = state() / "deployments" / (deployment + ".json");
  if (fs::exists(record)) EXPECT_FALSE(contains(testing::read_file(record), "filter_")) << testing::read_file(record);
}

// A detached deployment keeps its replicas, and its filter, after the
// deploying process ends; `down` takes the filter away with the rest.
TEST_F(OverlayIsolation, DownOfADetachedDeploymentRemovesTheFilter) {
  const std::string deployment = "isd" + std::to_string(::getpid() % 100000);
  const fs::path file = write_spec(deployment);
  auto detached = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
  ASSERT_EQ(detached.exit_code, 0) << detached.out << detached.err;
  expect_filter_recorded();

  start_client();
  const std::string p = std::to_string(port_), q = std::to_string(internal_port_);
  const auto replicas = replica_addresses();
  ASSERT_EQ(replicas.size(), 4u);
  std::vector<std::string> urls;
  for (const auto& address : replicas)
    for (const auto& port : {p, q}) urls.push_back("http://" + address + ":" + port + "/");
  // The replicas run on and answer on this host.
  std::set<std::string> here;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (const auto& url : urls) here.insert(fetch(url));
        return here.contains("200 web") && here.contains("200 api");
      },
      30s));
  std::set<std::string> there;
  for (const auto& url : urls) there.insert(from_client([&] { return fetch(url); }));
  EXPECT_EQ(there, std::set<std::string>{"000"}) << "the filter outlives the process that made it";

  auto down = testing::run_command(korvan({"down", deployment}), env());
  EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
  expect_nothing_left();
}

// RHEL's iptables-services rules: accepting policies, then a catch-all
// REJECT at the end of INPUT and FORWARD. korvan's chains go at the top of
// both.
TEST_F(OverlayIsolation, RhelIptablesServicesRulesStillCarryTheOverlay) {
  KORVAN_REQUIRE(testing::have_program("iptables-restore") && contains(iptables({"-V"}), "nf_tables"),
                 "iptables with the nf_tables back-end (scripts/install-deps)");
  const std::string rules =
      "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n-A INPUT -p icmp -j ACCEPT\n"
      "-A INPUT -i lo -j ACCEPT\n-A INPUT -p tcp -m state --state NEW -m tcp --dport 22 -j ACCEPT\n"
      "-A INPUT -j REJECT --reject-with icmp-host-prohibited\n"
      "-A FORWARD -j REJECT --reject-with icmp-host-prohibited\nCOMMIT\n";
  testing::write_file(dir_ / "iptables-services.rules", rules);
  auto loaded = testing::run_command({"iptables-restore", (dir_ / "iptables-services.rules").string()});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  check_carried("rhel", [&](const std::string&) {
    const std::string table = iptables({"-S"});
    EXPECT_TRUE(contains(table, "-A INPUT -j KORVAN-INPUT\n-A INPUT -m state")) << "at the top\n" << table;
    EXPECT_TRUE(contains(table, "-A FORWARD -j KORVAN-FORWARD\n-A FORWARD -j REJECT")) << table;
    EXPECT_TRUE(contains(table, "-i veth-") && contains(table, "--dport 53 -j ACCEPT")) << table;
  });
}

// `iptables` is the nft back-end, and an older tool set FORWARD DROP through
// iptables-legacy: korvan's chain goes into the legacy table too, on the
// record under its own name.
TEST_F(OverlayIsolation, AForwardDropOfIptablesLegacyBesideIptablesNftStillCarriesTheOverlay) {
  KORVAN_REQUIRE(testing::have_program("iptables-legacy") && contains(iptables({"-V"}), "nf_tables"),
                 "iptables-nft and iptables-legacy (scripts/install-deps)");
  ASSERT_EQ(testing::run_command({"iptables-legacy", "-P", "FORWARD", "DROP"}).exit_code, 0);
  ASSERT_TRUE(contains(testing::run_command({"iptables", "-S"}).err, "iptables-legacy tables present"));
  check_carried("leg", [&](const std::string&) {
    const std::string legacy = testing::run_command({"iptables-legacy", "-S"}).out;
    EXPECT_TRUE(contains(legacy, "-A FORWARD -j KORVAN-FORWARD")) << legacy;
    EXPECT_TRUE(contains(legacy, "-A KORVAN-FORWARD -o veth-")) << legacy;
    EXPECT_TRUE(contains(testing::read_file(state() / "deployments" / (deployment_ + ".json")),
                         "KORVAN-FORWARD (iptables-legacy)"));
  });
}

// firewalld's own table: accepting policies, rules that end in reject. The
// deploy names the table, its chains and the rules to add (and the
// firewalld way); once they are added, replicas reach everything.
TEST_F(OverlayIsolation, FirewalldsTableIsNamedWithTheRulesThatLetTheOverlayThrough) {
  const std::string before = host_firewall();
  const std::string firewalld =
      "table inet firewalld {\n"
      "  chain filter_INPUT {\n    type filter hook input priority filter + 10; policy accept;\n"
      "    ct state { established, related } accept\n    ct status dnat accept\n    iifname \"lo\" accept\n"
      "    ct state invalid drop\n    jump filter_INPUT_ZONES\n    reject with icmpx admin-prohibited\n  }\n"
      "  chain filter_FORWARD {\n    type filter hook forward priority filter + 10; policy accept;\n"
      "    ct state { established, related } accept\n    ct status dnat accept\n    iifname \"lo\" accept\n"
      "    ct state invalid drop\n    reject with icmpx admin-prohibited\n  }\n"
      "  chain filter_INPUT_ZONES {\n    goto filter_IN_public\n  }\n"
      "  chain filter_IN_public {\n    tcp dport 22 ct state { new, untracked } accept\n  }\n"
      "}\n";
  testing::write_file(dir_ / "firewalld.nft", firewalld);
  auto loaded = testing::run_command({"nft", "-f", (dir_ / "firewalld.nft").string()});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  start_client();
  const std::string outside = start_outside_server();
  deploy_foreground(write_spec("fwd" + std::to_string(::getpid() % 100000)));
  const std::string log = deploy_->log();
  for (const char* part : {"Another firewall table drops", "inet firewalld", "filter_INPUT", "filter_FORWARD",
                           "reject in chain filter_INPUT", "nft insert rule inet firewalld filter_INPUT iifname",
                           "nft insert rule inet firewalld filter_FORWARD oifname",
                           "firewall-cmd --permanent --zone=trusted"})
    EXPECT_TRUE(contains(log, part)) << part << "\n" << log;
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  const pid_t web = replica_pid("web");
  ASSERT_GT(web, 0);
  EXPECT_FALSE(testing::run_in_netns_of(web, [&] {
                 return testing::dns_query_a(global, 53, "api.service.local." + deployment_ + ".local.");
               }).has_value())
      << "cut off until the rule is added";
  const std::string names = "{ \"kv-*\", \"veth-*\", \"vk-*\" }";
  for (const auto& [chain, side] : std::vector<std::pair<std::string, std::string>>{
           {"filter_INPUT", "iifname"}, {"filter_FORWARD", "iifname"}, {"filter_FORWARD", "oifname"}}) {
    auto added = testing::run_command({"nft", "insert", "rule", "inet", "firewalld", chain, side, names, "accept"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }
  expect_replica_reaches_everything(global, outside, true);
  EXPECT_EQ(neighbour_sees_of_private(global), std::set<std::string>{"000"});
  stop_foreground();
  ASSERT_EQ(testing::run_command({"nft", "delete", "table", "inet", "firewalld"}).exit_code, 0);
  EXPECT_EQ(host_firewall(), before);
  expect_nothing_left();
}

// INPUT policy DROP (ufw's default): a port of the host that its firewall
// keeps closed stays closed to a replica, on the host's addresses and on the
// overlay's, while the replica's DNS server and internal endpoints answer.
TEST_F(OverlayIsolation, AnInputDropPolicyKeepsTheHostsClosedPortsClosedToReplicas) {
  KORVAN_REQUIRE(testing::have_program("iptables"), "iptables (scripts/install-deps)");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
           {"-A", "INPUT", "-m", "conntrack", "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"},
           {"-P", "INPUT", "DROP"}})
    ASSERT_EQ(iptables(args), "");
  const std::string before = host_firewall();
  start_client();
  const int closed = testing::free_port();
  host_server_ = serve_at(0, "0.0.0.0", closed, "host", "http://127.0.0.1:" + std::to_string(closed) + "/");
  const std::string outside = start_outside_server();
  deploy_foreground(write_spec("inp" + std::to_string(::getpid() % 100000)));
  const std::string global = global_address();
  ASSERT_FALSE(global.empty());
  const std::string table = iptables({"-S"});
  EXPECT_TRUE(contains(table, "-A INPUT -j KORVAN-INPUT")) << table;
  EXPECT_FALSE(contains(table, "-A KORVAN-INPUT -i veth-") && contains(table, "-i veth-1 -j ACCEPT")) << table;

  const pid_t web = replica_pid("web");
  ASSERT_GT(web, 0);
  const std::string c = std::to_string(closed), q = std::to_string(internal_port_);
  struct Case {
    std::string what, url, answer;
  };
  const std::vector<Case> cases = {
      {"closed port on the global overlay address", "http://" + global + ":" + c + "/", "000"},
      {"closed port on the host's own address", "http://192.0.2.1:" + c + "/", "000"},
      {"internal endpoint on the global overlay address", "http://" + global + ":" + q + "/", "200 api"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(testing::run_in_netns_of(web, [&] { return fetch(k.url); }), k.answer);
  }
  EXPECT_EQ(fetch("http://127.0.0.1:" + c + "/"), "200 host") << "open to the host itself";
  expect_replica_reaches_everything(global, outside, true);
  stop_foreground();
  EXPECT_EQ(host_firewall(), before);
  expect_nothing_left();
}

// A host with forwarding off: a neighbour that routes a network beyond the
// host through it reaches nothing there, before the deploy, during it
// (replicas themselves reach that network) and after teardown, which turns
// forwarding off again.
TEST_F(OverlayIsolation, AHostThatDidNotRouteRoutesNothingForItsNeighbours) {
  KORVAN_REQUIRE(testing::have_program("iptables"), "iptables (scripts/install-deps)");
  auto forwarding = [] { return testing::read_file("/proc/sys/net/ipv4/ip_forward"); };
  // A new namespace takes the host's setting; this one routes nothing.
  testing::write_file("/proc/sys/net/ipv4/ip_forward", "0\n");
  ASSERT_EQ(forwarding(), "0\n");
  const std::string before = host_firewall();
  start_client();
  auto started = testing::NetnsProcess::start();
  ASSERT_TRUE(started.has_value()) << started.error().flat();
  beyond_.emplace(std::move(*started));
  const std::string ns = std::to_string(beyond_->pid());
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "iso-b", "type", "veth", "peer", "name", "iso-y", "netns", ns},
           {"ip", "addr", "add", "198.51.100.1/24", "dev", "iso-b"},
           {"ip", "link", "set", "iso-b", "up"}}) {
    auto r = testing::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string inside = testing::run_in_netns_of(beyond_->pid(), [] {
    std::string errors;
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "addr", "add", "198.51.100.2/24", "dev", "iso-y"},
             {"ip", "link", "set", "iso-y", "up"},
             {"ip", "link", "set", "lo", "up"},
             {"ip", "route", "add", "default", "via", "198.51.100.1"}})
      errors += testing::run_command(argv).err;
    return errors;
  });
  ASSERT_EQ(inside, "");
  ASSERT_EQ(from_client([] {
              return testing::run_command({"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"}).err;
            }),
            "");
  const int port = testing::free_port();
  const std::string beyond_url = "http://198.51.100.2:" + std::to_string(port) + "/";
  beyond_server_ = serve_at(beyond_->pid(), "198.51.100.2", port, "beyond", beyond_url);
  EXPECT_EQ(from_client([&] { return fetch(beyond_url); }), "000") << "before the deploy";

  // Ended by the deploying process's teardown, then by `down` of a
  // detached run, from its record.
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached, then down" : "foreground");
    const fs::path file = write_spec((detached ? "rd" : "rt") + std::to_string(::getpid() % 100000));
    if (detached) {
      auto r = testing::run_command(korvan({"deploy", "--detach", file.string()}), env());
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
      deploy_foreground(file);
    }
    EXPECT_EQ(forwarding(), "1\n");
    EXPECT_TRUE(contains(iptables({"-S"}), "-P FORWARD DROP")) << iptables({"-S"});
    EXPECT_EQ(from_client([&] { return fetch(beyond_url); }), "000") << "during the deploy";
    const pid_t web = replica_pid("web");
    ASSERT_GT(web, 0);
    EXPECT_EQ(testing::run_in_netns_of(web, [&] { return fetch(beyond_url); }), "200 beyond")
        << "replicas reach the outside";
    if (detached) {
      auto down = testing::run_command(korvan({"down", deployment_}), env());
      EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    } else {
      stop_foreground();
    }
    EXPECT_EQ(forwarding(), "0\n");
    EXPECT_EQ(from_client([&] { return fetch(beyond_url); }), "000") << "after teardown";
    EXPECT_EQ(host_firewall(), before);
  }
  expect_nothing_left();
}

}  // namespace
}  // namespace korvan::cli
