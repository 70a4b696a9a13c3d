#include "overlay/src/wireguard.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "core/src/base64.hpp"
#include "core/src/process.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::overlay {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

OverlayInterfaceConfig sample_config(std::uint16_t port) {
  WireGuardKeys keys{core::Secret("cHJpdmF0ZS1rZXktb2YtdGhpcnR5LXR3by1ieXRlcyE="), "public"};
  return OverlayInterfaceConfig::make(std::move(keys), make_address_v4("10.200.0.1"), 16, port);
}

TEST(WireGuardConfig, Text) {
  struct Case {
    std::string what;
    std::uint16_t port;
    std::vector<WireGuardPeer> peers;
    std::string text;
  };
  const std::string head = "[Interface]\nPrivateKey = cHJpdmF0ZS1rZXktb2YtdGhpcnR5LXR3by1ieXRlcyE=\n";
  const std::vector<Case> cases = {
      {"no peers: three lines", 51820, {}, head + "ListenPort = 51820\n"},
      {"port 0 is written", 0, {}, head + "ListenPort = 0\n"},
      {"peers in order, keepalive in whole seconds, IPv6 in brackets",
       7,
       {{"pkA", core::SocketAddr(make_address("192.0.2.1"), 51820), "10.200.0.2/32",
         core::Duration::from_millis(25900)},
        {"pkB", core::SocketAddr(make_address("2001:db8::1"), 51821), "10.200.0.3/32,10.200.1.0/24",
         core::Duration::from_secs(0)}},
       head + "ListenPort = 7\n[Peer]\nPublicKey = pkA\nEndpoint = 192.0.2.1:51820\nAllowedIPs = 10.200.0.2/32\n"
              "PersistentKeepalive = 25\n[Peer]\nPublicKey = pkB\nEndpoint = [2001:db8::1]:51821\n"
              "AllowedIPs = 10.200.0.3/32,10.200.1.0/24\nPersistentKeepalive = 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wireguard_config_text(sample_config(c.port), c.peers), c.text);
  }
  const auto config = sample_config(0);
  EXPECT_EQ(config.address, "10.200.0.1/16");
  EXPECT_EQ(config.keepalive_interval, core::Duration::from_secs(30));
  EXPECT_EQ(config.listen_address.to_string(), "0.0.0.0:0");
}

TEST(WireGuardKeys, ClampedAndMatchingWg) {
  KORVAN_REQUIRE(testing::have_program("wg"), "program wg");
  auto a = generate_key_pair();
  auto b = generate_key_pair();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->private_key.expose(), b->private_key.expose());
  for (const auto* keys : {&*a, &*b}) {
    ASSERT_EQ(keys->private_key.expose().size(), 44u);
    auto raw = core::base64_decode(keys->private_key.expose());
    ASSERT_TRUE(raw.has_value());
    ASSERT_EQ(raw->size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[0]) & 7, 0);
    EXPECT_EQ(static_cast<unsigned char>((*raw)[31]) & 0xC0, 0x40);
    // WireGuard's own tool derives the same public key.
    auto derived = testing::run_command({"wg", "pubkey"}, {}, keys->private_key.expose() + "\n");
    EXPECT_EQ(derived.out, keys->public_key + "\n");
  }
}

TEST(WireGuardTools, PackageManagerAndWhatToRun) {
  struct Case {
    const char* name;
    std::vector<std::string> on_path;
    std::optional<std::string> manager;
    std::vector<std::string> command;
    std::string missing;
  };
  const std::string none =
      "wireguard-tools not found and no supported package manager detected. Install manually: apt install "
      "wireguard-tools (Debian/Ubuntu), dnf install wireguard-tools (Fedora), pacman -S wireguard-tools (Arch), "
      "apk add wireguard-tools (Alpine)";
  auto consent = [](const std::string& command) {
    return "wireguard-tools not found: install it (" + command +
           ", and wireguard-go when the WireGuard kernel module is missing), or set KORVAN_AUTO_INSTALL=1 to "
           "install them automatically";
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt, {}, none},
      {"apt-get", {"apt-get", "dnf"}, "apt-get", {"apt-get", "install", "-y", "wireguard-tools"},
       consent("apt-get install -y wireguard-tools")},
      {"dnf before yum", {"yum", "dnf"}, "dnf", {"dnf", "install", "-y", "wireguard-tools"},
       consent("dnf install -y wireguard-tools")},
      {"yum", {"yum"}, "yum", {"yum", "install", "-y", "wireguard-tools"}, consent("yum install -y wireguard-tools")},
      {"pacman", {"pacman", "apk"}, "pacman", {"pacman", "-S", "--noconfirm", "wireguard-tools"},
       consent("pacman -S --noconfirm wireguard-tools")},
      {"apk", {"apk"}, "apk", {"apk", "add", "wireguard-tools"}, consent("apk add wireguard-tools")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir bin;
    for (const auto& program : c.on_path) {
      korvan::testing::write_file(bin / program, "#!/bin/sh\nexit 0\n");
      std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    const auto manager = detect_package_manager();
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(manager, c.manager);
    if (manager) EXPECT_EQ(package_install_command(*manager, "wireguard-tools"), c.command);
    EXPECT_EQ(wireguard_tools_missing_text(manager), c.missing);
  }
}

// The tools check's states, with fake programs on PATH (never the real
// package manager): its verdict is stored once, and a failed installation is
// not tried again.
TEST(WireGuardTools, CheckStates) {
  const std::string fails_install =
      "#!/bin/sh\necho \"$@\" >>\"$KVT_CALLS\"\necho '  E: Unable to locate package wireguard-tools  ' >&2\n"
      "exit 100\n";
  const std::string installs = "#!/bin/sh\necho \"$@\" >>\"$KVT_CALLS\"\nexit 0\n";
  const std::string none_found =
      "wireguard-tools not found and no supported package manager detected. Install manually: apt install "
      "wireguard-tools (Debian/Ubuntu), dnf install wireguard-tools (Fedora), pacman -S wireguard-tools (Arch), "
      "apk add wireguard-tools (Alpine)";
  const std::string before = "wireguard-tools not available and auto-install previously failed";
  const std::string no_consent =
      "wireguard-tools not found: install it (apt-get install -y wireguard-tools, and wireguard-go when the "
      "WireGuard kernel module is missing), or set KORVAN_AUTO_INSTALL=1 to install them automatically";
  struct Case {
    const char* what;
    std::map<std::string, std::string> programs;  // on PATH, by name
    bool consent;
    std::string first, second;  // the errors of two calls; empty: success
    WireGuardTools::State state;
    std::string calls;  // what the package manager was run with
  };
  const std::vector<Case> cases = {
      {"wg present", {{"wg", installs}}, true, "", "", WireGuardTools::State::Present, ""},
      {"install fails, not tried again", {{"apt-get", fails_install}}, true,
       "Failed to install wireguard-tools: E: Unable to locate package wireguard-tools. Install manually or use "
       "--host-network flag.",
       before, WireGuardTools::State::Missing, "install -y wireguard-tools\n"},
      {"install succeeds, once", {{"apt-get", installs}}, true, "", "", WireGuardTools::State::Present,
       "install -y wireguard-tools\n"},
      {"no package manager", {}, true, none_found, before, WireGuardTools::State::Missing, ""},
      {"no consent: nothing stored", {{"apt-get", installs}}, false, no_consent, no_consent,
       WireGuardTools::State::Unknown, ""},
  };
  const char* path = std::getenv("PATH");
  const std::string saved_path = path ? path : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korvan::testing::TempDir bin;
    for (const auto& [name, script] : c.programs) {
      korvan::testing::write_file(bin / name, script);
      std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    }
    const auto calls = bin / "calls";
    ::setenv("PATH", bin.path().c_str(), 1);
    ::setenv("KVT_CALLS", calls.c_str(), 1);
    if (c.consent) ::setenv("KORVAN_AUTO_INSTALL", "1", 1);
    WireGuardTools tools;
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto r = core::block_on(tools.ensure());
      got.push_back(r.has_value() ? "" : r.error().flat());
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("KORVAN_AUTO_INSTALL");
    ::unsetenv("KVT_CALLS");
    EXPECT_EQ(got[0], c.first);
    EXPECT_EQ(got[1], c.second);
    EXPECT_EQ(tools.state(), c.state);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(calls, ec) ? korvan::testing::read_file(calls) : "", c.calls);
  }
}

TEST(WireGuardPort, PreferredUnlessTaken) {
  core::UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::uint16_t port = ntohs(sa.sin_port);
  EXPECT_EQ(pick_listen_port(port).value(), 0) << "taken: the kernel picks";
  holder.reset();
  EXPECT_EQ(pick_listen_port(port).value(), port);
  EXPECT_EQ(pick_listen_port(0).value(), 0);
}

std::string unique_name(const std::string& tag) { return "kvt" + tag + std::to_string(::getpid() % 1000000); }

// Root, in a private network namespace: the whole life of one interface.
TEST(WireGuardInterface, CreateConfigureRemove) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("wg") && testing::have_program("wireguard-go"), "wireguard-tools and wireguard-go");
  testing::PrivateNetns netns;
  ASSERT_TRUE(netns.ok());
  testing::TempDir dir;
  WireGuardOptions options;
  options.config_dir = dir / "wireguard";
  auto keys = generate_key_pair();
  ASSERT_TRUE(keys.has_value());
  const std::string public_key = keys->public_key;
  const std::string name = unique_name("w");
  WireGuardManager wg(name, OverlayInterfaceConfig::make(std::move(*keys), make_address_v4("10.200.0.1"), 16, 0),
                      options);

  auto created = core::block_on(wg.create_interface());
  ASSERT_TRUE(created.has_value()) << created.error().flat();
  EXPECT_TRUE(interface_exists(name));

  // The same name again is refused.
  WireGuardManager twin(name, wg.config(), {});
  auto again = core::block_on(twin.create_interface());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Failed to create WireGuard interface: interface " + name + " already exists");

  auto configured = core::block_on(wg.configure({}));
  ASSERT_TRUE(configured.has_value()) << configured.error().flat();
  // Configuring twice (the address already assigned) is fine.
  auto reconfigured = core::block_on(wg.configure({}));
  ASSERT_TRUE(reconfigured.has_value()) << reconfigured.error().flat();

  // Peers are set through wireguard-go's control socket as `wg setconf`
  // would set them; configuring again without them takes them away.
  auto peer_keys = generate_key_pair();
  ASSERT_TRUE(peer_keys.has_value());
  const WireGuardPeer peer{peer_keys->public_key, core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 51999),
                           "10.200.0.2/32, 10.201.0.0/24", core::Duration::from_secs(25)};
  auto with_peer = core::block_on(wg.configure({peer}));
  ASSERT_TRUE(with_peer.has_value()) << with_peer.error().flat();
  const std::string dump = testing::run_command({"wg", "show", name, "dump"}).out;
  // Key, no preshared key, endpoint, allowed addresses; then handshake and
  // transfer figures; the keepalive last.
  const auto at = dump.find(peer_keys->public_key + "\t");
  ASSERT_NE(at, std::string::npos) << dump;
  const auto from = at + peer_keys->public_key.size();
  const std::string rest = dump.substr(from, dump.find('\n', from) - from);
  EXPECT_TRUE(std::regex_match(
      rest, std::regex("\t\\(none\\)\t127\\.0\\.0\\.1:51999\t10\\.200\\.0\\.2/32,10\\.201\\.0\\.0/24\t\\d+\t\\d+\t\\d+\t25")))
      << dump;
  EXPECT_EQ(testing::read_file(wg.config_path()), wireguard_config_text(wg.config(), {peer}));
  WireGuardPeer bad = peer;
  bad.public_key = "not a key";
  auto refused = core::block_on(wg.configure({bad}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().flat(), "Failed to configure WireGuard interface: invalid peer public key");
  ASSERT_TRUE(core::block_on(wg.configure({})).has_value());
  EXPECT_EQ(testing::run_command({"wg", "show", name, "peers"}).out, "");

  const auto path = wg.config_path();
  EXPECT_EQ(testing::read_file(path), wireguard_config_text(wg.config(), {}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The files that hold private keys sit in a directory of root's alone; one
  // that others may write (where a link or a fifo could wait for the key) is
  // refused, and nothing is written there.
  ASSERT_EQ(::stat(options.config_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(options.config_dir.c_str(), 0777), 0);
  auto in_open_dir = core::block_on(wg.configure({}));
  ASSERT_FALSE(in_open_dir.has_value());
  EXPECT_NE(in_open_dir.error().flat().find("Refusing " + options.config_dir.string()), std::string::npos)
      << in_open_dir.error().flat();
  ASSERT_EQ(::chmod(options.config_dir.c_str(), 0700), 0);
  EXPECT_EQ(testing::run_command({"wg", "show", name, "public-key"}).out, public_key + "\n");
  const auto addr = testing::run_command({"ip", "-o", "-4", "addr", "show", "dev", name});
  EXPECT_NE(addr.out.find("inet 10.200.0.1/16"), std::string::npos) << addr.out;
  const auto link = testing::run_command({"ip", "-o", "link", "show", "dev", name});
  EXPECT_NE(link.out.find(",UP"), std::string::npos) << link.out;
  ASSERT_TRUE(wg.userspace_pid().has_value());
  const int pid = *wg.userspace_pid();

  core::block_on(wg.remove());
  EXPECT_FALSE(interface_exists(name));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(wg.userspace_pid().has_value());
  EXPECT_NE(::kill(pid, 0), 0) << "wireguard-go is gone";
}

// A wireguard-go left running by a deploy that died before its teardown
// would keep the test's namespace and its interface for good: it ends with
// the namespace object.
TEST(WireGuardInterface, WhatATestLeavesInItsNamespaceEndsWithIt) {
  KORVAN_REQUIRE(testing::is_root(), "root");
  KORVAN_REQUIRE(testing::have_program("wireguard-go"), "wireguard-go");
  pid_t left = -1;
  {
    testing::PrivateNetns netns;
    ASSERT_TRUE(netns.ok());
    const std::string name = unique_name("l");
    // wireguard-go forks into the background: its own pid is not a child of ours.
    auto started = testing::run_command({"wireguard-go", name});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    auto found = testing::run_command({"pgrep", "-n", "-f", "^wireguard-go " + name + "$"});
    ASSERT_EQ(found.exit_code, 0);
    left = std::stoi(found.out);
    ASSERT_TRUE(interface_exists(name));
  }
  // Gone, or a zombie its new parent has not reaped yet. A SIGKILL takes
  // effect once the process leaves an uninterruptible wait (state D) on a
  // loaded machine: waited for, with a deadline.
  std::string text;
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
    text.clear();
    std::getline(stat, text);
    return text.empty() || text.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(testing::wait_until(ended, std::chrono::seconds(60))) << "still runs: " << text;
}

}  // namespace
}  // namespace korvan::overlay
