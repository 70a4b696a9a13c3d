#pragma once
// The errors of the API library: `Errc` classifies core::Error values of this
// library (server start-up, token signing), and `ApiError` is what a request
// fails with and how the client sees it.

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "api/src/http.hpp"

namespace korvan::api {

enum class Errc {
  InvalidConfig = 1,  // a router setting that cannot be served (CORS)
  Listen,             // the listener could not be opened
  Serve,              // the server failed while serving
  TokenCreate,        // a token could not be signed
  // Failures of a deployment store; their messages are the display texts
  // "Database error: ...", "Serialization error: ...", "Deployment not found:
  // ...", "IO error: ...".
  StorageDatabase,
  StorageSerialization,
  StorageNotFound,
  StorageIo,
};

const std::error_category& api_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), api_category()}; }

// One failure of a request. Every variant but RateLimited carries the detail
// text supplied by the code that failed; the client receives it inside the
// `ErrorResponse` body {"error": <code>, "message": <display>}.
class ApiError {
 public:
  enum class Kind {
    Unauthorized,
    Forbidden,
    NotFound,
    BadRequest,
    Conflict,
    RateLimited,
    Internal,
    ServiceUnavailable,
    Validation,
  };

  ApiError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static ApiError unauthorized(std::string t) { return {Kind::Unauthorized, std::move(t)}; }
  static ApiError forbidden(std::string t) { return {Kind::Forbidden, std::move(t)}; }
  static ApiError not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static ApiError bad_request(std::string t) { return {Kind::BadRequest, std::move(t)}; }
  static ApiError conflict(std::string t) { return {Kind::Conflict, std::move(t)}; }
  static ApiError rate_limited() { return {Kind::RateLimited, {}}; }
  static ApiError internal(std::string t) { return {Kind::Internal, std::move(t)}; }
  static ApiError service_unavailable(std::string t) {
    return {Kind::ServiceUnavailable, std::move(t)};
  }
  static ApiError validation(std::string t) { return {Kind::Validation, std::move(t)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  unsigned status() const;
  std::string_view code() const;
  // "Not found: <text>", or "Rate limited".
  std::string display() const;
  // `NotFound("<text>")`, or `RateLimited`: the form written into log fields.
  std::string debug() const;

  // The complete answer: the variant's status, "content-type: application/json"
  // and the compact ErrorResponse body.
  HttpResponse into_response() const;

 private:
  Kind kind_;
  std::string text_;
};

// A value or the ApiError that answers the request instead.
template <class T>
class [[nodiscard]] ApiResult {
 public:
  ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ApiResult(ApiError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  ApiError& error() { return std::get<1>(v_); }
  const ApiError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ApiError> v_;
};

}  // namespace korvan::api

template <>
struct std::is_error_code_enum<korvan::api::Errc> : std::true_type {};
