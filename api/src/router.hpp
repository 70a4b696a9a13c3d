#pragma once
// The API's single entry point. Built once per server start from an
// ApiConfig; immutable afterwards and shared by every connection.
//
// A request to an API route passes, outermost first: the request trace, CORS
// (which answers every OPTIONS request itself), the shared rate limiter (429
// before anything else runs), then the route's handler, which authenticates
// the caller before it reads anything else. Unknown paths answer 404 and known
// paths with another method 405 with "allow". While the OpenAPI document is
// served, its routes and the 404 for unknown paths bypass those layers.

#include <memory>

#include "api/src/config.hpp"
#include "api/src/http.hpp"
#include "api/src/service_control.hpp"
#include "api/src/storage/deployments.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::api {

class Router {
 public:
  struct Impl;
  explicit Router(std::unique_ptr<Impl> impl);
  ~Router();

  // Answers one request; never fails (failures are answers).
  core::Task<HttpResponse> handle(HttpRequest request) const;
  // Whether the answer to the request with this head may depend on its body.
  // False when the head alone decides it: a preflight, the document routes,
  // an unknown path or method, a health probe, or a route that needs a token
  // when the head carries none that verifies (the answer is 401 before the
  // body is looked at). Takes nothing from the rate limiter.
  bool wants_body(const HttpRequest& head) const;

 private:
  std::unique_ptr<Impl> impl_;
};

using RouterPtr = std::shared_ptr<const Router>;

// A router with a fresh, empty in-memory deployment store and no service
// manager. Fails only for CORS settings that cannot be served (the origin "*"
// in the list, or credentials allowed).
core::Result<RouterPtr> build_router(const ApiConfig& config);
core::Result<RouterPtr> build_router_with_storage(const ApiConfig& config,
                                                  DeploymentStoragePtr storage);
// The same with a service manager attached.
core::Result<RouterPtr> build_router_with_services(const ApiConfig& config,
                                                   DeploymentStoragePtr storage,
                                                   ServiceControlPtr services);

}  // namespace korvan::api
