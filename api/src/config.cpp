#include "api/src/config.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace korvan::api {

namespace {

core::Error syntax_error() { return core::Error::make("invalid socket address syntax"); }

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

core::Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return syntax_error();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    out.is_v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax_error();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!parse_port(port, out.port)) return syntax_error();
  std::string host_text(host);
  char buf[INET6_ADDRSTRLEN];
  if (out.is_v6) {
    in6_addr a6{};
    if (inet_pton(AF_INET6, host_text.c_str(), &a6) != 1) return syntax_error();
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  } else {
    in_addr a4{};
    // inet_pton takes the strict dotted-quad form only (no octal, no short forms).
    if (inet_pton(AF_INET, host_text.c_str(), &a4) != 1) return syntax_error();
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  }
  out.ip = buf;
  return out;
}

std::string SocketAddress::to_string() const {
  if (is_v6) return "[" + ip + "]:" + std::to_string(port);
  return ip + ":" + std::to_string(port);
}

SocketAddress ApiConfig::default_bind() {
  // The text is fixed and always parses.
  return SocketAddress::parse("0.0.0.0:3669").value();
}

}  // namespace korvan::api
