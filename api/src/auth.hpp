#pragma once
// Bearer tokens: HS256 JSON Web Tokens signed with the server's token-signing
// secret. Tokens are self-contained; the server keeps no record of issued
// tokens and a token stays usable until it expires.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/src/error.hpp"
#include "api/src/http.hpp"
#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::api {

// The token payload. The member order is the key order of the payload JSON
// that `create_token` writes.
struct Claims {
  std::string sub;
  std::uint64_t exp = 0;  // seconds since the UNIX epoch
  std::uint64_t iat = 0;
  std::string iss;
  std::vector<std::string> roles;

  // True when `exp` is strictly before the current second (no leeway).
  bool is_expired() const;
  bool is_expired_at(std::uint64_t now) const { return exp < now; }
  bool operator==(const Claims&) const = default;
};

inline constexpr std::string_view kTokenIssuer = "korvan";
// Leeway of the expiry check inside verification; the extractor's own expiry
// test has none, so the last minute of a token answers "Token expired".
inline constexpr std::uint64_t kExpiryLeewaySecs = 60;

// Carries the token-signing secret to the code that needs it.
struct AuthState {
  core::Secret jwt_secret;
};

// Signs a token for `subject` with `roles`, valid `lifetime_secs` from now.
// The header is {"typ":"JWT","alg":"HS256"} and the payload holds sub, exp,
// iat, iss ("korvan") and roles, in that order. Fails (Errc::TokenCreate) with
// the signer's own error text, e.g. for a subject that is not UTF-8.
core::Result<std::string> create_token(std::string_view subject,
                                       const std::vector<std::string>& roles,
                                       std::uint64_t lifetime_secs, const core::Secret& secret);
// The same with the clock read by the caller (seconds since the UNIX epoch).
core::Result<std::string> create_token_at(std::string_view subject,
                                          const std::vector<std::string>& roles,
                                          std::uint64_t lifetime_secs, const core::Secret& secret,
                                          std::uint64_t now);

// Checks a token: three base64url parts, header algorithm HS256 only, the
// signature (compared in constant time), then the payload read into Claims,
// then exp (60 s leeway), iss == "korvan" and no `aud`. Fails with
// Unauthorized "Invalid token: <reason>" and logs WARN "Token verification
// failed". Reasons: InvalidToken, InvalidAlgorithm, InvalidSignature,
// ExpiredSignature, InvalidIssuer, InvalidAudience, or "Base64 error: ...",
// "JSON error: ...", "UTF-8 error: ...".
ApiResult<Claims> verify_token(const core::Secret& secret, std::string_view token);
ApiResult<Claims> verify_token_at(const core::Secret& secret, std::string_view token,
                                  std::uint64_t now);

// The authenticated caller.
struct AuthUser {
  Claims claims;

  // Passes when the caller's roles hold `role` or "admin"; else Forbidden
  // "Role '<role>' required".
  ApiResult<bool> require_role(std::string_view role) const;
  // Passes when the caller holds any of `roles` or "admin"; else Forbidden
  // "Role '<named>' required".
  ApiResult<bool> require_any_role(std::initializer_list<std::string_view> roles,
                                   std::string_view named) const;
};

// Runs on the request head only: the Authorization header must be visible
// ASCII, begin with exactly "Bearer ", and carry a token that verifies and has
// not expired. `state` is the AuthState attached to the request (null: 500
// "Auth state not configured").
ApiResult<AuthUser> authenticate(const HttpRequest& request, const AuthState* state);

// Seconds since the UNIX epoch, fractions dropped.
std::uint64_t unix_now();

}  // namespace korvan::api
