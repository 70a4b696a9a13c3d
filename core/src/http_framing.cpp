#include "core/src/http_framing.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace korvan::core {

namespace {

bool is_known_coding(std::string_view t) {
  for (std::string_view k : {"chunked", "gzip", "x-gzip", "deflate", "compress", "x-compress"})
    if (beast::iequals(t, k)) return true;
  return false;
}

}  // namespace

bool is_visible_text(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void RequestFraming::add_transfer_encoding(std::string_view value) {
  has_transfer_encoding_ = true;
  for_each_list_token(value, [this](std::string_view t) {
    // A coding's parameters do not change what it is.
    const auto coding = trim_ows(t.substr(0, t.find(';')));
    if (codings_++ == 0) first_coding_ = coding;
    last_coding_ = coding;
    if (beast::iequals(coding, "chunked")) ++chunked_;
    if (unknown_coding_.empty() && !is_known_coding(coding)) unknown_coding_ = coding;
  });
}

std::optional<FramingRefusal> RequestFraming::check() const {
  if (has_transfer_encoding_) {
    if (codings_ == 0) return FramingRefusal{400, "empty Transfer-Encoding"};
    // Without chunked last, the body's end cannot be told at all.
    if (!beast::iequals(last_coding_, "chunked"))
      return FramingRefusal{400, "Transfer-Encoding must end with chunked"};
    if (chunked_ > 1) return FramingRefusal{400, "chunked applied more than once"};
    if (content_length_) return FramingRefusal{400, "Transfer-Encoding together with Content-Length"};
    if (!unknown_coding_.empty())
      return FramingRefusal{501, "Transfer-Encoding " + std::string(unknown_coding_)};
    // Codings under the final chunked would reach the handler undeclared.
    if (codings_ > 1) return FramingRefusal{501, "Transfer-Encoding " + std::string(first_coding_)};
  }
  if (hosts_ > 1) return FramingRefusal{400, "several Host headers"};
  return std::nullopt;
}

std::optional<FramingRefusal> refusal_for_parse_error(const boost::system::error_code& ec, bool target_read) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // Still inside the request line at the limit: the target is too long.
    if (!target_read) return FramingRefusal{414, "URI Too Long"};
    return FramingRefusal{431, "Request Header Fields Too Large"};
  }
  if (ec.category() != http::make_error_code(http::error::bad_chunk).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  return FramingRefusal{400, ec.message()};
}

}  // namespace korvan::core
