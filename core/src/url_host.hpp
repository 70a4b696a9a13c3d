#pragma once
// The host part of an absolute URL ("scheme://[userinfo@]host[:port][/...]"),
// found and replaced without parsing the rest: for probes that send a URL
// written against a name or loopback to an address of their own choosing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/socket_addr.hpp"

namespace korvan::core {

// Where the host stands in `url`: [begin, end), an IPv6 literal with its
// brackets. Nothing when `url` has no "://" or an IPv6 literal is not closed
// within the authority.
struct UrlHost {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<UrlHost> find_url_host(std::string_view url);

// `url` with the host at `where` replaced by `address` (in brackets when it
// is an IPv6 address).
std::string with_url_host(std::string_view url, UrlHost where, const IpAddr& address);

}  // namespace korvan::core
