#pragma once
// Routes and backend sets of one deployment's reverse proxy, shared by the
// proxy manager, every listener and every connection.
//
// A route belongs to the listener of its endpoint's port: a request is matched
// only against the routes of the port it arrived on, and each route's backend
// set is that of its service and port (a service with endpoints on 8080 and
// 9090 has two sets, whose backends carry those ports).
//
// Guard: one std::shared_mutex over the route list and the set map, held only
// for a lookup or an insertion and never across a suspension. Requests read
// no lock: the route list is also published as an immutable snapshot with a
// version, and each event loop keeps a View of it that takes the lock only to
// refresh after a change. Routes and sets are never removed; the entries
// handed out are immutable and live as long as the router.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/async.hpp"
#include "proxy/src/error.hpp"
#include "proxy/src/lb.hpp"
#include "spec/src/enums.hpp"

namespace korvan::spec {
struct EndpointSpec;
}

namespace korvan::proxy {

struct Route {
  std::string service;
  std::string endpoint;
  std::string path = "/";            // prefix; "/" when the endpoint gives none
  std::optional<std::string> host;   // exact host, or "*." + domain; absent: any host
  spec::ExposeType expose = spec::ExposeType::Internal;
  bool strip_prefix = false;
  spec::Protocol protocol = spec::Protocol::Http;
  std::uint16_t port = 0;            // the endpoint's port: the listener it belongs to

  static Route make(const std::string& service, const spec::EndpointSpec& endpoint);

  // Host pattern first (a request without host never matches a pattern; a
  // wildcard needs at least one label before its domain; exact compares
  // bytes, port included), then the path prefix on a segment boundary
  // ("/api" matches "/api", "/api/", "/api/x", not "/apix").
  bool matches(std::optional<std::string_view> host, std::string_view path) const;
  // The path forwarded to the backend: the prefix removed when
  // `strip_prefix` is on ("/api/users" -> "/users", "/api" -> "/").
  std::string strip_path(std::string_view path) const;
};

struct RouteEntry {
  Route route;
  LoadBalancerSharedPtr balancer;
  // The log of the route's service, shared by all its routes and listeners.
  std::shared_ptr<ProxyErrorLog> errors;
};
using RouteEntryPtr = std::shared_ptr<const RouteEntry>;

class ProxyRouter {
 public:
  // Inserts the route after every route of at least its path length (longest
  // prefix first, equal lengths in the order added) and makes sure its
  // service and port have a backend set.
  core::Task<void> add_route(Route route);
  // The backend set of `service` on `port`, created empty when it has none.
  // Two tasks asking for the same new key get the same set.
  core::Task<LoadBalancerSharedPtr> get_service(std::string service, std::uint16_t port);
  // The set, or null when there is none; never creates.
  core::Task<LoadBalancerSharedPtr> find_service(std::string service, std::uint16_t port);
  // Every set of the service, one per port, in port order.
  std::vector<LoadBalancerSharedPtr> services_named(const std::string& service) const;

  // The first route of `port` that matches. A route of an internal endpoint
  // is served only to connections that arrived on a private address
  // (loopback or the overlay), so a port shared with a public endpoint does
  // not expose it: when the best match is internal and the connection is not
  // private, only a public route of the same path prefix and host pattern
  // may serve the request, never a less specific one; with none, nothing
  // matches (the proxy's answer to an unknown route).
  RouteEntryPtr match(std::uint16_t port, std::optional<std::string_view> host, std::string_view path,
                      bool private_connection) const;

  // One reader's copy of the published route list. Not shareable between
  // threads: each event loop keeps its own.
  struct View {
    std::uint64_t version = 0;  // 0: never read
    std::shared_ptr<const std::vector<RouteEntryPtr>> routes;
  };
  // match() through `view`, refreshed first when the routes changed since.
  // The entry stays valid as long as the router.
  const RouteEntry* match(View& view, std::uint16_t port, std::optional<std::string_view> host,
                          std::string_view path, bool private_connection) const;
  std::vector<Route> routes() const;

 private:
  LoadBalancerSharedPtr get_or_create(const std::string& service, std::uint16_t port);

  static const RouteEntryPtr* first_match(const std::vector<RouteEntryPtr>& routes, std::uint16_t port,
                                       std::optional<std::string_view> host, std::string_view path,
                                       bool private_connection);
  // The route `path` takes as written, without the parameter check.
  static const RouteEntryPtr* match_route(const std::vector<RouteEntryPtr>& routes, std::uint16_t port,
                                          std::optional<std::string_view> host, std::string_view path,
                                          bool private_connection);

  mutable std::shared_mutex mu_;
  std::vector<RouteEntryPtr> routes_;
  std::shared_ptr<const std::vector<RouteEntryPtr>> published_ = std::make_shared<const std::vector<RouteEntryPtr>>();
  std::atomic<std::uint64_t> version_{1};  // raised after each publication, under mu_
  std::map<std::pair<std::string, std::uint16_t>, LoadBalancerSharedPtr> services_;
  std::map<std::string, std::shared_ptr<ProxyErrorLog>, std::less<>> error_logs_;
};

using ProxyRouterSharedPtr = std::shared_ptr<ProxyRouter>;

}  // namespace korvan::proxy
