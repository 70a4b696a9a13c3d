#pragma once
// Overlay addresses, allocated host-wide.
//
// Every deployment on this host draws from one sequence, 10.200.0.1,
// 10.200.0.2, ..., 10.200.0.255, 10.200.1.0, ... (each of the 65,535 host
// numbers of 10.200.0.0/16 but the network address itself), and gets the
// first one no one holds. Holdings are recorded in one file under the state
// directory, changed under an exclusive file lock, so processes that share
// the state directory never hand out the same address. A holding names the
// process that took it; holdings of processes that no longer run are free
// again, so a run that died without cleaning up does not leak its addresses
// for ever.
//
// Thread-safe: calls of one pool, and of pools in other processes, serialise
// on the file lock. Calls block briefly on file I/O.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::overlay {

class AddressPool {
 public:
  // Holdings live in "{state_dir}/overlay/addresses" (lock: "addresses.lock").
  explicit AddressPool(std::filesystem::path state_dir);

  // The first free address of the sequence, now held by `owner` (a
  // deployment name) for this process. Fails when all are held.
  core::Result<boost::asio::ip::address_v4> allocate(std::string_view owner);
  // Frees `address`; an address not held is no error.
  core::Status release(boost::asio::ip::address_v4 address);
  // What is held now, in sequence order (for tests and diagnostics).
  core::Result<std::vector<boost::asio::ip::address_v4>> held();

  // The address of sequence number n (1-based): 10.200.(n div 256).(n mod 256).
  static boost::asio::ip::address_v4 address_of(std::uint32_t n);
  static constexpr std::uint32_t kSize = 65535;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
};

}  // namespace korvan::overlay
