#pragma once
// The heads the proxy reads and writes: the checks a request's target,
// framing and Host pass before it is routed, the head sent to the backend
// (hop-by-hop headers removed, forwarding headers written, framing rebuilt)
// and the one sent back to the client. Library-private (see
// server_internal.hpp).

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/src/arena.hpp"
#include "core/src/http_framing.hpp"
#include "proxy/src/config.hpp"
#include "proxy/src/error.hpp"
#include "proxy/src/routing.hpp"
#include "proxy/src/server_internal.hpp"

namespace korvan::proxy {

// Header fields are taken from their connection's arena (see server.cpp);
// a parser made without one takes them from the heap.
using FieldAllocator = core::ArenaAllocator<char>;
using ReqParser = boost::beast::http::request_parser<boost::beast::http::buffer_body, FieldAllocator>;
using ResParser = boost::beast::http::response_parser<boost::beast::http::buffer_body, FieldAllocator>;

// How a body is framed on the way out.
enum class BodyMode { None, Length, Chunked, UntilClose };

struct CaseInsensitiveHash {
  std::size_t operator()(std::string_view s) const {
    std::size_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ static_cast<unsigned char>(c | 0x20)) * 1099511628211ull;
    return h;
  }
};
struct CaseInsensitiveEqual {
  bool operator()(std::string_view a, std::string_view b) const { return boost::beast::iequals(a, b); }
};

// The names listed in Connection headers, case-insensitive and without
// repeats. A lookup costs constant time, so a head listing thousands of
// names is handled in time linear in its size.
class ConnectionNames {
 public:
  void clear() {
    small_.clear();
    big_.clear();
  }
  bool empty() const { return small_.empty() && big_.empty(); }
  // Adds the tokens of one Connection value; a value that is not text adds none.
  void add_value(std::string_view value) {
    if (!core::is_visible_text(value)) return;
    core::for_each_list_token(value, [this](std::string_view t) { add(t); });
  }
  bool contains(std::string_view name) const {
    if (!big_.empty()) return big_.contains(name);
    for (auto n : small_)
      if (boost::beast::iequals(n, name)) return true;
    return false;
  }

 private:
  static constexpr std::size_t kSmall = 8;
  void add(std::string_view t) {
    if (!big_.empty()) {
      big_.insert(t);
      return;
    }
    if (contains(t)) return;
    if (small_.size() < kSmall) {
      small_.push_back(t);
      return;
    }
    big_.insert(small_.begin(), small_.end());
    big_.insert(t);
    small_.clear();
  }
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view, CaseInsensitiveHash, CaseInsensitiveEqual> big_;
};

// The JSON error answer to `e` (its head alone for a HEAD request), into `h`.
void build_error_answer(std::string& h, const ProxyError& e, bool keep_alive, bool head_request);
// The request asks for "100 Continue" before it sends its body.
bool expects_continue(const ReqParser& p);

// Builds the head sent to the backend into `h`: the request line with `path`
// (the prefix stripped when the route says so) and `query`, the headers but
// hop-by-hop ones and every name listed in Connection (`names` is scratch
// space), the forwarding headers of `cfg`, the framing of `body`. `host`:
// the value sent as the Host header, in place of the client's (an empty one
// is sent empty; none: no Host is sent). `client_ip`: empty when the
// client's address is unknown, and then no address is vouched for. Returns
// whether the request asks for a websocket upgrade that the route allows.
bool build_request_head(std::string& h, ConnectionNames& names, const ProxyConfig& cfg, std::string_view client_ip,
                        const ReqParser& p, const Route& route, std::string_view path,
                        std::optional<std::string_view> query, BodyMode body, std::uint64_t length,
                        std::optional<std::string_view> host);
// Builds the head sent to the client into `h` and decides the body framing;
// clears `client_keep_alive` when the body can only end with the connection.
BodyMode build_response_head(std::string& h, ConnectionNames& names, const ResParser& rp, bool head_request,
                             unsigned client_version, bool& client_keep_alive, bool upgraded);

// Reads until `buf` holds a whole response head (at most `limit` bytes) and
// rewrites the bare LF line ends of that head to CRLF, which the parser
// insists on.
Aw<boost::system::error_code> read_response_head(LoopSocket& sock, boost::beast::flat_buffer& buf, std::size_t limit);

// The framing checks a request passes before anything of it is forwarded
// (core's, and no CONNECT): a body the proxy would frame differently from
// the backend is the way one request is smuggled inside another.
std::optional<ProxyError> check_framing(const ReqParser& p);
// A Host value: uri-host with an optional port and nothing else.
bool is_valid_host(std::string_view v);

struct Target {
  std::string path;  // normalised
  std::optional<std::string_view> query;
  std::optional<std::string_view> authority;       // of an absolute target: host and port
  std::optional<std::string_view> authority_host;  // the same without its port
};

// The target in origin form or absolute form, its path normalised.
std::variant<Target, ProxyError> parse_target(std::string_view raw);

// The answer to a request head that could not be read, or none when the
// client is gone (or went silent) and nothing is owed.
std::optional<ProxyError> head_failure(const boost::system::error_code& ec, const ReqParser& p);

}  // namespace korvan::proxy
