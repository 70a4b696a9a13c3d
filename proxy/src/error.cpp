#include "proxy/src/error.hpp"

#include "core/src/duration.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"

namespace korvan::proxy {

ProxyError ProxyError::bind(const core::SocketAddr& addr, std::string_view reason) {
  return {Kind::Bind, "Failed to bind to " + addr.to_string() + ": " + std::string(reason)};
}
ProxyError ProxyError::backend_connection(const core::SocketAddr& backend, std::string_view reason) {
  return {Kind::BackendConnection, "Failed to connect to backend " + backend.to_string() + ": " + std::string(reason)};
}
ProxyError ProxyError::no_healthy_backends(std::string_view service) {
  return {Kind::NoHealthyBackends, "No healthy backends available for service '" + std::string(service) + "'"};
}
ProxyError ProxyError::backend_request(std::string_view what) {
  return {Kind::BackendRequest, "Backend request failed: " + std::string(what)};
}
ProxyError ProxyError::route_not_found(std::string_view host, std::string_view path) {
  return {Kind::RouteNotFound, "No route found for host '" + std::string(host.empty() ? "<none>" : host) +
                                   "' path '" + std::string(path) + "'"};
}
ProxyError ProxyError::invalid_request(std::string_view what) {
  return {Kind::InvalidRequest, "Invalid request: " + std::string(what)};
}
ProxyError ProxyError::timeout(std::chrono::nanoseconds after) {
  return {Kind::Timeout, "Request timeout after " + core::debug_duration(core::Duration::from_chrono(after))};
}
ProxyError ProxyError::internal(std::string_view what) {
  return {Kind::Internal, "Internal error: " + std::string(what)};
}
ProxyError ProxyError::target_too_long() { return {Kind::TargetTooLong, "Invalid request: request target too long"}; }
ProxyError ProxyError::head_too_large() { return {Kind::HeadTooLarge, "Invalid request: request head too large"}; }
ProxyError ProxyError::not_implemented(std::string_view what) {
  return {Kind::NotImplemented, "Not implemented: " + std::string(what)};
}

unsigned ProxyError::status_code() const {
  switch (kind_) {
    case Kind::BackendConnection:
    case Kind::BackendRequest:
      return 502;
    case Kind::NoHealthyBackends:
      return 503;
    case Kind::RouteNotFound:
      return 404;
    case Kind::InvalidRequest:
      return 400;
    case Kind::Timeout:
      return 504;
    case Kind::TargetTooLong:
      return 414;
    case Kind::HeadTooLarge:
      return 431;
    case Kind::NotImplemented:
      return 501;
    case Kind::Bind:
    case Kind::Tls:
    case Kind::Io:
    case Kind::Http:
    case Kind::Config:
    case Kind::Internal:
      return 500;
  }
  return 500;
}

std::string json_error_body(const ProxyError& e) {
  std::string out = "{\"error\": ";
  core::append_json_string(out, e.text());
  out += '}';
  return out;
}

namespace {
constexpr const char* kServerTarget = "korvan_proxy::server";
constexpr const char* kServiceTarget = "korvan_proxy::service";
}  // namespace

void ProxyErrorLog::proxy_error(const ProxyError& e) {
  if (e.kind() == ProxyError::Kind::RouteNotFound) {
    KORVAN_DEBUG(kServerTarget, "Proxy error", {{"error", e.text()}});
    return;
  }
  const std::uint64_t n = proxy_errors_[static_cast<std::size_t>(e.kind())].record();
  if (n == 0) return;
  if (service_.empty())
    KORVAN_ERROR(kServerTarget, "Proxy error", {{"error", e.text()}, {"occurrences", n}});
  else
    KORVAN_ERROR(kServerTarget, "Proxy error", {{"service", service_}, {"error", e.text()}, {"occurrences", n}});
}

void ProxyErrorLog::backend_failed(std::string_view error, const core::SocketAddr& backend) {
  const std::uint64_t n = backend_failures_.record();
  if (n == 0) return;
  if (service_.empty())
    KORVAN_ERROR(kServiceTarget, "Backend request failed",
                 {{"error", error}, {"backend", backend.to_string()}, {"occurrences", n}});
  else
    KORVAN_ERROR(kServiceTarget, "Backend request failed",
                 {{"service", service_}, {"error", error}, {"backend", backend.to_string()}, {"occurrences", n}});
}

}  // namespace korvan::proxy
