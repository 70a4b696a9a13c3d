#include "overlay/src/netlink.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "core/src/process.hpp"
#include "overlay/src/wireguard.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"

namespace korvan::overlay::netlink {
namespace {

using boost::asio::ip::make_address_v4;

std::string ip_in(pid_t pid, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(pid), "-n", "ip", "-o"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_command(argv).out;
}

std::string ip_here(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip", "-o"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run_command(argv).out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A replica's attachment as the overlay makes it: the pair, the replica's
// side from inside its namespace, the host's side here; traffic flows
// between the two ends, and deleting the host end takes the pair away.
TEST(Netlink, AttachesAReplicaLikeIpWould) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  testing::PrivateNetns host;
  ASSERT_TRUE(host.ok());
  auto replica = testing::NetnsProcess::start();
  ASSERT_TRUE(replica.has_value());
  const pid_t pid = replica->pid();

  ASSERT_TRUE(add_veth_pair("veth-t1", "eth0", pid).has_value());
  EXPECT_TRUE(interface_exists("veth-t1"));
  EXPECT_FALSE(interface_exists("eth0")) << "the peer is born in the replica's namespace";

  auto inside = in_netns_of(pid, [] {
    const auto a = make_address_v4("10.77.0.2");
    for (int i = 0; i < 2; ++i)  // a second time changes nothing and is no error
      if (auto r = replace_address("eth0", a, 24); !r) return r;
    if (auto r = set_link_up("eth0"); !r) return r;
    if (auto r = set_link_up("lo"); !r) return r;
    if (auto r = replace_route(boost::asio::ip::address_v4::any(), 0, "eth0"); !r) return r;
    return replace_address("eth0", make_address_v4("10.78.0.9"), 32);
  });
  ASSERT_TRUE(inside.has_value()) << inside.error().flat();
  ASSERT_TRUE(set_link_up("veth-t1").has_value());
  ASSERT_TRUE(replace_address("veth-t1", make_address_v4("10.77.0.1"), 32).has_value());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(replace_route(make_address_v4("10.77.0.2"), 32, "veth-t1").has_value());

  const std::string addrs = ip_in(pid, {"-4", "addr", "show", "dev", "eth0"});
  EXPECT_TRUE(contains(addrs, "inet 10.77.0.2/24 ")) << addrs;
  EXPECT_TRUE(contains(addrs, "inet 10.78.0.9/32 ")) << addrs;
  EXPECT_EQ(addrs.find("10.77.0.2/24"), addrs.rfind("10.77.0.2/24")) << "assigned once: " << addrs;
  const std::string routes = ip_in(pid, {"-4", "route", "show"});
  EXPECT_TRUE(contains(routes, "default dev eth0 scope link")) << routes;
  EXPECT_TRUE(contains(ip_in(pid, {"link", "show", "dev", "lo"}), "UP")) << "loopback up";
  const std::string host_routes = ip_here({"-4", "route", "show"});
  EXPECT_TRUE(contains(host_routes, "10.77.0.2 dev veth-t1 scope link")) << host_routes;
  EXPECT_EQ(host_routes.find("10.77.0.2 dev"), host_routes.rfind("10.77.0.2 dev")) << "replaced, not added";

  // A connection from the host reaches a listener in the replica across the
  // pair (and its answers find the way back by the default route).
  auto listener = testing::run_in_netns_of(pid, [] {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 1) != 0)
      return std::make_pair(core::UniqueFd(), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    return std::make_pair(std::move(fd), static_cast<int>(ntohs(sa.sin_port)));
  });
  ASSERT_NE(listener.second, 0);
  {
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(listener.second));
    ::inet_pton(AF_INET, "10.77.0.2", &sa.sin_addr);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  }

  ASSERT_TRUE(delete_link("veth-t1").has_value());
  EXPECT_FALSE(interface_exists("veth-t1"));
  EXPECT_FALSE(contains(ip_in(pid, {"link", "show"}), "eth0")) << "the peer went with it";
}

TEST(Netlink, RefusalsNameTheChangeAndTheKernelsReason) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  testing::PrivateNetns host;
  ASSERT_TRUE(host.ok());
  auto replica = testing::NetnsProcess::start();
  ASSERT_TRUE(replica.has_value());
  ASSERT_TRUE(add_veth_pair("veth-t2", "eth0", replica->pid()).has_value());

  // A process that has ended: its namespace cannot be reached.
  core::ProcessOptions opts;
  opts.argv = {"true"};
  auto child = core::ChildProcess::spawn(opts);
  ASSERT_TRUE(child.has_value());
  const pid_t gone = child->pid();
  ASSERT_TRUE(child->wait().has_value());

  struct Case {
    std::string what;
    core::Status result;
    std::string message;
  };
  const auto a = make_address_v4("10.77.0.2");
  const std::vector<Case> cases = {
      {"a link that is there", add_veth_pair("veth-t2", "eth1", replica->pid()),
       "Failed to add veth pair veth-t2 (peer eth1 in the network namespace of process " +
           std::to_string(replica->pid()) + "): File exists"},
      {"a process that has ended", add_veth_pair("veth-t3", "eth0", gone),
       "Failed to add veth pair veth-t3 (peer eth0 in the network namespace of process " + std::to_string(gone) +
           "): No such process"},
      {"no such link", set_link_up("nope0"), "Failed to bring up nope0: No such device"},
      {"no such link to delete", delete_link("nope0"), "Failed to delete nope0: No such device"},
      {"an address on no link", replace_address("nope0", a, 24), "Failed to assign 10.77.0.2/24 to nope0: No such device"},
      {"a prefix past 32", replace_address("veth-t2", a, 33), "Failed to assign 10.77.0.2/33 to veth-t2: Invalid argument"},
      {"a route out of no link", replace_route(a, 32, "nope0"), "Failed to route 10.77.0.2/32 via nope0: No such device"},
      {"a namespace that is gone", in_netns_of(gone, [] { return core::ok(); }),
       "Failed to open the network namespace of process " + std::to_string(gone) + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  EXPECT_FALSE(interface_exists("veth-t3")) << "a refused pair leaves no half";

  // A kind the kernel does not know is told apart from other refusals: the
  // WireGuard set-up falls back to wireguard-go on exactly this.
  auto unknown = add_link("kvt-unknown", "no-such-kind");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), std::errc::operation_not_supported) << unknown.error().message();

  // Work in another namespace reports what the work returned.
  auto inner = in_netns_of(replica->pid(), [] { return core::Status(core::Error::make("inner failure")); });
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "inner failure");
  ASSERT_TRUE(delete_link("veth-t2").has_value());
}

}  // namespace
}  // namespace korvan::overlay::netlink
