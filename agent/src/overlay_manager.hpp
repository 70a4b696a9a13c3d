#pragma once
// The agent's overlay network manager: one deployment's WireGuard interfaces
// (one global, one per service) and the attachment of replica containers.
//
// Addresses come from the host-wide pool (overlay/src/address_pool.hpp),
// held for this deployment (its name and state directory): the global
// interface takes the first (/16), each service interface the next (/24),
// each replica one on its service's overlay and, when there is a global
// overlay, a second one there. Holdings that a deployment with nothing left
// on the host (no running owner, none of its addresses on an interface or
// route) never gave back are reclaimed before the global interface is made.
//
// A replica's attachment: a veth pair whose container end ("eth0") is created
// straight inside the replica's network namespace (/proc/{pid}/ns/net) and
// carries the service address (/24), the global address (/32) and a default
// route through itself; the host end ("veth-{pid}") has proxy ARP on and a /32
// route to each address. A namespace that has an "eth0" already (another
// engine's, such as Docker's default bridge) keeps it and its default route:
// the container end is then "korvan0", with a route for the overlay range
// (10.200.0.0/16) only. With IPv4 forwarding on (switched on once and logged;
// where it was off, put back off with the last deployment), replicas reach
// each other and the host's addresses, and the host
// reaches them.
//
// Nothing else does: the deployment's set in the packet filter
// (overlay/src/packet_filter.hpp), made before its first interface, admits
// packets for the overlay range only from its WireGuard interfaces and its
// replicas' host ends, and only on their way to the deployment's own
// interfaces and addresses (another deployment's replicas, DNS server and
// listeners stay out of reach); a replica's host end takes only packets
// that carry one of the replica's own addresses as their source. Each name
// is admitted (and recorded) before its interface is made and withdrawn
// once it is gone, and `cleanup` removes the set.
//
// Sharing: the deploy command and the service manager share one manager
// through `SharedOverlayManager`, an asynchronous read-write lock. Set-up and
// clean-up take it for writing; attachments, which may run side by side, take
// it for reading, and the manager guards its own tables with a mutex that is
// never held across a command.
//
// A manager built with just a deployment name (the state this class starts
// in, and what test fakes derive from) has no overlays: every attachment
// fails with "No overlay for service: {service}".

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/error.hpp"
#include "overlay/src/host_firewall.hpp"

namespace korvan::agent {

struct OverlayOptions {
  std::string deployment_name;
  // Names the deployment's address holdings together with its name.
  std::filesystem::path state_dir;
  // Where the host-wide address table and the owner records live; empty: the
  // host's run-time directory (core/src/host_run_dir.hpp).
  std::filesystem::path run_dir;
  // Where WireGuard configuration files (with the private keys) are written.
  std::filesystem::path wireguard_config_dir = "/etc/wireguard";
  // The deployment's record: every interface, wireguard-go process,
  // configuration file and address holding is written to it before it is
  // made, and struck out once gone. Optional.
  core::CreationRecordSharedPtr record;
};

class OverlayManager {
 public:
  explicit OverlayManager(std::string deployment_name);
  virtual ~OverlayManager();

  // A manager that sets up real interfaces. Does not touch the host yet.
  static std::unique_ptr<OverlayManager> create(OverlayOptions options);

  const std::string& deployment_name() const { return deployment_name_; }

  // Creates and configures the deployment's global interface (listen port
  // 51820 when free, else one the kernel picks; also when another deployment
  // takes 51820 between the probe and the configuration). The port in use is
  // logged and written to the record. Failures are the agent's
  // Network error "Failed to create global overlay: ..." or "Failed to
  // configure global overlay: ..."; whatever was made by then is removed.
  core::Task<core::Status> setup_global_overlay();
  // The same, making the interfaces of `services` while the global one comes
  // up. Their failures are not this call's: each is made again (and its
  // failure reported) by `create_service_overlay` when its service is
  // deployed. A failure of the global interface leaves theirs to `cleanup`.
  core::Task<core::Status> setup_global_overlay(std::vector<std::string> services);
  // The same for one service's interface; "Failed to create service overlay:
  // ..." / "Failed to configure service overlay: ...". Setting up a service
  // that has one already is no error and changes nothing.
  core::Task<core::Status> create_service_overlay(std::string service);
  // `create_service_overlay` whose failure is logged ("WireGuard overlay
  // unavailable, using direct networking") instead of returned.
  core::Task<void> setup_service_overlay(std::string service);

  // Puts the process `pid` (its network namespace) on the overlay of
  // `service` and, when set up, on the global overlay; returns the service
  // address. Fails with "No overlay for service: {service}" before running
  // anything when the service has none; a failing command undoes the
  // attachment and frees its addresses.
  virtual core::Task<core::Result<boost::asio::ip::address_v4>> attach_service_container(
      std::uint32_t pid, std::string service);
  // Takes the attachment whose service address is `address` back: deletes
  // the host end (when the namespace still exists) and frees the addresses.
  // An unknown address is no error.
  virtual core::Task<void> detach_service_container(std::string service, boost::asio::ip::address_v4 address);

  // The global interface's address: where the deployment's DNS server listens
  // on port 53 for replicas. Empty without a global overlay.
  virtual std::optional<boost::asio::ip::address_v4> global_address() const;
  std::optional<std::string> global_interface() const;
  std::optional<std::string> service_interface(const std::string& service) const;

  // Detaches every replica still attached, deletes every service interface,
  // then the global one, ends their wireguard-go children, removes their
  // configuration files, frees every address and takes the deployment out of
  // the packet filter. Never fails; idempotent.
  core::Task<void> cleanup();
  // Puts back what someone else took of the deployment's packet filter (a
  // firewall reload flushes every table): the table, its set, what it
  // admits, korvan's iptables chains. One WARN names what was restored;
  // says what, empty when nothing was missing or no filter was made.
  // Blocks briefly (netlink, maybe an `iptables` child).
  core::Result<std::vector<std::string>> restore_filter();
  // What the deployment serves its replicas on its global address (its DNS
  // server, proxy listeners, API): where the host's iptables filter table
  // drops incoming packets, these ports (and WireGuard's listen ports) are
  // all korvan opens to its interfaces there. Replaces what was said before.
  // Blocks briefly (an `iptables` child). Without an overlay, nothing.
  core::Status serve(std::vector<overlay::ServedPort> ports);
  // Leaves every interface with its wireguard-go child, file and addresses in
  // place after this manager (and this process) ends: a detached deployment
  // keeps its overlay. The record lists them for `down`.
  void keep_running();

  // The host-end interface name for `pid`.
  static std::string host_veth_name(std::uint32_t pid);
  // Interface names, at most 15 bytes, never the same for two deployments:
  // "kv-{deployment}-global" and "kv-{deployment}-{service}" when they fit
  // whole (deployment up to 5 resp. 4 bytes without "-", service up to 8
  // bytes and not "global"), else "kv-{hash}-g" / "kv-{hash}-s" with 10 hex
  // digits of the SHA-256 of the full deployment name resp. of
  // "{deployment}/{service}". Nothing is ever cut off without the hash.
  static std::string global_interface_name(const std::string& deployment);
  static std::string service_interface_name(const std::string& deployment, const std::string& service);

  // Removes what a deployment with no running owner left of its network on
  // the host, then gives its address holdings back: the interfaces of
  // `interfaces` (the names its record lists, made in this boot; never a
  // name derived from the deployment's, which anyone may have taken since)
  // and its set in the packet filter (the lock in `run_dir`). Holdings stay
  // (and the result says so) while one of the addresses is still on an
  // interface or route, e.g. a replica that could not be stopped. Says what
  // it deleted and released.
  struct ClearedNetwork {
    std::vector<std::string> interfaces;  // deleted
    std::optional<std::string> filter_set;  // removed from the packet filter
    std::vector<std::string> addresses;  // given back
  };
  // With `wireguard_config_dir`, the WireGuard files "{name}.conf" of those
  // interfaces there go too (only for names found by `interfaces_by_name`:
  // a record lists its files itself).
  static core::Task<core::Result<ClearedNetwork>> clear_deployment_network(
      std::string deployment, std::filesystem::path state_dir, std::vector<std::string> interfaces,
      std::filesystem::path run_dir = {}, std::filesystem::path wireguard_config_dir = {});
  // The interfaces of a deployment of this boot whose record cannot say (it
  // was damaged, or went with its state dir): the names
  // `global_interface_name`/`service_interface_name` give for `services`,
  // and every "kv-" interface that carries one of its held addresses.
  static std::vector<std::string> interfaces_by_name(const std::string& deployment,
                                                     const std::filesystem::path& state_dir,
                                                     const std::vector<std::string>& services,
                                                     const std::filesystem::path& run_dir = {});

 private:
  std::string deployment_name_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The first `digits` hex digits of the SHA-256 of `key`, for names that must
// fit 15 bytes and still differ.
std::string overlay_hash(std::string_view key, std::size_t digits = 8);

// The shared, lock-guarded handle the commands and the service manager hold.
using SharedOverlayManager = std::shared_ptr<core::AsyncRwLock<std::unique_ptr<OverlayManager>>>;

inline SharedOverlayManager share_overlay_manager(std::unique_ptr<OverlayManager> manager) {
  return std::make_shared<core::AsyncRwLock<std::unique_ptr<OverlayManager>>>(std::move(manager));
}

}  // namespace korvan::agent
