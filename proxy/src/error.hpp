#pragma once
// The proxy's error: a kind that fixes the HTTP status and a text that reaches
// clients inside the JSON error body and operators in the log.

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "core/src/report_throttle.hpp"
#include "core/src/socket_addr.hpp"

namespace korvan::proxy {

class ProxyError {
 public:
  enum class Kind {
    Bind,
    BackendConnection,
    NoHealthyBackends,
    BackendRequest,
    RouteNotFound,
    InvalidRequest,
    Tls,
    Io,
    Http,
    Timeout,
    Config,
    Internal,
    // A request the proxy refuses before routing it: its target is too long
    // (414), its head too large (431), or it asks for what the proxy does
    // not do (501).
    TargetTooLong,
    HeadTooLarge,
    NotImplemented,
  };

  static ProxyError bind(const core::SocketAddr& addr, std::string_view reason);
  static ProxyError backend_connection(const core::SocketAddr& backend, std::string_view reason);
  static ProxyError no_healthy_backends(std::string_view service);
  static ProxyError backend_request(std::string_view what);
  // `host` empty: the request had none, shown as "<none>".
  static ProxyError route_not_found(std::string_view host, std::string_view path);
  static ProxyError invalid_request(std::string_view what);
  static ProxyError timeout(std::chrono::nanoseconds after);
  static ProxyError internal(std::string_view what);
  static ProxyError target_too_long();
  static ProxyError head_too_large();
  static ProxyError not_implemented(std::string_view what);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  unsigned status_code() const;

 private:
  ProxyError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The body of an error answer: {"error": "<text>"} on one line.
std::string json_error_body(const ProxyError& e);

// The log of one service's failed requests (or, with no service, of those a
// listener refuses before routing them). A failing backend fails every
// request, so each kind of failure is logged at most once a second, with the
// number of requests it stands for ("occurrences") and the text of the
// latest. Safe from any thread.
class ProxyErrorLog {
 public:
  explicit ProxyErrorLog(std::string service = {}) : service_(std::move(service)) {}

  // ERROR "Proxy error" {service, error, occurrences}; an unknown route is
  // the client's mistake and stays a DEBUG event per request.
  void proxy_error(const ProxyError& e);
  // ERROR "Backend request failed" {service, error, backend, occurrences}.
  void backend_failed(std::string_view error, const core::SocketAddr& backend);

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(ProxyError::Kind::NotImplemented) + 1;
  std::string service_;  // empty: not tied to a service, the field is left out
  std::array<core::ReportThrottle, kKinds> proxy_errors_;
  core::ReportThrottle backend_failures_;
};

}  // namespace korvan::proxy
