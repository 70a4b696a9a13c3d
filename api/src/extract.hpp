#pragma once
// What a handler reads from a request beyond its head: path parameters, the
// query string and a JSON body. Their refusals are plain-text answers, not the
// JSON error body, with these beginnings:
//   415 "Expected request with `Content-Type: application/json`"
//   413 "Failed to buffer the request body: length limit exceeded"
//   400 "Failed to parse the request body as JSON: <reason>"
//   422 "Failed to deserialize the JSON body into the target type: <reason>"
//   400 "Failed to deserialize query string: <reason>"
//   400 "Invalid URL: <reason>"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/src/http.hpp"
#include "core/src/json_reader.hpp"

namespace korvan::api {

// A value or the answer that refuses the request.
template <class T>
using Extracted = std::variant<T, HttpResponse>;

// The raw (still percent-encoded) path parameters of the matched route, in
// route order.
struct PathParams {
  std::vector<std::string_view> raw;
};

// Percent-decodes each parameter; a parameter that is not UTF-8 once decoded
// is refused with 400 "Invalid URL: Invalid UTF-8 in `<name>`".
Extracted<std::vector<std::string>> extract_path(const PathParams& params,
                                                 std::initializer_list<std::string_view> names);

// True for "application/json" and any "application/<x>+json", parameters
// allowed, case-insensitive.
bool is_json_content_type(const HttpRequest& request);

// The refusal of a body that cannot be read as JSON at all (415, 413), if any.
std::optional<HttpResponse> json_body_precheck(const HttpRequest& request);
// The refusal for a reading error: 400 for malformed JSON, 422 for JSON that
// does not fit the record.
HttpResponse json_body_rejection(const core::JsonError& error);

// Reads the body with `reader` (a JsonRecord's reader or similar).
template <class F>
auto extract_json(const HttpRequest& request, F reader)
    -> Extracted<std::decay_t<decltype(*reader(std::declval<core::JsonSource&>()))>> {
  if (auto refused = json_body_precheck(request)) return std::move(*refused);
  auto value = core::json_read_text(request.body, reader);
  if (!value) return json_body_rejection(value.error());
  return std::move(*value);
}

// Query strings: '&'-separated "key=value" pairs, form-decoded. Unknown keys
// are ignored; a key given twice is refused.
struct QueryField {
  std::string_view key;
  enum class Kind { U32, Bool, Text } kind;
};
struct QueryValues {
  // One entry per declared field, in declaration order; empty when absent.
  std::vector<std::optional<std::string>> values;
};
Extracted<QueryValues> extract_query(const HttpRequest& request,
                                     std::initializer_list<QueryField> fields);

}  // namespace korvan::api
