#include "agent/src/overlay_manager.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/src/deployment_owner.hpp"
#include "agent/src/error.hpp"
#include "core/src/host_run_dir.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"
#include "overlay/src/host_addresses.hpp"
#include "overlay/src/netlink.hpp"
#include "overlay/src/packet_filter.hpp"
#include "overlay/src/wireguard.hpp"

namespace korvan::agent {

namespace {

using boost::asio::ip::address_v4;

constexpr std::string_view kTarget = "korvan_agent::overlay_manager";
constexpr std::size_t kMaxInterfaceName = 15;
constexpr std::uint16_t kGlobalListenPort = 51820;
constexpr const char* kContainerEnd = "eth0";
// The container end's name where another engine (Docker's default bridge,
// podman) gave the replica an "eth0" and a default route of its own.
constexpr const char* kContainerEndBeside = "korvan0";

bool usable_interface_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxInterfaceName) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

std::string hashed_name(std::string_view key, std::string_view suffix) {
  return "kv-" + overlay_hash(key, 10) + std::string(suffix);
}

std::filesystem::path run_dir_or_default(const std::filesystem::path& dir) {
  return dir.empty() ? core::host_run_dir() : dir;
}

// Whether the deployment behind `holder` has a running owner that uses the
// holder's state directory (that owner gives its holdings back itself).
bool has_running_owner(const overlay::AddressHolder& holder, const std::filesystem::path& run_dir) {
  auto record = read_owner_record(holder.deployment, run_dir);
  return record && record->is_running() && record->state_dir == holder.state_dir;
}

}  // namespace

// The first hex digits of the SHA-256 of `key`: names derived from it differ
// for different keys with overwhelming likelihood.
std::string overlay_hash(std::string_view key, std::size_t digits) { return core::sha256_hex(key).substr(0, digits); }

struct OverlayManager::Impl {
  struct Interface {
    std::unique_ptr<overlay::WireGuardManager> wg;
    address_v4 address;
  };
  struct Attachment {
    std::string service;
    std::uint32_t pid = 0;
    std::string veth;
    address_v4 address;
    std::optional<address_v4> global;
  };

  explicit Impl(OverlayOptions o)
      : options(std::move(o)),
        run_dir(run_dir_or_default(options.run_dir)),
        holder(overlay::AddressHolder::of(options.deployment_name, options.state_dir)),
        pool(run_dir),
        filter(run_dir),
        filter_set(overlay::filter_set_name(options.deployment_name, options.state_dir)) {
    // A chain korvan makes in the iptables filter table is on the record
    // before it exists, like everything else it makes on the host.
    filter.before_new_chain([record = options.record](const std::string& chain) -> core::Status {
      if (!record) return core::ok();
      return record->will_create(core::CreatedThing::filter_chain(chain));
    });
  }

  OverlayOptions options;
  std::filesystem::path run_dir;
  overlay::AddressHolder holder;
  overlay::AddressPool pool;
  overlay::PacketFilter filter;
  const std::string filter_set;  // this deployment's set in the packet filter
  mutable std::mutex mu;  // guards everything below; never held across a command
  bool filter_made = false;
  std::optional<Interface> global;
  std::map<std::string, Interface> services;
  std::map<std::uint32_t, Attachment> attachments;  // by service address
  std::set<std::string> names;                      // interface names this manager made
  bool forwarding_checked = false;
  std::vector<overlay::ServedPort> served_ports;  // what `serve` was told

  // The short name unless it is unusable or taken (by us or by anyone on the
  // host), then the hashed one.
  std::string choose(std::string short_name, const std::string& hashed) {
    std::lock_guard lock(mu);
    if (!usable_interface_name(short_name) || names.contains(short_name) || overlay::interface_exists(short_name))
      short_name = hashed;
    names.insert(short_name);
    return short_name;
  }

  void forget_name(const std::string& name) {
    std::lock_guard lock(mu);
    names.erase(name);
  }

  void release(address_v4 a) {
    if (auto r = pool.release(a, holder); !r) {
      KORVAN_WARN(kTarget, "Failed to release overlay address", {{"address", a.to_string()}, {"error", r.error().flat()}});
      return;
    }
    if (options.record) options.record->removed(core::CreatedThing::address(a.to_string()));
  }

  // The deployment's set in the packet filter, made (and recorded) before
  // the first interface: from then on packets to the overlay range come in
  // only through what the deployment admits.
  core::Status ensure_filter() {
    {
      std::lock_guard lock(mu);
      if (filter_made) return core::ok();
    }
    if (options.record) KORVAN_TRY(options.record->will_create(core::CreatedThing::filter_set(filter_set)));
    KORVAN_TRY(filter.add_set(filter_set, options.deployment_name));
    {
      std::lock_guard lock(mu);
      filter_made = true;
    }
    warn_of_foreign_drops();
    return core::ok();
  }

  // Another table that drops on the input or forward hook decides for
  // itself: korvan's interfaces pass it only if its administrator lets
  // them. Said once, at set-up, with the rule that would.
  void warn_of_foreign_drops() {
    auto drops = filter.foreign_drops();
    if (!drops) {
      KORVAN_DEBUG(kTarget, "Could not look for other firewall tables", {{"error", drops.error().flat()}});
      return;
    }
    for (const auto& d : *drops) {
      if (d.firewalld.empty()) {
        KORVAN_WARN(kTarget,
                    "Another firewall table drops what the overlay's interfaces send; korvan does not change it. "
                    "Replicas may not reach each other, their DNS server or the outside until it lets them through",
                    {{"table", d.table}, {"chain", d.chain}, {"hook", d.hook}, {"policy", d.policy},
                     {"drops", d.verdict}, {"rule", d.rule}});
        continue;
      }
      // firewalld takes a hand-made rule away at its next reload; its own
      // trusted zone stays.
      KORVAN_WARN(kTarget,
                  "Another firewall table drops what the overlay's interfaces send; korvan does not change it. "
                  "Replicas may not reach each other, their DNS server or the outside until it lets them through",
                  {{"table", d.table}, {"chain", d.chain}, {"hook", d.hook}, {"policy", d.policy},
                   {"drops", d.verdict}, {"rule", d.rule}, {"firewalld", d.firewalld}});
    }
  }

  // What the deployment admits now: its WireGuard interfaces with their
  // addresses, and its replicas' host ends with the replicas' addresses,
  // the only sources those may send from.
  std::vector<overlay::Admission> admissions() {
    std::lock_guard lock(mu);
    std::vector<overlay::Admission> out;
    if (global) out.push_back(wireguard_admission(*global));
    for (const auto& [_, iface] : services) out.push_back(wireguard_admission(iface));
    for (const auto& [_, att] : attachments) out.push_back(replica_admission(att.veth, att.address, att.global));
    return out;
  }
  static overlay::Admission wireguard_admission(const Interface& iface) {
    return {iface.wg->interface(), {}, iface.address.to_string()};
  }
  static overlay::Admission replica_admission(const std::string& veth, address_v4 address,
                                              const std::optional<address_v4>& global) {
    overlay::Admission a{veth, {address.to_string()}, {}};
    if (global) a.sources.push_back(global->to_string());
    return a;
  }

  // Admits packets arriving on the admission's interface (recorded first);
  // made before the interface itself so no packet of its finds the door
  // shut.
  core::Status admit(const overlay::Admission& admission) {
    KORVAN_TRY(ensure_filter());
    if (options.record)
      KORVAN_TRY(options.record->will_create(core::CreatedThing::filter_admit(filter_set, admission.interface)));
    auto admitted = filter.admit(filter_set, admission);
    if (admitted) return admitted;
    // A firewall reload may have taken the set between two checks of the
    // guard: what the deployment admits is put back, and this one with it.
    auto all = admissions();
    all.push_back(admission);
    if (auto restored = filter.restore(filter_set, options.deployment_name, all); restored && !restored->empty()) {
      warn_restored(*restored);
      return filter.admit(filter_set, admission);
    }
    return admitted;
  }

  // One WARN for one restoration, naming what was put back.
  void warn_restored(const std::vector<std::string>& restored) const {
    std::string text;
    for (const auto& r : restored) text += (text.empty() ? "" : ", ") + r;
    KORVAN_WARN(kTarget, "The overlay's packet filter was changed by someone else (a firewall reload?); restored it",
                {{"deployment", options.deployment_name}, {"restored", text}});
  }

  void withdraw(const std::string& interface) {
    if (auto r = filter.withdraw(filter_set, interface); !r) {
      KORVAN_WARN(kTarget, "Failed to withdraw an interface from the packet filter",
                  {{"interface", interface}, {"error", r.error().flat()}});
      return;
    }
    if (options.record) options.record->removed(core::CreatedThing::filter_admit(filter_set, interface));
  }

  // Once nothing of the deployment's network is left.
  void remove_filter() {
    {
      std::lock_guard lock(mu);
      if (!filter_made) return;
      filter_made = false;
    }
    if (auto r = filter.remove_set(filter_set); !r) {
      KORVAN_WARN(kTarget, "Failed to remove the deployment from the packet filter", {{"error", r.error().flat()}});
      return;
    }
    if (options.record) options.record->removed(core::CreatedThing::filter_set(filter_set));
  }

  // An address from the host-wide table, written to the record at once (the
  // table itself names the deployment should we die in between).
  core::Result<address_v4> allocate() {
    auto a = pool.allocate(holder);
    if (!a) return std::move(a).error();
    if (options.record) {
      if (auto noted = options.record->will_create(core::CreatedThing::address(a->to_string())); !noted) {
        (void)pool.release(*a, holder);
        return std::move(noted).error();
      }
    }
    return *a;
  }

  // One interface: create, configure, or undo everything and say which.
  // One interface in two halves. The first takes its keys, address and
  // port at once (no suspension, so the order of addresses follows the order
  // of calls); the second creates and configures it, or undoes everything
  // and says which step failed.
  struct Pending {
    std::unique_ptr<overlay::WireGuardManager> wg;
    address_v4 address;
    std::string what;
  };

  core::Result<Pending> prepare_interface(const std::string& name, std::uint8_t prefix, std::uint16_t port,
                                          std::string what) {
    auto keys = overlay::generate_key_pair();
    if (!keys) {
      forget_name(name);
      return agent_error::network("Failed to create " + what + ": " + keys.error().flat());
    }
    auto address = allocate();
    if (!address) {
      forget_name(name);
      return agent_error::network("Failed to create " + what + ": " + address.error().flat());
    }
    // The deployment's replicas may reach the interface's address (its DNS
    // server, internal endpoints and API sit on the global one).
    if (auto admitted = admit(overlay::Admission{name, {}, address->to_string()}); !admitted) {
      withdraw(name);
      release(*address);
      forget_name(name);
      return agent_error::network("Failed to create " + what + ": " + admitted.error().flat());
    }
    auto chosen_port = overlay::pick_listen_port(port);
    if (!chosen_port) {
      release(*address);
      withdraw(name);
      forget_name(name);
      return agent_error::network("Failed to create " + what + ": " + chosen_port.error().flat());
    }
    overlay::WireGuardOptions wg_options;
    wg_options.config_dir = options.wireguard_config_dir;
    wg_options.record = options.record;
    auto wg = std::make_unique<overlay::WireGuardManager>(
        name, overlay::OverlayInterfaceConfig::make(std::move(*keys), *address, prefix, *chosen_port), wg_options);
    return Pending{std::move(wg), *address, std::move(what)};
  }

  core::Task<core::Result<Interface>> finish_interface(Pending pending) {
    auto& wg = pending.wg;
    std::string failure;
    if (auto created = co_await wg->create_interface(); !created) {
      failure = "Failed to create " + pending.what + ": " + created.error().flat();
    } else if (auto configured = co_await wg->configure({}); !configured) {
      failure = "Failed to configure " + pending.what + ": " + configured.error().flat();
    }
    if (!failure.empty()) {
      // Nothing half-made is left: not the interface, its key file, its
      // wireguard-go child, nor its address.
      co_await wg->remove();
      release(pending.address);
      withdraw(wg->interface());
      forget_name(wg->interface());
      co_return agent_error::network(failure);
    }
    co_return Interface{std::move(wg), pending.address};
  }

  core::Task<core::Result<Interface>> make_interface(std::string name, std::uint8_t prefix, std::uint16_t port,
                                                     std::string what) {
    auto pending = prepare_interface(name, prefix, port, std::move(what));
    if (!pending) co_return std::move(pending).error();
    co_return co_await finish_interface(std::move(*pending));
  }

  // IPv4 forwarding is what lets replicas reach each other through the host.
  // It is a host-wide setting: switched on once. Where it was off, the
  // packet filter makes the iptables FORWARD policy DROP first and puts both
  // back when the last deployment leaves, so a host that routed nothing
  // still routes nothing but the overlay.
  core::Status ensure_forwarding() {
    {
      std::lock_guard lock(mu);
      if (forwarding_checked) return core::ok();
    }
    if (auto enabled = filter.enable_forwarding(); !enabled)
      return agent_error::network("Failed to enable IPv4 forwarding: " + enabled.error().flat());
    std::lock_guard lock(mu);
    forwarding_checked = true;
    return core::ok();
  }

  // What the deployment serves, with the WireGuard listen ports it has now.
  core::Status update_served() {
    overlay::Served served;
    {
      std::lock_guard lock(mu);
      if (!filter_made) return core::ok();
      if (global) served.address = global->address.to_string();
      served.ports = served_ports;
      auto listen = [&](const Interface& i) {
        if (i.wg && i.wg->listen_port() != 0)
          served.ports.push_back({overlay::ServedPort::Protocol::Udp, i.wg->listen_port(), true});
      };
      if (global) listen(*global);
      for (const auto& [_, iface] : services) listen(iface);
    }
    return filter.serve(filter_set, served);
  }
  // The same where a failure only narrows what replicas reach.
  void note_served() {
    if (auto r = update_served(); !r)
      KORVAN_WARN(kTarget, "Failed to open the overlay's services in the host's firewall",
                  {{"error", r.error().flat()}});
  }
};

OverlayManager::OverlayManager(std::string deployment_name) : deployment_name_(std::move(deployment_name)) {}

OverlayManager::~OverlayManager() = default;

std::unique_ptr<OverlayManager> OverlayManager::create(OverlayOptions options) {
  auto manager = std::make_unique<OverlayManager>(options.deployment_name);
  manager->impl_ = std::make_unique<Impl>(std::move(options));
  return manager;
}

std::string OverlayManager::host_veth_name(std::uint32_t pid) { return "veth-" + std::to_string(pid); }

// A whole name is used only when nothing is cut and it cannot be read two
// ways: a deployment without "-" ends at the first "-" after "kv-", and a
// service named "global" would meet the global interface's name.
std::string OverlayManager::global_interface_name(const std::string& deployment) {
  const std::string name = "kv-" + deployment + "-global";
  if (deployment.size() <= 5 && deployment.find('-') == std::string::npos && usable_interface_name(name)) return name;
  return hashed_name(deployment, "-g");
}

std::string OverlayManager::service_interface_name(const std::string& deployment, const std::string& service) {
  const std::string name = "kv-" + deployment + "-" + service;
  if (deployment.size() <= 4 && deployment.find('-') == std::string::npos && !service.empty() && service.size() <= 8 &&
      service != "global" && usable_interface_name(name))
    return name;
  return hashed_name(deployment + "/" + service, "-s");
}

core::Task<core::Status> OverlayManager::setup_global_overlay() {
  co_return co_await setup_global_overlay({});
}

core::Task<core::Status> OverlayManager::setup_global_overlay(std::vector<std::string> services) {
  if (!impl_) co_return agent_error::network("Failed to create global overlay: no overlay configured");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->global) co_return core::ok();
  }
  // Holdings of deployments that left nothing on the host (a run killed
  // before it could give them back) are free again.
  const auto run_dir = impl_->run_dir;
  auto reclaimed = impl_->pool.reclaim([&](const overlay::AddressHolder& h, const std::vector<address_v4>& held) {
    return !has_running_owner(h, run_dir) && !overlay::any_in_use(held);
  });
  if (!reclaimed)
    KORVAN_WARN(kTarget, "Failed to reclaim overlay addresses", {{"error", reclaimed.error().flat()}});
  else if (*reclaimed > 0)
    KORVAN_INFO(kTarget, "Reclaimed overlay addresses of ended deployments", {{"count", *reclaimed}});
  const std::string name =
      impl_->choose(global_interface_name(deployment_name_), hashed_name(deployment_name_, "-g"));
  // The global interface takes the first address; the services' interfaces
  // are made while it comes up (each is a wireguard-go start and a few
  // commands, independent of the others). A service whose interface fails
  // here is tried again, and its failure reported, when it is deployed.
  auto pending = impl_->prepare_interface(name, 16, kGlobalListenPort, "global overlay");
  if (!pending) co_return std::move(pending).error();
  auto services_made = [this](std::vector<std::string> names) -> core::Task<void> {
    for (auto& service : names) {
      auto made = co_await create_service_overlay(service);
      if (!made)
        KORVAN_DEBUG(kTarget, "Service overlay not made ahead of its service",
                     {{"service", service}, {"error", made.error().flat()}});
    }
  };
  using namespace boost::asio::experimental::awaitable_operators;
  auto made = co_await (impl_->finish_interface(std::move(*pending)) && services_made(std::move(services)));
  if (!made) co_return std::move(made).error();
  KORVAN_INFO(kTarget, "WireGuard global overlay created",
              {{"interface", name},
               {"address", made->address.to_string()},
               {"listen_port", static_cast<std::int64_t>(made->wg->listen_port())}});
  {
    std::lock_guard lock(impl_->mu);
    impl_->global = std::move(*made);
  }
  impl_->note_served();
  co_return core::ok();
}

core::Task<core::Status> OverlayManager::create_service_overlay(std::string service) {
  if (!impl_) co_return agent_error::network("Failed to create service overlay: no overlay configured");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->services.contains(service)) co_return core::ok();
  }
  const std::string name = impl_->choose(service_interface_name(deployment_name_, service),
                                         hashed_name(deployment_name_ + "/" + service, "-s"));
  auto made = co_await impl_->make_interface(name, 24, 0, "service overlay");
  if (!made) co_return std::move(made).error();
  KORVAN_INFO(kTarget, "WireGuard service overlay created", {{"service", service}, {"interface", name}});
  {
    std::lock_guard lock(impl_->mu);
    impl_->services.emplace(service, std::move(*made));
  }
  impl_->note_served();
  co_return core::ok();
}

core::Task<void> OverlayManager::setup_service_overlay(std::string service) {
  auto made = co_await create_service_overlay(service);
  if (!made)
    KORVAN_WARN(kTarget, "WireGuard overlay unavailable, using direct networking",
                {{"service", service}, {"error", display(made.error())}});
}

core::Task<core::Result<address_v4>> OverlayManager::attach_service_container(std::uint32_t pid,
                                                                               std::string service) {
  if (!impl_) co_return agent_error::network("No overlay for service: " + service);
  bool with_global = false;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->services.contains(service)) co_return agent_error::network("No overlay for service: " + service);
    with_global = impl_->global.has_value();
  }
  if (auto fwd = impl_->ensure_forwarding(); !fwd) co_return std::move(fwd).error();

  auto address = impl_->allocate();
  if (!address) co_return agent_error::network("Failed to allocate an overlay address: " + address.error().flat());
  std::optional<address_v4> global;
  if (with_global) {
    auto g = impl_->allocate();
    if (!g) {
      impl_->release(*address);
      co_return agent_error::network("Failed to allocate an overlay address: " + g.error().flat());
    }
    global = *g;
  }

  // A host end left by a namespace that still lingers would make the pair
  // clash; such a replica gets a hashed name instead.
  std::string veth = host_veth_name(pid);
  if (overlay::interface_exists(veth))
    veth = "vk-" + overlay_hash(deployment_name_ + "/" + std::to_string(pid) + "/" + address->to_string());
  // The replica's traffic to the overlay comes in on its host end, and only
  // from its own addresses.
  if (auto admitted = impl_->admit(Impl::replica_admission(veth, *address, global)); !admitted) {
    impl_->withdraw(veth);
    impl_->release(*address);
    if (global) impl_->release(*global);
    co_return agent_error::network("Failed to attach a replica to the overlay: " + admitted.error().flat());
  }

  // The whole attachment goes through rtnetlink from this process: the
  // pair, the replica's side (from a thread inside its namespace) and the
  // host's side.
  auto undo = [&]() -> core::Task<void> {
    if (overlay::interface_exists(veth)) {
      auto deleted = co_await core::run_blocking([&veth] { return overlay::netlink::delete_link(veth); });
      if (!deleted && overlay::interface_exists(veth))
        KORVAN_WARN(kTarget, "Failed to delete replica interface",
                    {{"interface", veth}, {"error", deleted.error().flat()}});
    }
    impl_->withdraw(veth);
    impl_->release(*address);
    if (global) impl_->release(*global);
  };
  const address_v4 service_address = *address;
  auto attached = co_await core::run_blocking([&]() -> core::Status {
    namespace nl = overlay::netlink;
    // A replica whose engine gave it an interface of its own keeps that
    // interface and its default route (its way out, which the engine
    // manages): the overlay goes beside it, carrying the overlay range only.
    // A namespace that cannot be entered to look fails the pair below,
    // whose error names the process.
    bool beside = false;
    (void)nl::in_netns_of(static_cast<pid_t>(pid), [&]() -> core::Status {
      beside = overlay::interface_exists(kContainerEnd);
      return core::ok();
    });
    const std::string end = beside ? kContainerEndBeside : kContainerEnd;
    // The container end is born inside the replica's namespace, so it never
    // meets the host's own eth0.
    auto made = nl::add_veth_pair(veth, end, static_cast<pid_t>(pid));
    if (!made) return made;
    auto inside = nl::in_netns_of(static_cast<pid_t>(pid), [&]() -> core::Status {
      if (auto r = nl::replace_address(end, service_address, 24); !r) return r;
      if (auto r = nl::set_link_up(end); !r) return r;
      if (auto r = nl::set_link_up("lo"); !r) return r;
      const auto range = overlay::AddressPool::network();
      if (auto r = beside ? nl::replace_route(range.network(), static_cast<std::uint8_t>(range.prefix_length()), end)
                          : nl::replace_route(address_v4::any(), 0, end);
          !r)
        return r;
      if (global)
        if (auto r = nl::replace_address(end, *global, 32); !r) return r;
      return core::ok();
    });
    if (!inside) return inside;
    if (auto r = nl::set_link_up(veth); !r) return r;
    // Proxy ARP on the host end: the replica's /24 is on-link for it, so
    // the host end answers for every other replica (and host address) and
    // routes the traffic on.
    {
      std::ofstream arp("/proc/sys/net/ipv4/conf/" + veth + "/proxy_arp");
      arp << "1\n";
      arp.flush();
      if (!arp) return core::Error::make("Failed to enable proxy ARP on " + veth);
    }
    if (auto r = nl::replace_route(service_address, 32, veth); !r) return r;
    if (global)
      if (auto r = nl::replace_route(*global, 32, veth); !r) return r;
    return core::ok();
  });
  // The host end is not recorded: it goes with the replica's namespace when
  // its (recorded) container is removed, and its name, made from a pid, may
  // belong to someone else's replica by the time a record is read again.
  if (!attached) {
    co_await undo();
    co_return agent_error::network(attached.error().flat());
  }

  std::lock_guard lock(impl_->mu);
  impl_->attachments[address->to_uint()] = Impl::Attachment{service, pid, veth, *address, global};
  co_return *address;
}

core::Task<void> OverlayManager::detach_service_container(std::string service, address_v4 address) {
  if (!impl_) co_return;
  std::optional<Impl::Attachment> found;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->attachments.find(address.to_uint());
    if (it == impl_->attachments.end() || it->second.service != service) co_return;
    found = std::move(it->second);
    impl_->attachments.erase(it);
  }
  // The host end goes with the replica's namespace; delete it in case the
  // namespace outlives the container (held open elsewhere).
  if (overlay::interface_exists(found->veth)) {
    const std::string veth = found->veth;
    auto deleted = co_await core::run_blocking([&veth] { return overlay::netlink::delete_link(veth); });
    if (!deleted && overlay::interface_exists(found->veth))
      KORVAN_WARN(kTarget, "Failed to delete replica interface",
                  {{"interface", found->veth}, {"error", deleted.error().flat()}});
  }
  impl_->withdraw(found->veth);
  impl_->release(found->address);
  if (found->global) impl_->release(*found->global);
}

std::optional<address_v4> OverlayManager::global_address() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  if (!impl_->global) return std::nullopt;
  return impl_->global->address;
}

std::optional<std::string> OverlayManager::global_interface() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  if (!impl_->global) return std::nullopt;
  return impl_->global->wg->interface();
}

std::optional<std::string> OverlayManager::service_interface(const std::string& service) const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  auto it = impl_->services.find(service);
  if (it == impl_->services.end()) return std::nullopt;
  return it->second.wg->interface();
}

core::Task<void> OverlayManager::cleanup() {
  if (!impl_) co_return;
  std::vector<std::pair<std::string, address_v4>> attached;
  std::map<std::string, Impl::Interface> services;
  std::optional<Impl::Interface> global;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [_, att] : impl_->attachments) attached.emplace_back(att.service, att.address);
    services = std::move(impl_->services);
    impl_->services.clear();
    global = std::move(impl_->global);
    impl_->global.reset();
  }
  for (auto& [service, address] : attached) co_await detach_service_container(service, address);
  for (auto& [service, iface] : services) {
    co_await iface.wg->remove();
    impl_->release(iface.address);
    impl_->withdraw(iface.wg->interface());
    impl_->forget_name(iface.wg->interface());
  }
  if (global) {
    co_await global->wg->remove();
    impl_->release(global->address);
    impl_->withdraw(global->wg->interface());
    impl_->forget_name(global->wg->interface());
  }
  impl_->remove_filter();
}

core::Task<core::Result<OverlayManager::ClearedNetwork>> OverlayManager::clear_deployment_network(
    std::string deployment, std::filesystem::path state_dir, std::vector<std::string> interfaces,
    std::filesystem::path run_dir, std::filesystem::path wireguard_config_dir) {
  const auto holder = overlay::AddressHolder::of(deployment, state_dir);
  overlay::AddressPool pool(run_dir_or_default(run_dir));
  auto held = pool.held_by(holder);
  if (!held) co_return std::move(held).error().with_context("Failed to read the overlay address table");

  const std::set<std::string> names(interfaces.begin(), interfaces.end());
  ClearedNetwork out;
  std::optional<core::Error> failure;
  for (const auto& name : names) {
    if (!wireguard_config_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove(wireguard_config_dir / (name + ".conf"), ec);
    }
    if (!overlay::interface_exists(name)) continue;
    // Deleting the interface also ends a wireguard-go child serving it.
    std::vector<std::string> del = {"ip", "link", "delete", name};
    auto ran = co_await overlay::run_network_command(std::move(del));
    if (ran || !overlay::interface_exists(name)) {
      KORVAN_INFO(kTarget, "Removed overlay interface", {{"deployment", deployment}, {"interface", name}});
      out.interfaces.push_back(name);
      continue;
    }
    KORVAN_WARN(kTarget, "Failed to remove overlay interface", {{"interface", name}, {"error", ran.error().flat()}});
    if (!failure) failure = std::move(ran).error().with_context("Failed to remove interface " + name);
  }
  if (failure) co_return std::move(*failure);
  // The deployment's set in the packet filter, with whatever it admitted.
  // Its name is the deployment's own in korvan's own table: no one else
  // makes it.
  overlay::PacketFilter filter(run_dir_or_default(run_dir));
  const auto set = overlay::filter_set_name(deployment, state_dir);
  auto sets = filter.sets();
  const bool present = sets && std::find(sets->begin(), sets->end(), set) != sets->end();
  if (auto removed = filter.remove_set(set); !removed) co_return std::move(removed).error();
  if (present) out.filter_set = set;
  if (overlay::any_in_use(*held)) {
    KORVAN_WARN(kTarget, "Overlay addresses still in use; their holdings stay", {{"deployment", deployment}});
    co_return out;
  }
  if (auto released = pool.release_all(holder); !released)
    co_return std::move(released).error().with_context("Failed to give back overlay addresses");
  for (const auto& a : *held) out.addresses.push_back(a.to_string());
  co_return out;
}

std::vector<std::string> OverlayManager::interfaces_by_name(const std::string& deployment,
                                                            const std::filesystem::path& state_dir,
                                                            const std::vector<std::string>& services,
                                                            const std::filesystem::path& run_dir) {
  std::set<std::string> names{global_interface_name(deployment)};
  for (const auto& service : services) names.insert(service_interface_name(deployment, service));
  auto held = overlay::AddressPool(run_dir_or_default(run_dir)).held_by(overlay::AddressHolder::of(deployment, state_dir));
  if (held)
    for (const auto& entry : overlay::interface_addresses())
      if (entry.interface.rfind("kv-", 0) == 0 && std::find(held->begin(), held->end(), entry.address) != held->end())
        names.insert(entry.interface);
  return {names.begin(), names.end()};
}

core::Status OverlayManager::serve(std::vector<overlay::ServedPort> ports) {
  if (!impl_) return core::ok();
  {
    std::lock_guard lock(impl_->mu);
    impl_->served_ports = std::move(ports);
  }
  return impl_->update_served();
}

core::Result<std::vector<std::string>> OverlayManager::restore_filter() {
  if (!impl_) return std::vector<std::string>{};
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->filter_made) return std::vector<std::string>{};
  }
  const auto before = impl_->admissions();
  auto restored = impl_->filter.restore(impl_->filter_set, impl_->options.deployment_name, before);
  if (!restored) return std::move(restored).error();
  // A replica detached meanwhile may have been withdrawn before the restore
  // put its name back: such a name goes again.
  if (!restored->empty()) {
    const auto now = impl_->admissions();
    for (const auto& a : before)
      if (std::find(now.begin(), now.end(), a) == now.end()) impl_->withdraw(a.interface);
    impl_->warn_restored(*restored);
  }
  return restored;
}

void OverlayManager::keep_running() {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  for (auto& [_, iface] : impl_->services) iface.wg->detach();
  if (impl_->global) impl_->global->wg->detach();
}

}  // namespace korvan::agent
