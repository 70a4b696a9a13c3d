#pragma once
// What every handler receives besides its own state: the request, the
// extensions the router's layers attached to it, and the matched route's raw
// path parameters.

#include "api/src/auth.hpp"
#include "api/src/extract.hpp"
#include "api/src/http.hpp"

namespace korvan::api {

struct RequestContext {
  const HttpRequest& request;
  const AuthState* auth_state = nullptr;  // attached by the router's layers
  PathParams params;
};

// "Storage error: <store error text>" as a 500 answer.
inline HttpResponse storage_error_response(const core::Error& error) {
  return ApiError::internal("Storage error: " + error.message()).into_response();
}

}  // namespace korvan::api
