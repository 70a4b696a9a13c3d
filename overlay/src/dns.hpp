#pragma once
// The service DNS server's zone: address (A) records of a deployment's
// services and replicas, changed while the deployment runs.
//
// Names that do not end in "." are relative to the zone origin
// ("web.service.local" in the zone "shop.local." is
// "web.service.local.shop.local."); names compare without regard to ASCII
// case. A name holds one record per distinct address, TTL 300 s.
//
// Serving: `start` answers UDP and TCP (two-byte length prefix) on the
// listen address and on any extra addresses (the deployment's overlay
// address, so replicas reach it on port 53). Over TCP a request must arrive
// within 30 s and a connection silent for a few seconds is closed; so is one
// whose answer cannot be written within a few seconds (a peer that does not
// read). Both listeners share one budget of TCP connections, of which one
// asker (source address) may hold a quarter; a new connection beyond either
// limit takes the place of the one that has made no progress for longest,
// so clients that hold connections open cannot lock others out. Queries are answered
// from an immutable wire-format snapshot of the zone (dns_answer.hpp), which
// every change rebuilds and publishes; a query sees the zone as it was before
// or after a change, never half of one. UDP is served by one thread per
// socket, TCP on the executor given to `start`.
//
// Names outside the zone: names under "local." and single-label names are
// never passed on: they are answered here (NXDOMAIN), so that a replica's
// short forms mean the deployment's names whatever other resolvers say.
// With upstream resolvers set (`set_upstreams`, the host's own from its
// resolv.conf), a query of class IN for another name that asks for
// recursion is passed on to them, one after another (UDP, 2 s each; over TCP
// when the UDP answer comes truncated), and their answer goes back to the
// asker with its own id. Only replies from the resolver asked, with the
// random id sent and the question asked, count; zone transfers and other
// classes are never passed on; at most kMaxForwarded queries are out at once
// (the rest are REFUSED). Only askers on loopback or in the networks of
// `set_forward_clients` (the overlay, where the replicas are) get questions
// passed on; anyone else is REFUSED, so the server is no open resolver even
// where a stranger can reach it. Over UDP an upstream's answer is cut (TC
// set) above what the asker advertised (512 bytes without EDNS) and above
// 1,232 bytes whatever it advertised; the EDNS size passed upstream is
// lowered to 1,232 too. Without upstreams such queries are REFUSED.
//
// Guard: the zone sits behind an asynchronous read-write lock; the published
// snapshot behind a mutex held only to swap a pointer. add_record and
// remove_record are virtual so the agent's tests can inject failures.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/network_v4.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::overlay {

enum class DnsErrc { InvalidDomainName = 1, RecordNotFound, Client, Io, Server };
const std::error_category& dns_category();
std::error_code make_error_code(DnsErrc e);

// "Invalid domain name: ...", "Record not found: ...", "DNS client error: ...",
// "IO error: ...", "DNS server error: ...".
core::Error dns_error(DnsErrc kind, std::string_view text);

// The resolvers named by the "nameserver" lines of a resolv.conf file (port
// 53); lines that name no address are skipped.
std::vector<core::SocketAddr> resolvers_in(const std::filesystem::path& resolv_conf);
// The host's resolv.conf: the file KORVAN_HOST_RESOLV_CONF names, else
// /etc/resolv.conf.
std::filesystem::path host_resolv_conf();

class DnsServer {
 public:
  static constexpr std::uint32_t kTtlSecs = 300;
  static constexpr int kMaxForwarded = 256;

  // `zone` is the origin, absolute when it ends with "." (e.g. "shop.local.").
  static core::Result<std::shared_ptr<DnsServer>> create(core::SocketAddr listen_addr,
                                                        std::string zone);
  virtual ~DnsServer();

  // Binds UDP and TCP on the listen address and on each of `extra`, then
  // serves until `stop` or destruction. A bind failure on the listen address
  // is logged ("DNS server error: IO error: ...") and the other addresses are
  // still served; one on an extra address is returned, naming address and
  // port, and nothing is served. Starting twice is an error.
  core::Status start(core::Executor ex, std::vector<core::SocketAddr> extra = {});
  // Before `start`: where queries for names outside the zone go (none: they
  // are refused). Addresses this server itself listens on are left out.
  void set_upstreams(std::vector<core::SocketAddr> servers);
  // Before `start`: besides loopback, the askers whose questions may be
  // passed on to the upstreams (none: loopback only).
  void set_forward_clients(std::vector<boost::asio::ip::network_v4> clients);
  // Before `start`: when the listen address is taken, listen on a port of
  // the same address that the kernel picks, logged at INFO with the address
  // used, instead of the ERROR of a failed bind.
  void set_port_fallback(bool on) { port_fallback_ = on; }
  // Closes every socket and joins the UDP threads; idempotent.
  void stop();
  // The addresses actually bound (ports resolved when 0 was asked), UDP and
  // TCP alike; empty before `start`.
  std::vector<core::SocketAddr> bound_addrs() const;

  // Adds an A record for `name` and `ip`.
  virtual core::Task<core::Status> add_record(std::string name, boost::asio::ip::address_v4 ip);
  // Removes every record of `name`; a name without records is no error.
  virtual core::Task<core::Status> remove_record(std::string name);
  // Removes only the record of `name` for `ip` (one replica's address under
  // a name several replicas share); an absent record is no error.
  virtual core::Task<core::Status> remove_address(std::string name, boost::asio::ip::address_v4 ip);
  // The addresses of `name` (for answering queries and for tests).
  core::Task<std::vector<boost::asio::ip::address_v4>> lookup(std::string name);

  const std::string& zone() const { return zone_; }
  const core::SocketAddr& listen_addr() const { return listen_addr_; }

 protected:
  DnsServer(core::SocketAddr listen_addr, std::string zone);

 private:
  // The absolute, lower-cased form of `name`, or an InvalidDomainName error.
  core::Result<std::string> absolute(std::string_view name) const;
  // Rebuilds the served snapshot from `records` (called under its write lock).
  void publish(const std::map<std::string, std::set<boost::asio::ip::address_v4>>& records);

  struct Published;
  struct Server;
  std::shared_ptr<Published> published_;
  std::shared_ptr<Server> server_;

  core::SocketAddr listen_addr_;
  std::string zone_;  // absolute, lower case
  std::vector<core::SocketAddr> upstreams_;
  std::vector<boost::asio::ip::network_v4> forward_clients_;
  bool port_fallback_ = false;
  core::AsyncRwLock<std::map<std::string, std::set<boost::asio::ip::address_v4>>> records_;
  std::atomic<std::uint32_t> serial_{1};
};

using DnsServerSharedPtr = std::shared_ptr<DnsServer>;

}  // namespace korvan::overlay

template <>
struct std::is_error_code_enum<korvan::overlay::DnsErrc> : std::true_type {};
