#include "testing/src/udp_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace korvan::testing {

namespace {

std::optional<sockaddr_in> endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return sa;
}

std::optional<Datagram> receive_one(int fd, int flags) {
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, flags, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return Datagram{text, std::string(buf, static_cast<std::size_t>(n))};
}

}  // namespace

bool send_udp_from(const std::string& source, const std::string& to, std::uint16_t port, const std::string& payload) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_IP, IP_TRANSPARENT, &on, sizeof on) != 0) return false;
  auto local = endpoint(source, 0), remote = endpoint(to, port);
  if (!local || !remote) return false;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*local), sizeof *local) != 0) return false;
  return ::sendto(fd.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&*remote),
                  sizeof *remote) == static_cast<ssize_t>(payload.size());
}

std::unique_ptr<UdpReceiver> UdpReceiver::bind(const std::string& address, std::uint16_t port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto sa = endpoint(address, port);
  if (!fd.valid() || !sa) return nullptr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&*sa), sizeof *sa) != 0) return nullptr;
  socklen_t len = sizeof *sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&*sa), &len) != 0) return nullptr;
  return std::unique_ptr<UdpReceiver>(new UdpReceiver(std::move(fd), ntohs(sa->sin_port)));
}

std::optional<std::vector<Datagram>> UdpReceiver::receive_until(const std::string& payload,
                                                                std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::vector<Datagram> got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    auto one = receive_one(fd_.get(), MSG_DONTWAIT);
    if (!one) continue;
    got.push_back(std::move(*one));
    if (got.back().payload == payload) return got;
  }
}

std::vector<Datagram> UdpReceiver::drain() {
  std::vector<Datagram> got;
  while (auto one = receive_one(fd_.get(), MSG_DONTWAIT)) got.push_back(std::move(*one));
  return got;
}

}  // namespace korvan::testing
