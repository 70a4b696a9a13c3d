#pragma once
// POST /auth/token: trades the configured API key and secret for a bearer
// token valid for an hour with the role "admin".

#include <optional>
#include <string>

#include "api/src/auth.hpp"
#include "api/src/http.hpp"

namespace korvan::api {

inline constexpr std::uint64_t kTokenLifetimeSecs = 3600;

struct TokenRouteState {
  AuthState auth;
  // The configured pair. While either is unset or empty, every request is
  // answered 401: empty credentials never issue a token.
  std::optional<std::string> api_key;
  std::optional<core::Secret> api_secret;

  bool configured() const {
    return api_key && !api_key->empty() && api_secret && !api_secret->empty();
  }
};

HttpResponse get_token(const HttpRequest& request, const TokenRouteState& state);

}  // namespace korvan::api
