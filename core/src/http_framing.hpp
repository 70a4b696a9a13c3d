#pragma once
// How an HTTP/1.1 server decides where a request ends, shared by every server
// of the process (the reverse proxy and the API). A request whose body two
// readers could delimit differently is the way a second request is smuggled
// inside the first, so such a request gets one error answer and its
// connection is closed: nothing after a misframed head is ever read as a
// request.
//
// The rules, checked on the head before anything of the body is read:
// - Transfer-Encoding: its last coding must be `chunked` (400 otherwise, as
//   for `gzip`, `chunked, identity` or `"chunked"`); `chunked` may appear
//   only once (400); a coding this server does not apply beneath `chunked`
//   gets 501. An empty Transfer-Encoding is 400.
// - Transfer-Encoding together with Content-Length: 400.
// - More than one Host header: 400.
// What the HTTP parser refuses (bad chunk sizes, chunk lines ended by a bare
// LF, a trailer that carries Content-Length, two differing lengths, a head
// over its limit) is mapped by `refusal_for_parse_error`: 400, or 414 for a
// request line over the head limit and 431 for a header section over it.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::core {

// Visible ASCII, space and tab: what a header value may hold to be read as text.
bool is_visible_text(std::string_view s);
// `s` without leading and trailing spaces and tabs.
std::string_view trim_ows(std::string_view s);

// Calls `f` with every non-empty, trimmed element of a comma-separated list.
template <class F>
void for_each_list_token(std::string_view value, F&& f) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto token = trim_ows(value.substr(0, comma));
    if (!token.empty()) f(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// A request refused for how it is framed: the status of the answer and why.
// The connection is closed after the answer.
struct FramingRefusal {
  unsigned status = 400;  // 400, 414, 431 or 501
  std::string reason;
};

// Collects, field by field, what a request head says about its framing,
// then judges it. The values handed in must outlive the check.
class RequestFraming {
 public:
  // Once per Transfer-Encoding field, in the order of the head.
  void add_transfer_encoding(std::string_view value);
  // Once per Content-Length field.
  void add_content_length() { content_length_ = true; }
  // Once per Host field.
  void add_host() { ++hosts_; }

  // The refusal the head earns, or none when its body can be delimited.
  std::optional<FramingRefusal> check() const;

 private:
  bool has_transfer_encoding_ = false;
  std::size_t codings_ = 0;
  std::size_t chunked_ = 0;  // how many of the codings are `chunked`
  std::string_view first_coding_;
  std::string_view last_coding_;
  std::string_view unknown_coding_;  // the first coding not known here
  bool content_length_ = false;
  std::size_t hosts_ = 0;
};

// The answer owed for a request the HTTP parser refused while reading its
// head or body, or none when the client went away or stopped mid-message
// (nothing is owed to it). `target_read`: the parser had read the request
// target, so a limit reached is the header section's (431), not the request
// line's (414).
std::optional<FramingRefusal> refusal_for_parse_error(const boost::system::error_code& ec, bool target_read);

}  // namespace korvan::core
