#include "tunnel/src/config.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include "core/src/duration.hpp"
#include "core/src/http_client.hpp"
#include "core/src/utf8.hpp"

namespace korvan::tunnel {

namespace {

// Letters and digits of any script: glibc's C.UTF-8 classifies all of
// Unicode, whatever locale the process runs in.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

bool is_valid_name(std::string_view name) {
  if (!core::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = core::decode_utf8_lossy(name, pos);
    if (c != U'-' && c != U'_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// True when a ws:// URL names this machine; unparsable URLs do not.
bool names_loopback_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  // Boost.URL ends an authority after a dotted quad ("127.0.0.1.evil.example"
  // gives host 127.0.0.1 and a path without its leading slash); such a URL is
  // not taken as loopback.
  auto path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return false;
  // Percent-encoded hosts stay encoded here, so they never pass as loopback.
  return core::is_loopback_host(parsed->encoded_host());
}

}  // namespace

core::Status TunnelServiceConfig::validate() const {
  if (name.empty()) return core::Error::make("name cannot be empty");
  if (name.size() > 255) return core::Error::make(fmt::format("name too long: {} chars, max 255", name.size()));
  if (!is_valid_name(name))
    return core::Error::make("name must contain only alphanumeric characters, hyphens, and underscores");
  if (local_port == 0) return core::Error::make("local_port cannot be 0");
  return core::ok();
}

TunnelAgentConfig TunnelAgentConfig::make(std::string server_url, core::Secret token) {
  TunnelAgentConfig config;
  config.server_url = std::move(server_url);
  config.token = std::move(token);
  return config;
}

TunnelAgentConfig TunnelAgentConfig::with_service(TunnelServiceConfig service) && {
  services.push_back(std::move(service));
  return std::move(*this);
}

core::Status TunnelAgentConfig::validate() const {
  if (server_url.empty()) return core::Error::make("server_url cannot be empty");
  if (!starts_with(server_url, "ws://") && !starts_with(server_url, "wss://"))
    return core::Error::make("server_url must start with ws:// or wss://");
  // The token travels in the first message: in clear only to this machine.
  if (starts_with(server_url, "ws://") && !names_loopback_host(server_url))
    return core::Error::make("server_url must use wss:// for non-loopback servers");
  if (token.empty()) return core::Error::make("token cannot be empty");
  if (max_reconnect_interval < reconnect_interval)
    return core::Error::make(fmt::format("max_reconnect_interval ({}) must be >= reconnect_interval ({})",
                                         duration_debug(max_reconnect_interval),
                                         duration_debug(reconnect_interval)));
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (auto valid = services[i].validate(); !valid)
      return core::Error::make(fmt::format("services[{}]: {}", i, valid.error().message()));
  }
  std::vector<std::string_view> names;
  for (const auto& s : services) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  if (auto dup = std::adjacent_find(names.begin(), names.end()); dup != names.end())
    return core::Error::make(fmt::format("duplicate service name: {}", *dup));
  return core::ok();
}

std::chrono::nanoseconds next_reconnect_delay(std::chrono::nanoseconds delay, std::chrono::nanoseconds max) {
  auto doubled = delay > std::chrono::nanoseconds::max() / 2 ? std::chrono::nanoseconds::max() : delay * 2;
  return std::min(doubled, max);
}

std::string duration_debug(std::chrono::nanoseconds d) {
  return core::debug_duration(core::Duration::from_chrono(d));
}

}  // namespace korvan::tunnel
