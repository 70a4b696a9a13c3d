#include "bin/runtime/src/commands/node/leader_api.hpp"

#include "core/src/http_client.hpp"
#include "core/src/s3_sigv4.hpp"

namespace korvan::cli::node {
namespace {

// "scheme://host:port" -> host (brackets kept for IPv6 literals).
std::string origin_host(std::string_view origin) {
  auto start = origin.find("://");
  std::string_view rest = start == std::string_view::npos ? origin : origin.substr(start + 3);
  auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) rest = rest.substr(0, colon);
  return std::string(rest);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The authority as written: between "://" and the first "/", "?" or "#".
std::string_view written_authority(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  url.remove_prefix(start + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

}  // namespace

std::string url_segment(std::string_view value) {
  // "." and ".." are dot segments that clients and servers may resolve away,
  // turning /nodes/.. into /cluster; escaped they stay a value.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  return core::uri_encode(value, true);
}

core::Status check_credential_endpoint(std::string_view base_url, std::string_view what) {
  auto origin = core::url_origin(base_url);
  if (!origin) return core::Error::make("Invalid API endpoint '" + std::string(base_url) + "'");
  // The URL parser reads "http://127.0.0.1.evil.example/" as host 127.0.0.1
  // and path ".evil.example/": an endpoint whose written host is not the
  // host the client will connect to is refused rather than guessed at.
  const std::string host = origin_host(*origin);
  std::string_view authority = written_authority(base_url);
  if (authority.substr(0, host.size()) != host ||
      (authority.size() > host.size() && authority[host.size()] != ':'))
    return core::Error::make("Invalid API endpoint '" + std::string(base_url) + "'");
  if (starts_with(*origin, "https://")) return core::ok();
  if (starts_with(*origin, "http://") && core::is_loopback_host(host)) return core::ok();
  return core::Error::make("Refusing to send " + std::string(what) + " to " + *origin +
                           " over plain HTTP: use an https:// endpoint (plain http is allowed for loopback only)");
}

core::Result<std::string> cluster_join_url(std::string_view leader_addr, std::string_view api_endpoint) {
  // Asking for TLS changes how the token travels, never where to.
  const std::string scheme = starts_with(leader_addr, "https://") ? "https://" : "http://";
  std::string url = scheme + std::string(api_endpoint) + "/api/v1/cluster/join";
  KORVAN_TRY(check_credential_endpoint(url, "the join token"));
  return url;
}

std::string refused_message(std::string_view what, int status, std::string_view body) {
  return std::string(what) + ": " + core::http_status_text(status) + " - " + std::string(body);
}

}  // namespace korvan::cli::node
