#include "core/src/url_host.hpp"

#include <algorithm>

namespace korvan::core {

std::optional<UrlHost> find_url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  // Userinfo ends at the last '@' of the authority.
  std::size_t begin = authority;
  if (auto at = url.rfind('@', authority_end - 1); at != std::string_view::npos && at >= authority) begin = at + 1;
  if (begin < authority_end && url[begin] == '[') {
    const auto close = url.find(']', begin);
    if (close == std::string_view::npos || close >= authority_end) return std::nullopt;
    return UrlHost{begin, close + 1};
  }
  return UrlHost{begin, std::min(url.find(':', begin), authority_end)};
}

std::string with_url_host(std::string_view url, UrlHost where, const IpAddr& address) {
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  std::string out(url.substr(0, where.begin));
  out += host;
  out += url.substr(where.end);
  return out;
}

}  // namespace korvan::core
