#pragma once
// The host's own firewall, beside korvan's nftables table.
//
// A drop in any base chain of a hook is final, whatever another table
// accepts. So korvan looks at what else filters the input and forward hooks:
//
// - The iptables filter table, through the `iptables` program (and, where
//   `iptables -S` warns that legacy tables are present beside the nft ones,
//   through `iptables-legacy` too: packets meet both). Its INPUT or FORWARD
//   chain drops when its policy is DROP or a rule in it, or in a chain it
//   jumps to, ends in DROP or REJECT (RHEL's iptables-services rules end in
//   a catch-all REJECT under an ACCEPT policy). Where one drops, korvan keeps
//   a chain of its own in that back-end's table, jumped to from the top:
//
//     KORVAN-FORWARD   -i {name} -j ACCEPT, -o {name} -j ACCEPT   (every admitted name)
//     KORVAN-INPUT     -i {name} -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
//                      -i {name} -d {global} -p {tcp|udp} -m {tcp|udp} --dport {port} -j ACCEPT
//                                 (what the name's deployment serves it)
//                      -p udp -m udp --dport {port} -j ACCEPT     (WireGuard's listen ports)
//
//   KORVAN-INPUT opens only what korvan serves its interfaces (the
//   deployment's DNS server, its proxy listeners and API on its global
//   overlay address) and answers to what the host asked of them; every
//   other host port is left to the host's own rules, so what they close
//   stays closed to replicas.
//
// - Other nftables tables (firewalld's `table inet firewalld`, an
//   administrator's own): never changed. A base chain on the input or
//   forward hook that a packet of korvan's interfaces would leave by a drop
//   (its policy, or a rule whose verdict is drop or reject, followed through
//   jumps and gotos) is reported with the rule that would let the
//   interfaces through; one that accepts them before any drop is not.
//
// - IPv4 forwarding. Where korvan turns it on itself (it was off), it sets
//   the FORWARD policy of the iptables filter table to DROP, as other
//   container engines do, so that the host routes nothing but what someone's
//   rules accept; korvan's chain accepts its interfaces. The change is noted
//   in "{run_dir}/forwarding" before it is made, and put back (forwarding off
//   first, then the old policy) when the last deployment leaves the filter.
//   A host that had forwarding on keeps its policy.
//
// What each deployment serves is kept in "{run_dir}/filter-served/{set}", so
// any korvan process that rewrites the chains (another deployment's `down`)
// writes every deployment's rules.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::overlay {

// A base chain of another nftables table, on the input or forward hook,
// that drops what korvan's interfaces send.
struct ForeignDrop {
  std::string table;   // "{family} {name}", e.g. "inet filter"
  std::string chain;
  std::string hook;    // "input" or "forward"
  std::string policy;  // the chain's policy: "drop", or "accept" when a rule drops
  // What drops: "policy drop", or the rule ("reject", "drop") with its chain
  // and handle, e.g. "reject in chain filter_INPUT (handle 11)".
  std::string verdict;
  // The command that would let korvan's interfaces through that chain.
  std::string rule;
  // For firewalld's own table: the firewalld way, which a reload keeps.
  std::string firewalld;
};

// What one deployment serves its interfaces on the host.
struct ServedPort {
  enum class Protocol { Tcp, Udp };
  Protocol protocol = Protocol::Tcp;
  std::uint16_t port = 0;
  // WireGuard's listen port: peers reach it over the host's own network.
  bool from_anywhere = false;
  friend bool operator==(const ServedPort&, const ServedPort&) = default;
};
struct Served {
  std::string address;  // the deployment's global overlay address; empty: none yet
  std::vector<ServedPort> ports;
};

// Whether `chain` of an `iptables -S` listing drops: its policy is DROP, or
// one of its rules (or of a chain it jumps or goes to, korvan's excepted)
// ends in DROP or REJECT.
bool iptables_chain_drops(const std::string& listing, const std::string& chain);

// The base chains of an `nft -j list ruleset` document that drop what
// korvan's interfaces send, in document order. Skips korvan's own table
// and, when `skip_iptables_filter`, the INPUT and FORWARD chains of
// "ip filter" (iptables-nft's table, where korvan keeps its own chains).
core::Result<std::vector<ForeignDrop>> foreign_drops_in(const std::string& ruleset_json, bool skip_iptables_filter);

// korvan's chains in the host's iptables filter tables.
class HostFirewall {
 public:
  using Sets = std::map<std::string, std::vector<std::string>>;  // set → admitted names
  using ChainHook = std::function<core::Status(const std::string& chain)>;

  // Runs nftables commands in this process; fills `json` (when given) with
  // the JSON listing. Says whether nftables took them.
  using NftRun = std::function<bool(const std::string& commands, std::string* json)>;

  HostFirewall(std::filesystem::path run_dir, NftRun nft);

  // The chains made to match `sets`: made where the base chain drops,
  // rewritten where their rules differ, jumped to from the top, removed
  // with their jumps once `sets` is empty. `before` hears of a chain before
  // it is made.
  // Says what it made. An iptables that fails is said once at WARN and is
  // no error.
  core::Result<std::vector<std::string>> sync(const Sets& sets, const ChainHook& before);

  // korvan's chains now, "KORVAN-FORWARD", or "KORVAN-FORWARD (iptables-legacy)"
  // for the second back-end. Empty without `iptables`.
  core::Result<std::vector<std::string>> chains();

  // Whether `iptables` is the nf_tables back-end.
  bool iptables_is_nft();

  // What `set` serves its interfaces; written for every later sync.
  core::Status serve(const std::string& set, const Served& served);
  void forget_served(const std::string& set);

  // Turns IPv4 forwarding on; when it was off, first the FORWARD policy
  // DROP (noted), then korvan's chains for `sets`. Says whether it changed
  // anything.
  core::Result<bool> enable_forwarding(const Sets& sets, const ChainHook& before);
  // Where korvan turned forwarding on: forwarding off, then the FORWARD
  // policy it found; for when the last deployment is gone.
  void put_back_forwarding();
  // Where korvan turned forwarding on and a firewall reload took the
  // FORWARD policy DROP away, sets it again. Says what it put back.
  std::vector<std::string> restore_forward_policy();

 private:
  std::map<std::string, Served> served_of(const Sets& sets) const;

  std::filesystem::path run_dir_;
  NftRun nft_;
};

}  // namespace korvan::overlay
