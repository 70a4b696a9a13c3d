// The overlay manager on a real network stack: in a private network namespace
// standing for the host, with processes in namespaces of their own standing
// for replicas. Root only.
#include "agent/src/overlay_manager.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "agent/src/runtime.hpp"
#include "core/src/process.hpp"
#include "overlay/src/address_pool.hpp"
#include "overlay/src/dns.hpp"
#include "overlay/src/wireguard.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::make_address_v4;

// A listening TCP socket on `ip`, port 0, in the calling thread's namespace.
struct Listener {
  core::UniqueFd fd;
  std::uint16_t port = 0;
};

Listener listen_on(const std::string& ip) {
  Listener l;
  l.fd = core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l.fd.get(), 8) != 0)
    return {};
  socklen_t len = sizeof sa;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  l.port = ntohs(sa.sin_port);
  return l;
}

// Connects to ip:port (5 s deadline) and reports the peer's view of us.
bool connects(const std::string& ip, std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Pids of wireguard-go processes serving `name`.
std::vector<int> wireguard_go_for(const std::string& name) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find("wireguard-go") != std::string::npos && cmd.find(name) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

TEST(OverlayNames, FitAndNeverCollide) {
  struct Case {
    std::string deployment, service, global, svc;
  };
  const std::vector<Case> cases = {
      {"shop", "web", "kv-shop-global", "kv-shop-web"},
      {"abcde", "x", "kv-abcde-global", "kv-" + overlay_hash("abcde/x", 10) + "-s"},
      {"warehouse", "web", "kv-" + overlay_hash("warehouse", 10) + "-g", "kv-" + overlay_hash("warehouse/web", 10) + "-s"},
      {"a-b", "c", "kv-" + overlay_hash("a-b", 10) + "-g", "kv-" + overlay_hash("a-b/c", 10) + "-s"},
      {"ab", "global", "kv-ab-global", "kv-" + overlay_hash("ab/global", 10) + "-s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deployment + "/" + c.service);
    EXPECT_EQ(OverlayManager::global_interface_name(c.deployment), c.global);
    EXPECT_EQ(OverlayManager::service_interface_name(c.deployment, c.service), c.svc);
  }
  // Pairs that a cut name (or a "-" read two ways) would once have merged.
  struct Pair {
    std::string dep1, svc1, dep2, svc2;
  };
  const std::vector<Pair> pairs = {
      {"shopa", "web", "shopb", "web"},          // cut after 4 bytes
      {"shop", "database1", "shop", "database2"},  // cut after 8 bytes
      {"a-b", "c", "a", "b-c"},                  // "kv-a-b-c" both ways
  };
  std::set<std::string> names;
  for (const auto& p : pairs) {
    const auto n1 = OverlayManager::service_interface_name(p.dep1, p.svc1);
    const auto n2 = OverlayManager::service_interface_name(p.dep2, p.svc2);
    EXPECT_NE(n1, n2) << p.dep1 << "/" << p.svc1;
    names.insert(n1);
    names.insert(n2);
  }
  EXPECT_NE(OverlayManager::global_interface_name("ab"), OverlayManager::service_interface_name("ab", "global"));
  for (const auto& c : cases) names.insert(OverlayManager::global_interface_name(c.deployment));
  for (const auto& n : names) EXPECT_LE(n.size(), 15u) << n;
  EXPECT_EQ(OverlayManager::host_veth_name(4194304), "veth-4194304");
}

TEST(OverlayManager, WithoutOverlayAttachesNothing) {
  OverlayManager bare("shop");
  auto r = core::block_on(bare.attach_service_container(1, "web"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Network error: No overlay for service: web");
}

TEST(OverlayManager, ReplicasReachEachOtherTheHostAndDns) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("wg") && testing::have_program("wireguard-go"),
                 "wireguard-tools and wireguard-go");
  testing::PrivateNetns host;
  ASSERT_TRUE(host.ok());
  testing::TempDir state;
  testing::TempDir keys;
  auto rt_made = core::AsyncRuntime::create(2);
  ASSERT_TRUE(rt_made.has_value());
  auto& rt = *rt_made;

  // Names unique to this run: wireguard-go's control sockets live in one
  // host-wide directory.
  const std::string dep = "t" + std::to_string(::getpid());
  const std::string dep2 = "u" + std::to_string(::getpid());
  auto make = [&](const std::string& name) {
    OverlayOptions o;
    o.deployment_name = name;
    o.state_dir = state.path();
    o.run_dir = state.path();
    o.wireguard_config_dir = keys.path();
    return OverlayManager::create(o);
  };
  auto overlay = make(dep);
  auto other = make(dep2);

  // The services' interfaces are made while the global one comes up; asking
  // for them afterwards finds them made. The global interface still takes
  // the first address, the services the next ones in their order.
  auto global = rt->block_on(overlay->setup_global_overlay({"web", "api"}));
  ASSERT_TRUE(global.has_value()) << global.error().flat();
  ASSERT_TRUE(overlay->service_interface("web") && overlay->service_interface("api"));
  for (const char* service : {"web", "api"}) {
    auto made = rt->block_on(overlay->create_service_overlay(service));
    ASSERT_TRUE(made.has_value()) << made.error().flat();
  }
  ASSERT_EQ(overlay->global_address(), make_address_v4("10.200.0.1"));
  const auto global_if = *overlay->global_interface();
  const auto web_if = *overlay->service_interface("web");
  const auto api_if = *overlay->service_interface("api");

  // The configuration files hold exactly the interface's settings, 0600.
  const std::regex conf("\\[Interface\\]\nPrivateKey = [A-Za-z0-9+/]{43}=\nListenPort = (\\d+)\n");
  std::smatch m;
  const std::string global_conf = testing::read_file(keys / (global_if + ".conf"));
  ASSERT_TRUE(std::regex_match(global_conf, m, conf)) << global_conf;
  EXPECT_EQ(m[1].str(), "51820");
  const std::string web_conf = testing::read_file(keys / (web_if + ".conf"));
  ASSERT_TRUE(std::regex_match(web_conf, m, conf)) << web_conf;
  EXPECT_EQ(m[1].str(), "0");
  struct stat st {};
  ASSERT_EQ(::stat((keys / (web_if + ".conf")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::run_command({"ip", "-o", "-4", "addr", "show", "dev", web_if}).out.find("10.200.0.2/24"),
            std::string::npos);

  // Two replicas of two services, each in its own namespace.
  auto a = testing::NetnsProcess::start();
  auto b = testing::NetnsProcess::start();
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto a_ip = rt->block_on(overlay->attach_service_container(a->pid(), "web"));
  ASSERT_TRUE(a_ip.has_value()) << a_ip.error().flat();
  auto b_ip = rt->block_on(overlay->attach_service_container(b->pid(), "api"));
  ASSERT_TRUE(b_ip.has_value()) << b_ip.error().flat();
  // Global .1, web .2, api .3; each replica a service address and a global one.
  EXPECT_EQ(a_ip->to_string(), "10.200.0.4");
  EXPECT_EQ(b_ip->to_string(), "10.200.0.6");

  // A second deployment on the same host gets other addresses.
  auto second = rt->block_on(other->setup_global_overlay());
  ASSERT_TRUE(second.has_value()) << second.error().flat();
  EXPECT_EQ(other->global_address(), make_address_v4("10.200.0.8"));
  EXPECT_NE(*other->global_interface(), global_if);

  // Reachability over TCP: replica to replica, host to replica, replica to
  // the host's overlay address.
  struct Reach {
    std::string what;
    pid_t server_ns;  // 0: the host
    std::string listen_ip;
    pid_t client_ns;  // 0: the host
    std::string target;
  };
  const std::vector<Reach> reach = {
      {"replica b to replica a", a->pid(), "0.0.0.0", b->pid(), a_ip->to_string()},
      {"replica a to replica b", b->pid(), "0.0.0.0", a->pid(), b_ip->to_string()},
      {"replica a to b's global address", b->pid(), "0.0.0.0", a->pid(), "10.200.0.7"},
      {"host to replica a", a->pid(), "0.0.0.0", 0, a_ip->to_string()},
      {"replica b to the host's global address", 0, "10.200.0.1", b->pid(), "10.200.0.1"},
  };
  for (const auto& r : reach) {
    SCOPED_TRACE(r.what);
    Listener l = r.server_ns ? testing::run_in_netns_of(r.server_ns, [&] { return listen_on(r.listen_ip); })
                             : listen_on(r.listen_ip);
    ASSERT_NE(l.port, 0);
    const bool ok = r.client_ns ? testing::run_in_netns_of(r.client_ns, [&] { return connects(r.target, l.port); })
                                : connects(r.target, l.port);
    EXPECT_TRUE(ok);
  }

  // Names from inside a replica, through its generated resolv.conf: the DNS
  // server also listens on port 53 of the global overlay address.
  auto dns = overlay::DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0),
                                        dep + ".local.");
  ASSERT_TRUE(dns.has_value());
  ASSERT_TRUE((*dns)->start(rt->executor(), {core::SocketAddr(*overlay->global_address(), 53)}).has_value());
  ASSERT_TRUE(rt->block_on((*dns)->add_record("web", *a_ip)).has_value());
  ASSERT_TRUE(rt->block_on((*dns)->add_record("1.web", *a_ip)).has_value());
  const std::string resolv = resolv_conf_text(ReplicaNetwork{*overlay->global_address(), dep + ".local"});
  EXPECT_EQ(resolv, "nameserver 10.200.0.1\nsearch " + dep + ".local\noptions ndots:4\n");
  testing::write_file(state / "resolv.conf", resolv);
  struct Lookup {
    std::string name;
    std::string expect;
  };
  const std::vector<Lookup> lookups = {
      {"web", a_ip->to_string()},
      {"1.web", a_ip->to_string()},
      {"web." + dep + ".local", a_ip->to_string()},
      {"nothing", ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    // A mount namespace of its own puts the file over /etc/resolv.conf for
    // the lookup alone; the text is passed as arguments, not spliced.
    auto got = testing::run_command({"nsenter", "-t", std::to_string(b->pid()), "-n", "--", "unshare", "-m", "--",
                                     "sh", "-c", "mount --bind \"$1\" /etc/resolv.conf && exec getent ahostsv4 \"$2\"",
                                     "sh", (state / "resolv.conf").string(), l.name});
    if (l.expect.empty()) {
      EXPECT_NE(got.exit_code, 0) << got.out;
    } else {
      EXPECT_EQ(got.exit_code, 0) << got.err;
      EXPECT_EQ(got.out.substr(0, got.out.find(' ')), l.expect) << got.out;
    }
  }
  (*dns)->stop();

  // Detaching a replica frees its addresses for the next one.
  const std::string a_veth = OverlayManager::host_veth_name(a->pid());
  rt->block_on(overlay->detach_service_container("web", *a_ip));
  EXPECT_FALSE(overlay::interface_exists(a_veth));
  overlay::AddressPool pool(state.path());
  auto held = pool.held_by(overlay::AddressHolder::of(dep, state.path()));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::count(held->begin(), held->end(), *a_ip), 0);

  // Clean-up leaves no interface, route, key file, allocation or
  // wireguard-go process.
  rt->block_on(overlay->cleanup());
  rt->block_on(other->cleanup());
  rt->block_on(overlay->cleanup());  // idempotent
  EXPECT_EQ(lines_of(testing::run_command({"ip", "-o", "link", "show"}).out).size(), 1u)
      << testing::run_command({"ip", "-o", "link", "show"}).out;
  EXPECT_EQ(testing::run_command({"ip", "-4", "route", "show"}).out, "");
  EXPECT_TRUE(std::filesystem::is_empty(keys.path()));
  auto all = pool.holdings();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  for (const auto& name : {global_if, web_if, api_if}) EXPECT_TRUE(wireguard_go_for(name).empty()) << name;
}

TEST(OverlayManager, FailedAttachLeavesNothing) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("wg") && testing::have_program("wireguard-go"),
                 "wireguard-tools and wireguard-go");
  testing::PrivateNetns host;
  ASSERT_TRUE(host.ok());
  testing::TempDir state;
  testing::TempDir keys;
  OverlayOptions o;
  o.deployment_name = "f" + std::to_string(::getpid());
  o.state_dir = state.path();
  o.run_dir = state.path();
  o.wireguard_config_dir = keys.path();
  auto overlay = OverlayManager::create(o);
  auto rt_made = core::AsyncRuntime::create(1);
  ASSERT_TRUE(rt_made.has_value());
  auto& rt = *rt_made;
  ASSERT_TRUE(rt->block_on(overlay->create_service_overlay("web")).has_value());

  // A pid with no process behind it: the first command fails.
  core::ProcessOptions opts;
  opts.argv = {"true"};
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value());
  const auto gone = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(child->wait().has_value());

  struct Case {
    std::string what;
    std::string service;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"no overlay for the service", "db", "Network error: No overlay for service: db"},
      {"no such process", "web", "Network error: Failed to add veth pair "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = rt->block_on(overlay->attach_service_container(gone, c.service));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
  }
  overlay::AddressPool pool(state.path());
  EXPECT_EQ(pool.holdings()->size(), 1u) << "only the service interface's address";
  EXPECT_FALSE(overlay::interface_exists(OverlayManager::host_veth_name(gone)));
  rt->block_on(overlay->cleanup());
  EXPECT_TRUE(pool.holdings()->empty());
}

// Holdings outlive the process that took them; they are reclaimed only
// when their deployment has nothing left on the host, and a deployment's
// leftovers are cleared by the names its record lists, never by names
// derived from its own (anyone may have taken one since).
TEST(OverlayManager, HoldingsAreReclaimedOnlyWhenNothingIsLeft) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("wg") && testing::have_program("wireguard-go"),
                 "wireguard-tools and wireguard-go");
  testing::PrivateNetns host;
  ASSERT_TRUE(host.ok());
  testing::TempDir state;
  testing::TempDir keys;
  auto ip = [](std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto r = testing::run_command(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  // What runs killed before their teardown left: two recorded interfaces of
  // "gone", a "det" replica's host route (a detached deployment), and an
  // interface with the name "det" would derive for its global overlay that
  // someone else made.
  // Veth pairs stand in for interfaces (no dummy module here).
  ip({"link", "add", "kv-gone-global", "type", "veth", "peer", "name", "p1"});
  ip({"addr", "add", "10.200.0.1/16", "dev", "kv-gone-global"});
  ip({"link", "add", "kv-zz-web", "type", "veth", "peer", "name", "p2"});
  ip({"addr", "add", "10.200.0.2/24", "dev", "kv-zz-web"});
  ip({"link", "add", "d3", "type", "veth", "peer", "name", "p3"});
  ip({"link", "set", "d3", "up"});
  ip({"route", "add", "10.200.0.3/32", "dev", "d3"});
  ip({"link", "add", "kv-det-global", "type", "veth", "peer", "name", "p4"});
  const std::string s = std::filesystem::absolute(state.path()).lexically_normal().string();
  testing::write_file(state.path() / "addresses", "10.200.0.1\tgone\t" + s + "\n10.200.0.2\tgone\t" + s +
                                                     "\n10.200.0.3\tdet\t" + s + "\n10.200.0.4\tstale\t" + s + "\n");
  overlay::AddressPool pool(state.path());
  auto of = [&](const std::string& d) { return pool.held_by(overlay::AddressHolder::of(d, state.path())).value(); };

  OverlayOptions o;
  o.deployment_name = "f" + std::to_string(::getpid());
  o.state_dir = state.path();
  o.run_dir = state.path();
  o.wireguard_config_dir = keys.path();
  auto fresh = OverlayManager::create(o);
  auto rt_made = core::AsyncRuntime::create(1);
  ASSERT_TRUE(rt_made.has_value());
  auto& rt = *rt_made;
  ASSERT_TRUE(rt->block_on(fresh->setup_global_overlay()).has_value());
  EXPECT_EQ(fresh->global_address(), make_address_v4("10.200.0.4")) << "only the stale holding was free";
  EXPECT_EQ(of("gone").size(), 2u);
  EXPECT_EQ(of("det").size(), 1u);

  auto cleared = rt->block_on(OverlayManager::clear_deployment_network(
      "gone", state.path(), {"kv-zz-web", "kv-gone-global", "kv-gone-never"}, state.path()));
  ASSERT_TRUE(cleared.has_value()) << cleared.error().flat();
  EXPECT_EQ(cleared->interfaces, (std::vector<std::string>{"kv-gone-global", "kv-zz-web"}))
      << "only what was there is said to be deleted";
  EXPECT_EQ(cleared->addresses, (std::vector<std::string>{"10.200.0.1", "10.200.0.2"}));
  EXPECT_TRUE(of("gone").empty());

  // The detached replica's route is not a recorded interface: nothing is
  // deleted (the interface with "det"'s derived name neither) and its
  // holding stays while the route does.
  cleared = rt->block_on(OverlayManager::clear_deployment_network("det", state.path(), {}, state.path()));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->interfaces.empty());
  EXPECT_TRUE(cleared->addresses.empty());
  EXPECT_TRUE(overlay::interface_exists("kv-det-global")) << "an interface no record lists was deleted";
  EXPECT_EQ(of("det").size(), 1u);
  ip({"link", "delete", "d3"});
  cleared = rt->block_on(OverlayManager::clear_deployment_network("det", state.path(), {}, state.path()));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->addresses, (std::vector<std::string>{"10.200.0.3"}));
  EXPECT_TRUE(of("det").empty());
  ip({"link", "delete", "kv-det-global"});

  rt->block_on(fresh->cleanup());
  EXPECT_TRUE(pool.holdings()->empty());
}

}  // namespace
}  // namespace korvan::agent
