#include "api/src/extract.hpp"

#include <charconv>
#include <optional>

namespace korvan::api {

Extracted<std::vector<std::string>> extract_path(const PathParams& params,
                                                 std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  out.reserve(params.raw.size());
  auto name = names.begin();
  for (auto raw : params.raw) {
    std::string decoded = percent_decode(raw);
    if (!is_valid_utf8(decoded)) {
      std::string key = name != names.end() ? std::string(*name) : std::string("param");
      return text_response(400, "Invalid URL: Invalid UTF-8 in `" + key + "`");
    }
    out.push_back(std::move(decoded));
    if (name != names.end()) ++name;
  }
  return out;
}

bool is_json_content_type(const HttpRequest& request) {
  const std::string* ct = request.header("content-type");
  if (!ct) return false;
  std::string_view v = *ct;
  v = v.substr(0, v.find(';'));
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = v.substr(0, slash);
  std::string_view subtype = v.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<HttpResponse> json_body_precheck(const HttpRequest& request) {
  if (!is_json_content_type(request))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  if (request.body_too_large)
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  return std::nullopt;
}

HttpResponse json_body_rejection(const core::JsonError& error) {
  if (error.kind() == core::JsonErrc::Data)
    return text_response(422,
                         "Failed to deserialize the JSON body into the target type: " + error.display());
  return text_response(400, "Failed to parse the request body as JSON: " + error.display());
}

namespace {

HttpResponse query_rejection(std::string reason) {
  return text_response(400, "Failed to deserialize query string: " + reason);
}

std::optional<std::string> check_value(const QueryField& field, const std::string& value) {
  switch (field.kind) {
    case QueryField::Kind::U32: {
      if (value.empty()) return "cannot parse integer from empty string";
      std::string_view digits = value;
      if (digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty()) return "invalid digit found in string";
      for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
      std::uint32_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
      return std::nullopt;
    }
    case QueryField::Kind::Bool:
      if (value == "true" || value == "false") return std::nullopt;
      return "provided string was not `true` or `false`";
    case QueryField::Kind::Text:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Extracted<QueryValues> extract_query(const HttpRequest& request,
                                     std::initializer_list<QueryField> fields) {
  QueryValues out;
  out.values.resize(fields.size());
  std::string_view q = request.query();
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    size_t index = 0;
    for (const auto& f : fields) {
      if (f.key == key) break;
      ++index;
    }
    if (index == fields.size()) continue;  // unknown keys are ignored
    const QueryField& field = *(fields.begin() + index);
    if (out.values[index]) return query_rejection("duplicate field `" + key + "`");
    if (auto bad = check_value(field, value)) return query_rejection(key + ": " + *bad);
    out.values[index] = std::move(value);
  }
  return out;
}

}  // namespace korvan::api
