#pragma once
// The packet filter that keeps the overlay off the host's network.
//
// IPv4 forwarding is on for the overlay, so without a filter a neighbour
// that routes 10.200.0.0/16 through this host reaches every replica, the
// internal listeners on the global overlay address and the deployments' DNS
// servers. Packets addressed to the overlay range are therefore accepted
// only from loopback, from interfaces korvan admitted (its WireGuard
// interfaces and the replicas' host-side veth ends), and as part of a
// connection already accepted; everything else addressed there is dropped,
// to local listeners (input) and on its way through (forward). Every other
// destination, the public proxy endpoints on the host's own addresses
// included, is left alone.
//
// Deployments are kept apart: what comes in on one deployment's interfaces
// is accepted for the overlay only when it leaves through another of that
// deployment's interfaces (one of its replicas, a WireGuard interface to
// its peers) or is addressed to one of its own addresses on the host (its
// WireGuard interfaces', where its DNS server, internal endpoints and API
// listen). Another deployment's replicas and listeners are out of reach.
//
// A replica may send only as itself: every packet arriving on a replica's
// host end must be IPv4 and carry one of that replica's own addresses as
// its source, or it is dropped before anything else looks at it (CAP_NET_RAW inside a
// container makes any source easy to write). WireGuard interfaces are not
// checked here: their peers' allowed-ips already bound what they carry.
//
// All of it lives in one nftables table of korvan's own, "inet korvan"; no
// other table is read or changed:
//
//   table inet korvan {
//     set d_{hash} { type ifname; }                one per deployment: what it admits
//     set r_{hash} { type ifname; }                  its replicas' host ends among them
//     set s_{hash} { type ifname . ipv4_addr; }      each host end with its replica's addresses
//     set a_{hash} { type ipv4_addr; }               its addresses on the host (element
//                                                    comment: the interface that holds it)
//     chain prerouting { hook prerouting priority raw;
//                   iifname . ip saddr @s_{hash} accept ...;   every deployment's, then
//                   iifname @r_{hash} drop ... }
//     chain guard { iifname "lo" accept; ct state established,related accept;
//                   iifname @d_{hash} oifname @d_{hash} accept;
//                   iifname @d_{hash} ip daddr @a_{hash} accept ...; drop }
//     chain input   { hook input;   ip daddr 10.200.0.0/16 jump guard }
//     chain forward { hook forward; ip daddr 10.200.0.0/16 jump guard }
//   }
//
// The source accepts of all deployments come before any drop: a name left
// behind in one deployment's sets (a veth named after a pid that came round
// again) then never cuts off another deployment's replica of that name.
//
// Each deployment owns its four sets and nothing else, so two deployments
// that admit the same name never take each other's element away. Adding or
// removing a deployment's sets rewrites the chains in one transaction, and
// admitting or withdrawing an interface changes all four sets in one, under
// "filter.lock" in the host's run-time directory, so deployments coming and
// going side by side (in this process or others) never lose each other's
// rule and no packet meets half an admission. The table goes with the last
// deployment.
//
// Beside the host's own firewall. A drop in any base chain of a hook is
// final, whatever another table accepts: where the iptables filter table
// drops (a policy DROP, or a rule of INPUT or FORWARD, or of a chain they
// jump to, ending in DROP or REJECT), korvan keeps chains of its own there,
// KORVAN-FORWARD and KORVAN-INPUT, jumped to from the top of the dropping
// chain; where legacy tables are present beside the nft ones, in both
// back-ends. KORVAN-INPUT accepts only what each deployment serves its own
// interfaces. Another nftables table that drops korvan's interfaces is never
// changed: `foreign_drops` names it, with the rule that would let them
// through, for a warning. All of that is overlay/src/host_firewall.hpp; the
// chains mirror the names of every set of the nftables table, and go, with
// their jumps, with the last set.
//
// A firewall reload (`nft flush ruleset`, an `iptables-restore`) takes all of
// it away; `restore` puts back what is missing of one deployment's part,
// its replicas' sources and its addresses included.
//
// Every call talks to the kernel of the caller's network namespace and
// blocks briefly (a netlink transaction, an `iptables` child, maybe the
// lock). Thread-safe.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/file_lock.hpp"
#include "overlay/src/host_firewall.hpp"

namespace korvan::overlay {

inline constexpr const char* kFilterTable = "korvan";
// korvan's chains in the iptables filter table.
inline constexpr const char* kIptablesForwardChain = "KORVAN-FORWARD";
inline constexpr const char* kIptablesInputChain = "KORVAN-INPUT";

// What a deployment lets in through one interface.
struct Admission {
  std::string interface;
  // A replica's host end: the replica's own addresses (dotted IPv4), the
  // only sources accepted from it. Empty: a WireGuard interface, whose
  // peers' allowed-ips bound the source.
  std::vector<std::string> sources;
  // The interface's own address on the host (dotted IPv4; a WireGuard
  // interface's), which the deployment's replicas may reach; empty: none.
  std::string local;

  bool operator==(const Admission&) const = default;
};

// The name of the set of `deployment` under `state_dir` (the same pair that
// names its address holdings): "d_" and 16 hex digits.
std::string filter_set_name(const std::string& deployment, const std::filesystem::path& state_dir);

// Whether `name` is a set name `filter_set_name` could have made.
bool is_filter_set_name(const std::string& name);

class PacketFilter {
 public:
  // The filter whose lock lives in the host's run-time directory.
  PacketFilter();
  // The lock "{run_dir}/filter.lock" (tests).
  explicit PacketFilter(std::filesystem::path run_dir);

  // Makes the table when missing and the set `set` (empty) when missing,
  // with its replica, source and address sets, and puts them in the chains.
  // Idempotent. `deployment` names the set in a
  // comment for whoever lists the table.
  core::Status add_set(const std::string& set, const std::string& deployment);
  // Takes `set` out of the chains and deletes it, and its replica, source and
  // address sets, with their elements; the table goes when no set is left. A set (or table) already gone is no
  // error.
  core::Status remove_set(const std::string& set);

  // Admits packets arriving on `interface` (which need not exist yet), from
  // any source: a WireGuard interface without an address of its own.
  // Fails when `set` does not exist or the name is no interface name (at
  // most 15 bytes of letters, digits, "-", "_" and ".").
  core::Status admit(const std::string& set, const std::string& interface);
  // The same with the sources a replica's host end may send from and the
  // interface's own address, all in one transaction. Fails as above, and
  // when an address is no dotted IPv4 address.
  core::Status admit(const std::string& set, const Admission& admission);
  // Takes `interface` out of `set`, with its sources and its address; one
  // not there, or a set already gone, is no error.
  core::Status withdraw(const std::string& set, const std::string& interface);

  // The deployments' sets in the table, sorted; empty without the table.
  core::Result<std::vector<std::string>> sets();
  // The names in `set`, sorted; empty when the set does not exist.
  core::Result<std::vector<std::string>> admitted(const std::string& set);
  // What `set` admits, by interface, with each one's sources (sorted) and
  // address; empty when the set does not exist.
  core::Result<std::vector<Admission>> admissions(const std::string& set);

  // Called with the name of an iptables chain before this filter makes it
  // (to write it to a record first); an error stops the change.
  void before_new_chain(std::function<core::Status(const std::string& chain)> hook);
  // korvan's chains in the iptables filter table now. Empty without
  // `iptables`.
  core::Result<std::vector<std::string>> iptables_chains();
  // Base chains of other nftables tables that drop the overlay's traffic on
  // the input or forward hook (by policy, or by a rule korvan's interfaces
  // would meet before any accept of theirs), by table and chain. The
  // iptables filter table of an iptables-nft host is left out: korvan keeps
  // its chains there.
  core::Result<std::vector<ForeignDrop>> foreign_drops();

  // What `set`'s deployment serves its interfaces (its DNS server, proxy
  // listeners and API on its global address; WireGuard's listen ports),
  // opened to them where the iptables filter table drops incoming packets.
  // Replaces what was said before; goes with the set.
  core::Status serve(const std::string& set, const Served& served);

  // Turns IPv4 forwarding on. When it was off, the iptables FORWARD policy
  // is set to DROP first (korvan's chain accepting its interfaces), and both
  // are put back once the last set is removed. Says whether it was off.
  core::Result<bool> enable_forwarding();

  // Puts back what is missing of `set`: the table with its chains, the set
  // and its replica, source and address sets, their rules, what
  // `admissions` let in, the iptables chains and jumps. Says what was
  // missing ("table inet korvan", "set d_…", "2 interfaces", "1 source
  // address of set s_…", "iptables chain KORVAN-FORWARD", …); empty when
  // all was there.
  core::Result<std::vector<std::string>> restore(const std::string& set, const std::string& deployment,
                                                 const std::vector<Admission>& admissions);

 private:
  // The lock that orders changes of the table's chains between processes.
  core::Result<core::FileLock> take_lock() const;

  std::filesystem::path run_dir_;
  HostFirewall host_;
  std::function<core::Status(const std::string&)> before_chain_;
};

}  // namespace korvan::overlay
