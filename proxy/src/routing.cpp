#include "proxy/src/routing.hpp"

#include <mutex>

#include "spec/src/types.hpp"

namespace korvan::proxy {

namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Route Route::make(const std::string& service, const spec::EndpointSpec& endpoint) {
  Route r;
  r.service = service;
  r.endpoint = endpoint.name;
  r.path = endpoint.path.value_or("/");
  r.expose = endpoint.expose;
  r.protocol = endpoint.protocol;
  r.port = endpoint.port;
  return r;
}

bool Route::matches(std::optional<std::string_view> req_host, std::string_view req_path) const {
  if (host) {
    if (!req_host) return false;
    const std::string& pattern = *host;
    if (pattern.size() > 1 && pattern.starts_with("*.")) {
      std::string_view suffix = std::string_view(pattern).substr(1);  // keeps its dot
      if (!req_host->ends_with(suffix) || req_host->size() == suffix.size()) return false;
    } else if (*req_host != pattern) {
      return false;
    }
  }
  if (path == "/") return true;
  const std::string_view prefix = trim_trailing_slashes(path);
  const std::string_view p = trim_trailing_slashes(req_path);
  if (p.size() < prefix.size() || p.substr(0, prefix.size()) != prefix) return false;
  if (p.size() == prefix.size()) return true;
  return p[prefix.size()] == '/';
}

std::string Route::strip_path(std::string_view req_path) const {
  if (!strip_prefix || path == "/") return std::string(req_path);
  const std::string_view prefix = trim_trailing_slashes(path);
  if (!req_path.starts_with(prefix)) return std::string(req_path);
  std::string_view rest = req_path.substr(prefix.size());
  if (rest.empty()) return "/";
  return std::string(rest);
}

LoadBalancerSharedPtr ProxyRouter::get_or_create(const std::string& service, std::uint16_t port) {
  {
    std::shared_lock lock(mu_);
    if (auto it = services_.find({service, port}); it != services_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another task may have created it between the two locks.
  auto& slot = services_[{service, port}];
  if (!slot) slot = std::make_shared<LoadBalancer>(service, port);
  return slot;
}

core::Task<void> ProxyRouter::add_route(Route route) {
  auto balancer = get_or_create(route.service, route.port);
  std::unique_lock lock(mu_);
  auto& errors = error_logs_[route.service];
  if (!errors) errors = std::make_shared<ProxyErrorLog>(route.service);
  auto entry = std::make_shared<const RouteEntry>(RouteEntry{std::move(route), std::move(balancer), errors});
  auto it = routes_.begin();
  while (it != routes_.end() && (*it)->route.path.size() >= entry->route.path.size()) ++it;
  routes_.insert(it, std::move(entry));
  published_ = std::make_shared<const std::vector<RouteEntryPtr>>(routes_);
  version_.fetch_add(1, std::memory_order_release);
  co_return;
}

core::Task<LoadBalancerSharedPtr> ProxyRouter::get_service(std::string service, std::uint16_t port) {
  co_return get_or_create(service, port);
}

core::Task<LoadBalancerSharedPtr> ProxyRouter::find_service(std::string service, std::uint16_t port) {
  std::shared_lock lock(mu_);
  if (auto it = services_.find({service, port}); it != services_.end()) co_return it->second;
  co_return nullptr;
}

std::vector<LoadBalancerSharedPtr> ProxyRouter::services_named(const std::string& service) const {
  std::shared_lock lock(mu_);
  std::vector<LoadBalancerSharedPtr> out;
  for (auto it = services_.lower_bound({service, 0}); it != services_.end() && it->first.first == service; ++it)
    out.push_back(it->second);
  return out;
}

namespace {

// The path with the parameters of each segment (";" and what follows it up
// to the next "/") taken out: how servlet-style backends read "/adm;x".
std::string without_parameters(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool in_parameters = false;
  for (const char c : path) {
    if (c == '/') in_parameters = false;
    else if (c == ';') in_parameters = true;
    if (!in_parameters) out.push_back(c);
  }
  return out;
}

}  // namespace

const RouteEntryPtr* ProxyRouter::first_match(const std::vector<RouteEntryPtr>& routes, std::uint16_t port,
                                            std::optional<std::string_view> host, std::string_view path,
                                            bool private_connection) {
  // A backend may route a path by its segments without their parameters:
  // one that means an internal path there is refused from outside as that
  // internal path would be.
  if (!private_connection && path.find(';') != std::string_view::npos) {
    const std::string plain = without_parameters(path);
    if (plain != path && !match_route(routes, port, host, plain, false) && match_route(routes, port, host, plain, true))
      return nullptr;
  }
  return match_route(routes, port, host, path, private_connection);
}

const RouteEntryPtr* ProxyRouter::match_route(const std::vector<RouteEntryPtr>& routes, std::uint16_t port,
                                              std::optional<std::string_view> host, std::string_view path,
                                              bool private_connection) {
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    const Route& best = (*it)->route;
    if (best.port != port || !best.matches(host, path)) continue;
    if (private_connection || best.expose != spec::ExposeType::Internal) return &*it;
    // The most specific route is internal and the client is not private: a
    // public route of the same prefix (and host pattern) may serve it, a less
    // specific one never does, or a public "/" would hand out every internal
    // path of its port.
    for (auto other = std::next(it); other != routes.end(); ++other) {
      const Route& r = (*other)->route;
      if (r.port == port && r.expose != spec::ExposeType::Internal && r.host == best.host &&
          trim_trailing_slashes(r.path) == trim_trailing_slashes(best.path) && r.matches(host, path))
        return &*other;
    }
    return nullptr;
  }
  return nullptr;
}

RouteEntryPtr ProxyRouter::match(std::uint16_t port, std::optional<std::string_view> host, std::string_view path,
                                 bool private_connection) const {
  std::shared_lock lock(mu_);
  const RouteEntryPtr* found = first_match(routes_, port, host, path, private_connection);
  return found ? *found : nullptr;
}

const RouteEntry* ProxyRouter::match(View& view, std::uint16_t port, std::optional<std::string_view> host,
                                     std::string_view path, bool private_connection) const {
  if (view.version != version_.load(std::memory_order_acquire)) {
    std::shared_lock lock(mu_);
    view.routes = published_;
    view.version = version_.load(std::memory_order_relaxed);
  }
  const RouteEntryPtr* found = first_match(*view.routes, port, host, path, private_connection);
  return found ? found->get() : nullptr;
}

std::vector<Route> ProxyRouter::routes() const {
  std::shared_lock lock(mu_);
  std::vector<Route> out;
  out.reserve(routes_.size());
  for (const auto& e : routes_) out.push_back(e->route);
  return out;
}

}  // namespace korvan::proxy
