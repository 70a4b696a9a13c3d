#include "api/src/error.hpp"

#include "api/src/json_out.hpp"
#include "core/src/json_text.hpp"

namespace korvan::api {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan_api"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::InvalidConfig: return "invalid API configuration";
      case Errc::Listen: return "cannot open the API listener";
      case Errc::Serve: return "API server failure";
      case Errc::TokenCreate: return "cannot create token";
      case Errc::StorageDatabase: return "deployment store database error";
      case Errc::StorageSerialization: return "deployment store serialization error";
      case Errc::StorageNotFound: return "deployment not found in store";
      case Errc::StorageIo: return "deployment store I/O error";
    }
    return "unknown API error";
  }
};

struct VariantInfo {
  unsigned status;
  std::string_view code;
  std::string_view prefix;  // display prefix, or the whole text for RateLimited
  std::string_view name;    // variant name for the debug form
};

const VariantInfo& info(ApiError::Kind k) {
  static const VariantInfo table[] = {
      {401, "unauthorized", "Unauthorized: ", "Unauthorized"},
      {403, "forbidden", "Forbidden: ", "Forbidden"},
      {404, "not_found", "Not found: ", "NotFound"},
      {400, "bad_request", "Bad request: ", "BadRequest"},
      {409, "conflict", "Conflict: ", "Conflict"},
      {429, "rate_limited", "Rate limited", "RateLimited"},
      {500, "internal_error", "Internal error: ", "Internal"},
      {503, "service_unavailable", "Service unavailable: ", "ServiceUnavailable"},
      {422, "validation_error", "Validation error: ", "Validation"},
  };
  return table[static_cast<int>(k)];
}

}  // namespace

const std::error_category& api_category() {
  static const Category c;
  return c;
}

unsigned ApiError::status() const { return info(kind_).status; }
std::string_view ApiError::code() const { return info(kind_).code; }

std::string ApiError::display() const {
  const auto& i = info(kind_);
  if (kind_ == Kind::RateLimited) return std::string(i.prefix);
  std::string out(i.prefix);
  out += text_;
  return out;
}

std::string ApiError::debug() const {
  const auto& i = info(kind_);
  if (kind_ == Kind::RateLimited) return std::string(i.name);
  // The text is written as a quoted JSON string, which escapes quotes,
  // backslashes and control characters the way a debug form does.
  std::string out(i.name);
  out += '(';
  core::append_json_string(out, text_);
  out += ')';
  return out;
}

HttpResponse ApiError::into_response() const {
  JsonOut body;
  body.begin_object().key("error").string(code()).key("message").string(display()).end_object();
  return json_response(status(), std::move(body).take());
}

}  // namespace korvan::api
