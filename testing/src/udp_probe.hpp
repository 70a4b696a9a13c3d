#pragma once
// UDP probes for tests of what a packet filter lets through (root only).
//
// `send_udp_from` sends one datagram with any IPv4 source address, the
// calling thread's namespace's own or not (IP_TRANSPARENT), as code with
// CAP_NET_RAW inside a container can. `UdpReceiver` is a socket bound in the
// calling thread's namespace; it stays there when the thread leaves.
//
// Whether a probe was dropped is told without waiting for a silence: the
// probe goes first, then a marker by a path known to be open; once the
// marker is in, a probe that got through is in the socket's queue too (it was
// sent first, through no longer path), so draining it says.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/process.hpp"

namespace korvan::testing {

struct Datagram {
  std::string source;  // dotted IPv4
  std::string payload;
};

// Sends `payload` from `source` (port 0: any) to `to:port`; false when it
// could not be sent.
bool send_udp_from(const std::string& source, const std::string& to, std::uint16_t port, const std::string& payload);

class UdpReceiver {
 public:
  // Bound to `address` ("0.0.0.0": every address) and `port` (0: one the
  // kernel picks); nothing when the socket cannot be made.
  static std::unique_ptr<UdpReceiver> bind(const std::string& address, std::uint16_t port = 0);
  std::uint16_t port() const { return port_; }

  // What came in, up to and including the first datagram whose payload is
  // `payload`; nothing when it did not come within `deadline`.
  std::optional<std::vector<Datagram>> receive_until(const std::string& payload,
                                                     std::chrono::milliseconds deadline = std::chrono::seconds(20));
  // What is queued now, without waiting.
  std::vector<Datagram> drain();

 private:
  UdpReceiver(core::UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  core::UniqueFd fd_;
  std::uint16_t port_;
};

}  // namespace korvan::testing
