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
// All of it lives in one nftables table of korvan's own, "inet korvan"; no
// other table is read or changed:
//
//   table inet korvan {
//     set d_{hash} { type ifname; }      one per deployment: what it admits
//     chain guard { iifname "lo" accept; ct state established,related accept;
//                   iifname @d_{hash} accept ...; drop }
//     chain input   { hook input;   ip daddr 10.200.0.0/16 jump guard }
//     chain forward { hook forward; ip daddr 10.200.0.0/16 jump guard }
//   }
//
// Each deployment owns its set and nothing else, so two deployments that
// admit the same name (a veth named after a pid that was reused) never take
// each other's element away. Adding or removing a deployment's set rewrites
// the guard chain in one transaction, under "filter.lock" in the host's
// run-time directory, so deployments coming and going side by side (in this
// process or others) never lose each other's rule. The table goes with the
// last set.
//
// Every call talks to the kernel of the caller's network namespace and
// blocks briefly (a netlink transaction, maybe the lock). Thread-safe.

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/file_lock.hpp"

namespace korvan::overlay {

inline constexpr const char* kFilterTable = "korvan";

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

  // Makes the table when missing and the set `set` (empty) when missing, and
  // puts it in the guard chain. Idempotent. `deployment` names the set in a
  // comment for whoever lists the table.
  core::Status add_set(const std::string& set, const std::string& deployment);
  // Takes `set` out of the guard chain and deletes it with its elements; the
  // table goes when no set is left. A set (or table) already gone is no
  // error.
  core::Status remove_set(const std::string& set);

  // Admits packets arriving on `interface` (which need not exist yet).
  // Fails when `set` does not exist or the name is no interface name (at
  // most 15 bytes of letters, digits, "-", "_" and ".").
  core::Status admit(const std::string& set, const std::string& interface);
  // Takes `interface` out of `set`; one not there, or a set already gone,
  // is no error.
  core::Status withdraw(const std::string& set, const std::string& interface);

  // The deployments' sets in the table, sorted; empty without the table.
  core::Result<std::vector<std::string>> sets();
  // The names in `set`, sorted; empty when the set does not exist.
  core::Result<std::vector<std::string>> admitted(const std::string& set);

 private:
  // The lock that orders changes of the table's chains between processes.
  core::Result<core::FileLock> take_lock() const;

  std::filesystem::path run_dir_;
};

}  // namespace korvan::overlay
