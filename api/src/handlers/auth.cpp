#include "api/src/handlers/auth.hpp"

#include <openssl/crypto.h>

#include "api/src/extract.hpp"
#include "api/src/json_out.hpp"

namespace korvan::api {

namespace {

struct TokenRequest {
  std::string api_key;
  std::string api_secret;
};

const core::JsonRecord<TokenRequest>& token_request_record() {
  static const core::JsonRecord<TokenRequest> r(
      "struct TokenRequest",
      {core::json_required("api_key", &TokenRequest::api_key),
       core::json_required("api_secret", &TokenRequest::api_secret)},
      core::JsonUnknownKeys::Skip);
  return r;
}

// Equal length and bytes, compared without an early exit so that the time
// taken says nothing about where a guess went wrong.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

HttpResponse get_token(const HttpRequest& request, const TokenRouteState& state) {
  if (!state.configured()) return ApiError::unauthorized("Invalid credentials").into_response();
  auto body = extract_json(request, token_request_record().reader());
  if (auto* refused = std::get_if<HttpResponse>(&body)) return std::move(*refused);
  auto& req = std::get<TokenRequest>(body);
  // Both comparisons always run.
  bool key_ok = same_bytes(req.api_key, *state.api_key);
  bool secret_ok = same_bytes(req.api_secret, state.api_secret->expose());
  if (!(key_ok && secret_ok)) return ApiError::unauthorized("Invalid credentials").into_response();

  auto token = create_token(req.api_key, {"admin"}, kTokenLifetimeSecs, state.auth.jwt_secret);
  if (!token)
    return ApiError::internal("Failed to create token: " + token.error().message()).into_response();
  JsonOut j;
  j.begin_object()
      .key("access_token").string(*token)
      .key("token_type").string("Bearer")
      .key("expires_in").number(kTokenLifetimeSecs)
      .end_object();
  return json_response(200, std::move(j).take());
}

}  // namespace korvan::api
