#include "api/src/http.hpp"

#include "core/src/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvan::api {

namespace {

// Room for the content type and the headers the router's layers add to every
// answer (CORS), so that adding them moves nothing.
constexpr std::size_t kUsualResponseHeaders = 4;

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_safe_header_text(std::string_view text) {
  // Eight bytes at a time: a word holds one of the three bytes exactly when
  // one of its bytes, XORed with that byte, is zero.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (has_zero(w) || has_zero(w ^ ('\r' * kOnes)) || has_zero(w ^ ('\n' * kOnes))) return false;
  }
  for (; i < text.size(); ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  return true;
}

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

void HttpResponse::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

HttpResponse json_response(unsigned status, std::string body) {
  HttpResponse r;
  r.headers.reserve(kUsualResponseHeaders);
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kJsonContentType));
  r.body = std::move(body);
  return r;
}

HttpResponse json_response(unsigned status, std::shared_ptr<const std::string> body) {
  HttpResponse r;
  r.headers.reserve(kUsualResponseHeaders);
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kJsonContentType));
  r.shared_body = std::move(body);
  return r;
}

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse r;
  r.headers.reserve(kUsualResponseHeaders);
  r.status = status;
  r.headers.emplace_back("content-type", std::string(kTextContentType));
  r.body = std::move(body);
  return r;
}

HttpResponse empty_response(unsigned status) {
  HttpResponse r;
  r.status = status;
  return r;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }
std::string form_decode(std::string_view text) { return decode(text, true); }

bool is_valid_utf8(std::string_view text) { return core::is_valid_utf8(text); }

}  // namespace korvan::api
