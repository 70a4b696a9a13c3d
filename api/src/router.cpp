#include "api/src/router.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "api/src/auth.hpp"
#include "api/src/handlers/auth.hpp"
#include "api/src/handlers/deployments.hpp"
#include "api/src/handlers/health.hpp"
#include "api/src/handlers/services.hpp"
#include "api/src/openapi.hpp"
#include "api/src/ratelimit.hpp"
#include "api/src/viewer.hpp"
#include "observability/src/log.hpp"

namespace korvan::api {

namespace {

constexpr auto kTraceTarget = "korvan_api::trace";
constexpr auto kRateTarget = "korvan_api::ratelimit";

enum class RouteId {
  Live,
  Ready,
  Token,
  Deployments,
  Deployment,
  Services,
  Service,
  Scale,
  Logs,
};

struct Match {
  RouteId id;
  PathParams params;
};

// Splits "/a/b/c" into its segments; false for a path that does not begin
// with '/'.
bool split_path(std::string_view path, std::array<std::string_view, 8>& segs, size_t& count) {
  if (path.empty() || path.front() != '/') return false;
  count = 0;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    if (count == segs.size()) return false;
    segs[count++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Route paths match the raw (percent-encoded) path; a parameter matches one
// non-empty segment, and a trailing slash makes a different path.
std::optional<Match> match_route(std::string_view path) {
  std::array<std::string_view, 8> s;
  size_t n = 0;
  if (!split_path(path, s, n)) return std::nullopt;
  auto param = [](std::string_view seg) { return !seg.empty(); };
  if (n == 2 && s[0] == "health") {
    if (s[1] == "live") return Match{RouteId::Live, {}};
    if (s[1] == "ready") return Match{RouteId::Ready, {}};
    return std::nullopt;
  }
  if (n == 2 && s[0] == "auth" && s[1] == "token") return Match{RouteId::Token, {}};
  if (n < 3 || s[0] != "api" || s[1] != "v1" || s[2] != "deployments") return std::nullopt;
  if (n == 3) return Match{RouteId::Deployments, {}};
  if (!param(s[3])) return std::nullopt;
  if (n == 4) return Match{RouteId::Deployment, {{s[3]}}};
  if (s[4] != "services") return std::nullopt;
  if (n == 5) return Match{RouteId::Services, {{s[3]}}};
  if (!param(s[5])) return std::nullopt;
  if (n == 6) return Match{RouteId::Service, {{s[3], s[5]}}};
  if (n == 7 && s[6] == "scale") return Match{RouteId::Scale, {{s[3], s[5]}}};
  if (n == 7 && s[6] == "logs") return Match{RouteId::Logs, {{s[3], s[5]}}};
  return std::nullopt;
}

// The methods of each route in registration order, HEAD right after GET.
std::string_view allowed_methods(RouteId id) {
  switch (id) {
    case RouteId::Deployments: return "GET,HEAD,POST";
    case RouteId::Deployment: return "GET,HEAD,DELETE";
    case RouteId::Token:
    case RouteId::Scale: return "POST";
    default: return "GET,HEAD";
  }
}

// Whether `method` is one of `allow` (a comma-separated list). GET routes
// also answer HEAD; the server leaves out the body.
bool is_allowed(std::string_view allow, std::string_view method) {
  std::string_view as = method == "HEAD" ? std::string_view("GET") : method;
  for (size_t pos = 0; pos <= allow.size();) {
    auto comma = allow.find(',', pos);
    std::string_view m = allow.substr(pos, comma == std::string_view::npos ? allow.npos : comma - pos);
    if (m == as) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

struct CorsSettings {
  bool any_origin = true;
  std::vector<std::string> origins;  // exact values, when not any
  std::string max_age;
};

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Liveness and readiness probes are never rate limited: a flood of other
// requests must not make an orchestrator think the server is dead.
bool is_health_probe(const std::optional<Match>& match) {
  return match && (match->id == RouteId::Live || match->id == RouteId::Ready);
}

std::string_view http_version_text(unsigned version) {
  if (version == 20) return "HTTP/2";
  return version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

}  // namespace

struct Router::Impl {
  AuthState auth;
  TokenRouteState token_state;
  RateLimitState rate_limit;
  CorsSettings cors;
  bool swagger_enabled = true;
  std::string document;  // the API document, built once when it is served
  DeploymentsState deployments;
  ServicesState services;

  static bool is_document_path(std::string_view path);
  std::optional<HttpResponse> document_route(const HttpRequest& request) const;
  core::Task<HttpResponse> layered(HttpRequest request) const;
  core::Task<HttpResponse> dispatch(const RequestContext& ctx, RouteId route) const;
  void add_cors_headers(const HttpRequest& request, HttpResponse& response, bool preflight) const;
};

Router::Router(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Router::~Router() = default;

void Router::Impl::add_cors_headers(const HttpRequest& request, HttpResponse& response,
                                    bool preflight) const {
  if (cors.any_origin) {
    response.set_header("access-control-allow-origin", "*");
  } else if (const std::string* origin = request.header("origin")) {
    for (const auto& allowed : cors.origins) {
      if (allowed == *origin) {
        response.set_header("access-control-allow-origin", *origin);
        break;
      }
    }
  }
  if (preflight) {
    response.set_header("access-control-allow-methods", "*");
    response.set_header("access-control-allow-headers", "*");
    response.set_header("access-control-max-age", cors.max_age);
  }
  response.headers.emplace_back(
      "vary", "origin, access-control-request-method, access-control-request-headers");
}

namespace {

// The answer of an operation that needs no waiting, as a task.
core::Task<HttpResponse> ready(HttpResponse response) { co_return response; }

}  // namespace

// Not a coroutine of its own: the handler's task is handed on, so a request
// costs one frame and one resumption fewer. `ctx` lives in the caller's frame
// until the task ends.
core::Task<HttpResponse> Router::Impl::dispatch(const RequestContext& ctx, RouteId route) const {
  const HttpRequest& request = ctx.request;
  switch (route) {
    case RouteId::Live: return ready(liveness());
    case RouteId::Ready: return ready(readiness());
    case RouteId::Token: return ready(get_token(request, token_state));
    case RouteId::Deployments:
      if (request.method == "POST") return create_deployment(ctx, deployments);
      return list_deployments(ctx, deployments);
    case RouteId::Deployment:
      if (request.method == "DELETE") return delete_deployment(ctx, deployments);
      return get_deployment(ctx, deployments);
    case RouteId::Services: return list_services(ctx, services);
    case RouteId::Service: return get_service(ctx, services);
    case RouteId::Scale: return scale_service(ctx, services);
    case RouteId::Logs: return get_service_logs(ctx, services);
  }
  return ready(empty_response(404));
}

// Owns the request for as long as it is answered: the route's parameters
// are views into its target.
core::Task<HttpResponse> Router::Impl::layered(HttpRequest request) const {
  const std::optional<Match> match = match_route(request.path());
  // While the document is served, unknown paths are answered outside the
  // layers: no CORS headers and no draw from the limiter.
  if (!match && swagger_enabled) co_return empty_response(404);
  const bool trace = obs::enabled(obs::Level::Debug, kTraceTarget);
  std::chrono::steady_clock::time_point started;
  // One span per request; the events below sit in it and its close event
  // carries the answer's status. It is entered only around those events: the
  // handler may resume on another thread.
  std::optional<obs::Span> span;
  if (trace) {
    started = std::chrono::steady_clock::now();
    span.emplace(obs::Level::Debug, kTraceTarget, "request",
                 std::initializer_list<obs::Field>{{"method", request.method},
                                                   {"uri", request.target},
                                                   {"version", http_version_text(request.version)}});
    auto entered = span->enter();
    KORVAN_DEBUG(kTraceTarget, "started processing request");
  }

  HttpResponse response;
  bool preflight = request.method == "OPTIONS";
  if (preflight) {
    // Every OPTIONS request is a preflight, answered here without a token and
    // without drawing from the limiter.
    response = empty_response(200);
  } else if (rate_limit.enabled && !is_health_probe(match) &&
             !rate_limit.limiter->try_acquire(request.peer)) {
    // A flood of refusals is one warning per second, with the count.
    if (std::uint64_t refused = rate_limit.refusals->record()) {
      KORVAN_WARN(kRateTarget, "Rate limit exceeded", {{"refused", refused}});
    }
    response = ApiError::rate_limited().into_response();
  } else if (!match) {
    response = empty_response(404);
  } else {
    std::string_view allow = allowed_methods(match->id);
    if (!is_allowed(allow, request.method)) {
      response = empty_response(405);
      response.set_header("allow", std::string(allow));
    } else {
      const RequestContext ctx{request, &auth, match->params};
      response = co_await dispatch(ctx, match->id);
    }
  }
  add_cors_headers(request, response, preflight);

  std::optional<obs::Span::Entered> entered;
  if (span) {
    span->record({"status", response.status});
    entered.emplace(span->enter());
  }
  if (trace) {
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                  .count();
    KORVAN_DEBUG(kTraceTarget, "finished processing request",
                 {{"latency", std::to_string(ms) + " ms"}, {"status", response.status}});
  }
  if (response.status >= 500)
    KORVAN_ERROR(kTraceTarget, "response failed", {{"status", response.status}});
  entered.reset();
  co_return response;
}

bool Router::Impl::is_document_path(std::string_view path) {
  return path == "/api-docs/openapi.json" || path == "/swagger-ui" || path.starts_with("/swagger-ui/");
}

// The document and viewer routes. They pass none of the layers: no trace, no
// CORS headers, no rate check, no token.
std::optional<HttpResponse> Router::Impl::document_route(const HttpRequest& request) const {
  std::string_view path = request.path();
  constexpr std::string_view kViewer = "/swagger-ui";
  if (!is_document_path(path)) return std::nullopt;
  bool is_document = path == "/api-docs/openapi.json";
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = empty_response(405);
    r.set_header("allow", "GET,HEAD");
    return r;
  }
  if (is_document) return json_response(200, document);
  if (path == kViewer) {
    HttpResponse r = empty_response(303);
    r.set_header("location", "/swagger-ui/");
    return r;
  }
  auto file = viewer_file(path.substr(kViewer.size() + 1));
  if (!file) return empty_response(404);
  HttpResponse r;
  r.status = 200;
  r.set_header("content-type", std::string(file->content_type));
  r.body = std::string(file->body);
  return r;
}

core::Task<HttpResponse> Router::handle(HttpRequest request) const {
  if (impl_->swagger_enabled) {
    if (auto answer = impl_->document_route(request)) return ready(std::move(*answer));
  }
  return impl_->layered(std::move(request));
}

bool Router::wants_body(const HttpRequest& head) const {
  if (head.method == "OPTIONS") return false;
  if (impl_->swagger_enabled && impl_->is_document_path(head.path())) return false;
  auto match = match_route(head.path());
  if (!match || !is_allowed(allowed_methods(match->id), head.method)) return false;
  switch (match->id) {
    case RouteId::Live:
    case RouteId::Ready:
      return false;
    case RouteId::Token:
      return true;
    default:
      // Every other route authenticates the caller before anything else.
      return authenticate(head, &impl_->auth).ok();
  }
}

core::Result<RouterPtr> build_router(const ApiConfig& config) {
  return build_router_with_storage(config, std::make_shared<InMemoryStorage>());
}

core::Result<RouterPtr> build_router_with_storage(const ApiConfig& config,
                                                  DeploymentStoragePtr storage) {
  return build_router_with_services(config, std::move(storage), nullptr);
}

core::Result<RouterPtr> build_router_with_services(const ApiConfig& config,
                                                   DeploymentStoragePtr storage,
                                                   ServiceControlPtr services) {
  auto impl = std::make_unique<Router::Impl>();
  impl->auth = AuthState{config.jwt_secret};
  impl->rate_limit = RateLimitState::from_config(config);

  if (config.cors_allow_credentials)
    return core::Error::make(
        "Invalid CORS configuration: Cannot combine `Access-Control-Allow-Credentials: true` "
        "with `Access-Control-Allow-Headers: *`",
        Errc::InvalidConfig);
  for (const auto& origin : config.cors_origins)
    if (origin == "*")
      return core::Error::make(
          "Invalid CORS configuration: the wildcard origin `*` cannot be listed; an empty "
          "origin list allows any origin",
          Errc::InvalidConfig);
  impl->cors.any_origin = config.cors_origins.empty();
  for (const auto& origin : config.cors_origins)
    if (valid_header_value(origin)) impl->cors.origins.push_back(origin);
  impl->cors.max_age = std::to_string(config.cors_max_age_secs);

  impl->token_state = TokenRouteState{impl->auth, config.token_api_key, config.token_api_secret};
  if (!impl->token_state.configured())
    KORVAN_WARN("korvan_api::router",
                "No API credential pair configured: the token route issues no tokens");
  impl->deployments = DeploymentsState{storage, make_deployment_list_cache()};
  impl->services = ServicesState{storage, std::move(services)};
  impl->swagger_enabled = config.swagger_enabled;
  if (impl->swagger_enabled) impl->document = api_doc_json();
  return RouterPtr(std::make_shared<Router>(std::move(impl)));
}

}  // namespace korvan::api
