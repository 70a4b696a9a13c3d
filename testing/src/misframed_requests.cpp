#include "testing/src/misframed_requests.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvan::testing {

std::vector<MisframedRequest> misframed_requests(std::string_view path, std::string_view host,
                                                 std::string_view hidden_path) {
  const std::string p(path), h(host);
  const std::string hidden = "GET " + std::string(hidden_path) + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n";
  auto post = [&](std::string headers, std::string body) {
    return "POST " + p + " HTTP/1.1\r\nHost: " + h + "\r\n" + headers + "\r\n" + body;
  };
  // Over any head limit of the servers (64 KiB), well under what they read
  // and drop before closing.
  const std::string big(100 * 1024, 'a');
  return {
      // The last coding is not chunked: the body's end cannot be told, so the
      // rest must not be read as a request.
      {"final coding gzip", post("Transfer-Encoding: gzip\r\n", hidden), 400},
      {"chunked then identity", post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n" + hidden), 400},
      {"quoted chunked", post("Transfer-Encoding: \"chunked\"\r\n", "0\r\n\r\n" + hidden), 400},
      {"unknown final coding", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + hidden), 400},
      {"gzip beside a length", post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "0\r\n\r\n" + hidden), 400},
      {"length, then chunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden), 400},
      {"chunked, then a length", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + hidden),
       400},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden),
       400},
      {"two differing lengths", post("Content-Length: 5\r\nContent-Length: 6\r\n", "abcdef" + hidden), 400},
      // A coding applied under chunked is one this program does not undo.
      {"unknown coding under chunked", post("Transfer-Encoding: x-foo, chunked\r\n", "0\r\n\r\n" + hidden), 501},
      {"two Host headers", "GET " + p + " HTTP/1.1\r\nHost: " + h + "\r\nHost: evil\r\n\r\n" + hidden, 400},
      // Broken chunks: the body is refused where it breaks.
      {"bad chunk size", post("Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n" + hidden), 400},
      {"chunk lines ended by LF", post("Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n" + hidden), 400},
      {"length in the trailer",
       post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\nContent-Length: 40\r\n\r\n" + hidden), 400},
      // Limits: the request line's own, and the header section's.
      {"request line too long", "GET " + p + "?" + big + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n", 414},
      {"header section too large", "GET " + p + " HTTP/1.1\r\nHost: " + h + "\r\nX-Big: " + big + "\r\n\r\n", 431},
  };
}

namespace {

// The status of each complete answer in `text`, in order.
std::vector<unsigned> parse_statuses(std::string_view text) {
  std::vector<unsigned> out;
  while (!text.empty()) {
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos || !text.starts_with("HTTP/1.")) break;
    const std::string head(text.substr(0, end));
    const auto sp = head.find(' ');
    out.push_back(static_cast<unsigned>(std::strtoul(head.c_str() + sp + 1, nullptr, 10)));
    std::size_t length = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::string_view line = std::string_view(head).substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
        length = std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    const unsigned status = out.back();
    if (status / 100 == 1 || status == 204 || status == 304) length = 0;
    if (text.size() < end + 4 + length) break;
    text.remove_prefix(end + 4 + length);
  }
  return out;
}

}  // namespace

RawAnswers send_raw(std::string_view ip, std::uint16_t port, std::string_view raw, std::chrono::milliseconds limit) {
  RawAnswers out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(ip).c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    out.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Sends and reads together: a server that answers and stops reading part
  // way through a large request must not stall the client's send.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool sending = true;
  while (!out.closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sending && !raw.empty() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLOUT) {
      const auto n = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n > 0)
        raw.remove_prefix(static_cast<std::size_t>(n));
      else if (errno != EAGAIN && errno != EINTR)
        sending = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0)
        out.text.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        out.closed = true;  // an end of stream or a reset
    }
  }
  ::close(fd);
  out.statuses = parse_statuses(out.text);
  return out;
}

}  // namespace korvan::testing
