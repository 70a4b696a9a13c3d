#pragma once
// The server-independent shape of one HTTP exchange. The router and the
// handlers work on these values only, so they never see the HTTP library that
// the server uses.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::api {

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request-target as sent: path and optional "?query"
  unsigned version = 11;  // 10, 11 or 20 (HTTP/2)
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // Set by the server when the body exceeded its limit and was not read; the
  // JSON body reader answers 413 for it (after the token check has run).
  bool body_too_large = false;
  // The client's address as the server saw it ("127.0.0.1", "::1"); empty
  // when the request did not come over a socket.
  std::string peer;

  // The first header of that name (names compare case-insensitively).
  const std::string* header(std::string_view name) const;
  // The path part of the target (before '?'), and the query (after it, or empty).
  std::string_view path() const;
  std::string_view query() const;
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string body;
  // When set, the body is this text, shared with a cache, and `body` is
  // empty: a large answer that many requests repeat is sent without a copy.
  std::shared_ptr<const std::string> shared_body;

  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }

  void set_header(std::string name, std::string value);
  const std::string* header(std::string_view name) const;
};

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

HttpResponse json_response(unsigned status, std::string body);
HttpResponse json_response(unsigned status, std::shared_ptr<const std::string> body);
HttpResponse text_response(unsigned status, std::string body);
HttpResponse empty_response(unsigned status);

bool iequals(std::string_view a, std::string_view b);

// False when `text` holds CR, LF or NUL: a header name or value with one
// would split the answer's head, so the server leaves such a header out.
bool is_safe_header_text(std::string_view text);

// Percent-decodes `text` ("%2F" -> "/"; '+' is left alone, as in paths).
// A '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);
// Same for query components, where '+' stands for a space.
std::string form_decode(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace korvan::api
