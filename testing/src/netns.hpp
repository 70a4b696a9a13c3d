#pragma once
// Private network namespaces for tests that change the network (root only).
//
// `PrivateNetns` moves the calling thread into a fresh network namespace with
// its loopback up, and moves it back on destruction. Threads and child
// processes started from the thread afterwards (an AsyncRuntime's workers,
// `ip`, `wg`, wireguard-go) live in the new namespace, so nothing the test does
// reaches the host's interfaces or routes. On destruction, processes still in
// the namespace (a wireguard-go whose deploy died before its teardown) are
// killed, so the namespace and its interfaces go with the test.
//
// `run_in_netns_of(pid, fn)` runs `fn` on a fresh thread that has joined the
// network namespace of process `pid` (a stand-in replica), and returns what
// it returns. Sockets made inside stay in that namespace.

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/src/process.hpp"

namespace korvan::testing {

class PrivateNetns {
 public:
  PrivateNetns();
  ~PrivateNetns();
  PrivateNetns(const PrivateNetns&) = delete;
  PrivateNetns& operator=(const PrivateNetns&) = delete;
  // False when the namespace could not be made (not root); the test then
  // runs nothing that changes the network.
  bool ok() const { return ok_; }

 private:
  core::UniqueFd original_;
  bool ok_ = false;
};

// A process sitting in a network namespace of its own (`unshare -n sleep`),
// standing in for a replica's container; ready once the namespace exists.
// Killed and reaped on destruction.
class NetnsProcess {
 public:
  static core::Result<NetnsProcess> start();
  pid_t pid() const { return child_.pid(); }

 private:
  explicit NetnsProcess(core::ChildProcess child) : child_(std::move(child)) {}
  core::ChildProcess child_;
};

// Makes the calling thread join the network namespace of `pid`.
bool join_netns_of(pid_t pid, std::string& error);

template <class F>
auto run_in_netns_of(pid_t pid, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  std::optional<R> out;
  std::string error;
  std::thread t([&] {
    if (!join_netns_of(pid, error)) return;
    out.emplace(fn());
  });
  t.join();
  if (!out) throw std::runtime_error("Failed to join network namespace: " + error);
  return std::move(*out);
}

}  // namespace korvan::testing

namespace korvan::testing {

// What one DNS query over UDP got back.
struct DnsAnswer {
  int rcode = 0;                       // 0 NOERROR, 3 NXDOMAIN, 5 REFUSED, ...
  std::vector<std::string> addresses;  // the A records, sorted
};

// Asks `server` (an IPv4 address and port) for the A records of `name`
// (absolute, e.g. "web.service.local.shop.local.") with recursion desired;
// nothing when no answer comes within two seconds.
std::optional<DnsAnswer> dns_query_a(const std::string& server, std::uint16_t port, const std::string& name);
// The same over TCP (two-byte length prefix), from the address `from` when
// one is given; nothing when no answer comes within ten seconds or the
// connection is refused or reset.
std::optional<DnsAnswer> dns_query_a_tcp(const std::string& server, std::uint16_t port, const std::string& name,
                                         const std::string& from = "");

}  // namespace korvan::testing
