#pragma once
// WireGuard interfaces of the overlay network on this host.
//
// `WireGuardManager` owns one interface's life: `create_interface` makes it
// (the kernel's WireGuard when the module is present, otherwise a
// `wireguard-go -f {interface}` child this object supervises), `configure`
// writes its configuration file and applies it with `wg setconf`, assigns its
// address and brings it up, and `remove` deletes the interface, ends the
// wireguard-go child by its pid and removes the configuration file (which
// holds the private key). Destroying the manager without `remove` still kills
// the child, but leaves the interface's file behind; `detach` lets the child
// run on after this process ends (in its own session, so a hang-up of our
// terminal does not reach it either), to be ended through the record.
//
// Every outside program (`ip`, `wg`, `wireguard-go`) runs from an argv vector
// through core's process runner. Operations on one manager are not
// concurrent; different managers may run side by side.

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"
#include "core/src/secret.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::overlay {

// A WireGuard key pair, both halves in standard base64 (44 characters).
struct WireGuardKeys {
  core::Secret private_key;
  std::string public_key;
};

// 32 random bytes, clamped for X25519, and the matching public key. Fails
// with "Failed to generate keys: {reason}".
core::Result<WireGuardKeys> generate_key_pair();

// The settings of one overlay interface.
struct OverlayInterfaceConfig {
  core::Secret private_key;
  std::string public_key;
  std::string address;  // "10.200.0.1/16"
  core::Duration keepalive_interval;
  core::SocketAddr listen_address;  // 0.0.0.0 and the listen port (0: WireGuard picks)

  static OverlayInterfaceConfig make(WireGuardKeys keys, boost::asio::ip::address_v4 ip,
                                     std::uint8_t prefix_len, std::uint16_t listen_port);
};

struct WireGuardPeer {
  std::string public_key;
  core::SocketAddr endpoint;
  std::string allowed_ips;  // written verbatim ("10.200.0.2/32" or a comma list)
  core::Duration persistent_keepalive;
};

// The `wg setconf` text: "[Interface]", the private key and the listen port,
// then five lines per peer; every line ends with "\n", no blank lines.
std::string wireguard_config_text(const OverlayInterfaceConfig& config,
                                  const std::vector<WireGuardPeer>& peers);

// `preferred` when no UDP socket holds it on 0.0.0.0, else 0 so that the
// interface gets a port of the kernel's choice. Any other failure to probe the
// port is an error naming it; a clash is never passed over silently.
core::Result<std::uint16_t> pick_listen_port(std::uint16_t preferred);

// The host's package manager, when `wg` is missing and must be installed.
// Looked for on PATH in this order: apt-get, dnf, yum, pacman, apk.
std::optional<std::string> detect_package_manager();
// The command that installs `package` with `manager` (a name of the list above).
std::vector<std::string> package_install_command(const std::string& manager, const std::string& package);
// Why the tools check fails before installing anything: `manager` is the
// detected manager (none: no supported one, and nothing could be installed
// even with KORVAN_AUTO_INSTALL=1).
std::string wireguard_tools_missing_text(const std::optional<std::string>& manager);

// The tools check run before every configuration: `wg` on PATH, else
// installed through the package manager (with KORVAN_AUTO_INSTALL=1). Its
// verdict (present, or missing after a failed or impossible installation) is
// stored once and never changed: when two first checks race, the first
// verdict stored stands. A check refused for want of consent stores nothing.
class WireGuardTools {
 public:
  enum class State { Unknown, Present, Missing };
  core::Task<core::Status> ensure();
  State state() const { return state_.load(); }

 private:
  // Stores `verdict` unless one is stored already; returns the one stored.
  State settle(State verdict);
  std::atomic<State> state_{State::Unknown};
};
// The check the process shares.
WireGuardTools& wireguard_tools();

// Whether an overlay failure's text says the WireGuard programs are missing
// (or could not be installed), as opposed to any other cause.
bool names_missing_tools(std::string_view error);

struct WireGuardOptions {
  // Where configuration files live, one "{interface}.conf" each, mode 0600.
  std::filesystem::path config_dir = "/etc/wireguard";
  // How long wireguard-go may take to bring its interface up.
  core::Duration userspace_start_timeout = core::Duration::from_secs(10);
  // Where the interface, the wireguard-go process and the configuration file
  // are written down before they are made (and struck out once removed).
  // Optional.
  core::CreationRecordSharedPtr record;
};

class WireGuardManager {
 public:
  WireGuardManager(std::string interface, OverlayInterfaceConfig config, WireGuardOptions options = {});
  ~WireGuardManager();
  WireGuardManager(const WireGuardManager&) = delete;
  WireGuardManager& operator=(const WireGuardManager&) = delete;

  const std::string& interface() const { return interface_; }
  const OverlayInterfaceConfig& config() const { return config_; }
  std::filesystem::path config_path() const;
  // The pid of the wireguard-go child serving the interface, if one does.
  std::optional<int> userspace_pid() const;

  // Creates the interface; one that already exists is an error
  // ("Failed to create WireGuard interface: ..."). Without the kernel module
  // wireguard-go serves it; when that is missing the error says what to
  // install (or installs it when KORVAN_AUTO_INSTALL=1).
  core::Task<core::Status> create_interface();
  // Writes the configuration (file created 0600 before the key is written),
  // applies it, assigns the address (an address already present is fine) and
  // brings the link up. Expects `create_interface` to have succeeded. When
  // the listen port turns out to be held by another socket, the kernel picks
  // one instead; the port in use is `listen_port()` afterwards (and, with a
  // record, written to it as a listener).
  core::Task<core::Status> configure(const std::vector<WireGuardPeer>& peers);
  // The UDP port the interface listens on; 0 before `configure` succeeded.
  std::uint16_t listen_port() const { return listen_port_; }
  // Deletes the interface, ends the wireguard-go child and removes the
  // configuration file. Idempotent; failures are logged, never returned.
  core::Task<void> remove();
  // Leaves the interface, its wireguard-go child and its file in place for
  // good: nothing is ended when this manager goes. Only the record (when
  // given) knows them afterwards.
  void detach();

 private:
  core::Task<core::Status> apply_settings(const std::vector<WireGuardPeer>& peers);
  core::Task<core::Result<std::uint16_t>> query_listen_port();

  std::string interface_;
  OverlayInterfaceConfig config_;
  WireGuardOptions options_;
  std::uint16_t listen_port_ = 0;
  std::optional<core::CreatedThing> listen_entry_;
  struct Userspace;
  std::unique_ptr<Userspace> userspace_;
};

// Whether an interface of that name exists in this thread's network namespace.
bool interface_exists(const std::string& name);

// The runner the overlay's commands share: `argv` to completion; a start
// failure gives "Failed to run {program}: {error}", a non-zero exit
// "Command {program} failed: {stderr}".
core::Task<core::Status> run_network_command(std::vector<std::string> argv);

}  // namespace korvan::overlay
