#include "testing/src/fake_resolver.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace korvan::testing {

core::Result<std::unique_ptr<FakeResolver>> FakeResolver::start(const std::string& ip, std::uint16_t port) {
  std::unique_ptr<FakeResolver> r(new FakeResolver());
  r->fd_ = core::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  r->wake_ = core::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!r->fd_.valid() || !r->wake_.valid()) return core::Error::from_errno(errno, "fake resolver socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return core::Error::make("not an address: " + ip);
  if (::bind(r->fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return core::Error::from_errno(errno, "fake resolver bind " + ip + ":" + std::to_string(port));
  socklen_t len = sizeof sa;
  ::getsockname(r->fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  r->port_ = ntohs(sa.sin_port);
  r->thread_ = std::thread([raw = r.get()] { raw->serve(); });
  return r;
}

FakeResolver::~FakeResolver() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

void FakeResolver::serve_failure() { forged_ = 0; }

void FakeResolver::serve_forged(const std::string& first, unsigned count) {
  in_addr a{};
  ::inet_pton(AF_INET, first.c_str(), &a);
  count_ = count;
  forged_ = ntohl(a.s_addr);
}

std::vector<FakeResolver::Question> FakeResolver::questions() const {
  std::lock_guard lock(mu_);
  return asked_;
}

void FakeResolver::serve() {
  std::vector<std::uint8_t> q(65536), out;
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n = ::recvfrom(fd_.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 12) continue;
    const std::size_t len = static_cast<std::size_t>(n);
    // The question: plain labels, type, class.
    Question asked;
    std::size_t at = 12;
    bool ok = true;
    while (true) {
      if (at >= len || (q[at] & 0xC0)) {
        ok = false;
        break;
      }
      const std::uint8_t l = q[at];
      if (at + 1 + l > len) {
        ok = false;
        break;
      }
      for (std::size_t i = 0; i < l; ++i) asked.name += static_cast<char>(std::tolower(q[at + 1 + i]));
      at += 1 + l;
      if (l == 0) break;
      asked.name += '.';
    }
    if (!ok || at + 4 > len) continue;
    if (asked.name.empty()) asked.name = ".";
    asked.type = static_cast<std::uint16_t>((q[at] << 8) | q[at + 1]);
    const std::size_t qend = at + 4;
    // An OPT record right after the question (the additional section of a
    // query that has nothing else).
    if (qend + 11 <= len && q[qend] == 0 && q[qend + 1] == 0 && q[qend + 2] == 41)
      asked.edns_size = static_cast<std::uint16_t>((q[qend + 3] << 8) | q[qend + 4]);
    {
      std::lock_guard lock(mu_);
      asked_.push_back(asked);
    }
    const std::uint32_t first = forged_;
    const unsigned count = (first != 0 && (asked.type == 1 || asked.type == 255)) ? count_.load() : 0;
    out.assign(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(qend));
    out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01));  // QR, RD
    out[3] = static_cast<std::uint8_t>(0x80 | (first == 0 ? 2 : 0));  // RA; SERVFAIL or NOERROR
    out[6] = static_cast<std::uint8_t>(count >> 8);
    out[7] = static_cast<std::uint8_t>(count);
    out[8] = out[9] = out[10] = out[11] = 0;
    for (unsigned i = 0; i < count; ++i) {
      const std::uint32_t a = first + i;
      const std::uint8_t rr[16] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,
                                   static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
      out.insert(out.end(), rr, rr + sizeof rr);
    }
    ::sendto(fd_.get(), out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), peer_len);
  }
}

}  // namespace korvan::testing
