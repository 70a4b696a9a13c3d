#pragma once
// Overlay addresses, allocated per host.
//
// Every deployment on this host draws from one sequence, 10.200.0.1,
// 10.200.0.2, ..., 10.200.0.255, 10.200.1.0, ... (each of the 65,535 host
// numbers of 10.200.0.0/16 but the network address itself), and gets the
// first one no one holds. Addresses, routes and interfaces are the whole
// host's, so the table is too, whatever --state-dir a deployment uses: one
// file in the host's run-time directory (core/src/host_run_dir.hpp), which
// the host clears at boot together with the interfaces and routes it
// describes.
//
// A holding belongs to a deployment (its name and state directory), not to
// a process: a detached deployment's replicas keep their addresses and routes
// after the deploying process has ended, and so do its holdings. They go back
// when that deployment gives them back (its teardown, `down`), or when a
// caller that has checked the deployment has nothing left on the host
// reclaims them (`reclaim`).
//
// Thread-safe: calls of one pool, and of pools in other processes, serialise
// on an exclusive lock of "addresses.lock" (0600) beside the table. Calls
// block briefly on file I/O; `reclaim`'s check runs under that lock. A wait
// for the lock is bounded (core/src/file_lock.hpp) and logged while it lasts.
// The directory, table and lock are refused when another user owns or can
// write them (core/src/trusted_path.hpp).

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::overlay {

// Who holds an address: a deployment, named with its state directory (two
// runs with different state directories are different holders).
struct AddressHolder {
  std::string deployment;
  std::filesystem::path state_dir;  // absolute and normal (see `of`)

  // The holder with `state_dir` made absolute and normal, so every command
  // names one deployment the same way.
  static AddressHolder of(std::string deployment, const std::filesystem::path& state_dir);
  bool operator==(const AddressHolder&) const = default;
};

struct AddressHolding {
  boost::asio::ip::address_v4 address;
  AddressHolder holder;
};

class AddressPool {
 public:
  // The table in the host's run-time directory.
  AddressPool();
  // The table "{dir}/addresses" (tests).
  explicit AddressPool(std::filesystem::path dir);

  // The first free address of the sequence, now held by `holder`. Fails when
  // all are held or the table cannot be written.
  core::Result<boost::asio::ip::address_v4> allocate(const AddressHolder& holder);
  // Gives `address` back when `holder` holds it (true); an address not held,
  // or held by someone else, is left as it is and is no error (false).
  core::Result<bool> release(boost::asio::ip::address_v4 address, const AddressHolder& holder);
  // Gives back every address `holder` holds.
  core::Status release_all(const AddressHolder& holder);
  // What `holder` holds, in sequence order.
  core::Result<std::vector<boost::asio::ip::address_v4>> held_by(const AddressHolder& holder);
  // Every holding, in sequence order.
  core::Result<std::vector<AddressHolding>> holdings();
  // Frees the holdings of every holder for which `nothing_left` (called under
  // the table's lock with the holder and what it holds) says the deployment
  // has nothing left on the host. Returns how many addresses were freed.
  core::Result<std::size_t> reclaim(
      const std::function<bool(const AddressHolder&, const std::vector<boost::asio::ip::address_v4>&)>& nothing_left);

  // The address of sequence number n (1-based): 10.200.(n div 256).(n mod 256).
  static boost::asio::ip::address_v4 address_of(std::uint32_t n);
  // The network every address of the sequence lies in: 10.200.0.0/16.
  static boost::asio::ip::network_v4 network();
  static constexpr std::uint32_t kSize = 65535;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
};

}  // namespace korvan::overlay
