#include "proxy/src/heads_internal.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>

#include <charconv>

#include "core/src/http_framing.hpp"
#include "core/src/http_framing_beast.hpp"
#include "proxy/src/target.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;

namespace korvan::proxy {

namespace {

bool strip_needed(const Route& r) { return r.strip_prefix && r.path != "/"; }

std::string_view version_text(unsigned v) {
  switch (v) {
    case 10:
      return "1.0";
    case 11:
      return "1.1";
    case 20:
      return "2.0";
    case 30:
      return "3.0";
    default:
      return "0.9";
  }
}

std::string_view reason_for(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

bool is_hop_by_hop(http::field f) {
  switch (f) {
    case http::field::connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
    case http::field::proxy_connection:
      return true;
    default:
      return false;
  }
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

void append_number(std::string& out, std::uint64_t n, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, base);
  out.append(buf, end);
}

// Where a response head ends: the index just past its empty line (CRLF or a
// bare LF, as a recipient may accept), or 0 when it is not all there.
// `from`: where the search may start.
std::size_t find_head_end(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find('\n', from); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '\r') ++j;
    if (j < s.size() && s[j] == '\n') return j + 1;
  }
  return 0;
}

// The proxy's answer for a request refused for its framing.
ProxyError from_refusal(const core::FramingRefusal& r) {
  switch (r.status) {
    case 414:
      return ProxyError::target_too_long();
    case 431:
      return ProxyError::head_too_large();
    case 501:
      return ProxyError::not_implemented(r.reason);
    default:
      return ProxyError::invalid_request(r.reason);
  }
}

}  // namespace

void build_error_answer(std::string& h, const ProxyError& e, bool keep_alive, bool head_request) {
  const unsigned status = e.status_code();
  const std::string body = json_error_body(e);
  h.clear();
  h.append("HTTP/1.1 ");
  append_number(h, status);
  h.push_back(' ');
  h.append(reason_for(status));
  h.append("\r\ncontent-type: application/json\r\ncontent-length: ");
  append_number(h, body.size());
  h.append(keep_alive ? "\r\n\r\n" : "\r\nconnection: close\r\n\r\n");
  if (!head_request) h.append(body);
}

bool expects_continue(const ReqParser& p) {
  const auto& req = p.get();
  auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(core::trim_ows(it->value()), "100-continue");
}

bool build_request_head(std::string& h, ConnectionNames& names, const ProxyConfig& cfg, std::string_view client_ip,
                        const ReqParser& p, const Route& route, std::string_view path,
                        std::optional<std::string_view> query, BodyMode body, std::uint64_t length,
                        std::optional<std::string_view> host) {
  const auto& req = p.get();
  h.clear();

  names.clear();
  // One pass comparing field codes: cheaper than a lookup by name.
  for (const auto& f : req)
    if (f.name() == http::field::connection) names.add_value(f.value());
  bool upgrade = false;
  std::string_view upgrade_value;
  if (route.protocol == spec::Protocol::Websocket && names.contains("upgrade")) {
    auto it = req.find(http::field::upgrade);
    if (it != req.end() && beast::iequals(core::trim_ows(it->value()), "websocket")) {
      upgrade = true;
      upgrade_value = it->value();
    }
  }

  h.append(req.method_string());
  h.push_back(' ');
  if (strip_needed(route))
    h.append(route.strip_path(path));
  else
    h.append(path);
  if (query) {
    h.push_back('?');
    h.append(*query);
  }
  h.append(" HTTP/1.1\r\n");

  std::optional<std::string_view> xff, via;
  bool host_sent = false;
  for (const auto& f : req) {
    const auto name = f.name();
    if (is_hop_by_hop(name) || name == http::field::content_length || name == http::field::expect) continue;
    const auto ns = f.name_string();
    if (name == http::field::via) {
      if (!via) via = f.value();
      if (cfg.add_via) continue;
    } else if (name == http::field::host) {
      // At most one Host reaches here; an absolute target's authority replaces it.
      if (host) append_header(h, ns, *host);
      host_sent = true;
      continue;
    } else if (beast::iequals(ns, "x-forwarded-for")) {
      if (!xff) xff = f.value();
      if (cfg.add_x_forwarded_for) continue;
    } else if ((cfg.add_x_real_ip && beast::iequals(ns, "x-real-ip")) ||
               (cfg.add_x_forwarded_proto && beast::iequals(ns, "x-forwarded-proto")) ||
               (cfg.add_x_forwarded_host && beast::iequals(ns, "x-forwarded-host"))) {
      continue;
    }
    if (!names.empty() && names.contains(ns)) continue;
    append_header(h, ns, f.value());
  }
  if (host && !host_sent) append_header(h, "Host", *host);

  // Without the client's address (a socket whose peer could not be read)
  // the proxy vouches for no address: nothing is added, and a client's own
  // X-Real-IP is not passed on as if the proxy had set it.
  const bool client_known = !client_ip.empty();
  if (cfg.add_x_forwarded_for && !client_known && xff) append_header(h, "X-Forwarded-For", *xff);
  if (cfg.add_x_forwarded_for && client_known) {
    h.append("X-Forwarded-For: ");
    if (xff && core::is_visible_text(*xff) && !core::trim_ows(*xff).empty()) {
      h.append(*xff);
      h.append(", ");
    }
    h.append(client_ip);
    h.append("\r\n");
  }
  if (cfg.add_x_forwarded_proto) h.append("X-Forwarded-Proto: http\r\n");
  if (cfg.add_x_forwarded_host && host && !host->empty() && core::is_visible_text(*host))
    append_header(h, "X-Forwarded-Host", *host);
  if (cfg.add_x_real_ip && client_known) append_header(h, "X-Real-IP", client_ip);
  if (cfg.add_via) {
    h.append("Via: ");
    if (via && core::is_visible_text(*via) && !core::trim_ows(*via).empty()) {
      h.append(*via);
      h.append(", ");
    }
    h.append(version_text(req.version()));
    h.push_back(' ');
    h.append(cfg.via_name);
    h.append("\r\n");
  }
  if (upgrade) {
    h.append("Connection: Upgrade\r\n");
    append_header(h, "Upgrade", upgrade_value);
  }
  if (body == BodyMode::Length) {
    h.append("Content-Length: ");
    append_number(h, length);
    h.append("\r\n");
  } else if (body == BodyMode::Chunked) {
    h.append("Transfer-Encoding: chunked\r\n");
  }
  h.append("\r\n");
  return upgrade;
}

BodyMode build_response_head(std::string& h, ConnectionNames& names, const ResParser& rp, bool head_request,
                             unsigned client_version, bool& client_keep_alive, bool upgraded) {
  const auto& res = rp.get();
  const unsigned status = res.result_int();
  h.clear();
  h.append("HTTP/1.1 ");
  append_number(h, status);
  h.push_back(' ');
  h.append(res.reason());
  h.append("\r\n");

  names.clear();
  for (const auto& f : res)
    if (f.name() == http::field::connection) names.add_value(f.value());

  const bool no_body = head_request || status / 100 == 1 || status == 204 || status == 304;
  BodyMode mode = BodyMode::None;
  if (!no_body) {
    if (auto len = rp.content_length())
      mode = BodyMode::Length;
    else
      mode = client_version >= 11 ? BodyMode::Chunked : BodyMode::UntilClose;
  }
  for (const auto& f : res) {
    const auto name = f.name();
    if (is_hop_by_hop(name)) continue;
    // The length of a body that is not sent (HEAD, 304) stays as the backend
    // gave it; otherwise it is rewritten below.
    if (name == http::field::content_length && !(no_body && status != 204 && status / 100 != 1)) continue;
    if (!names.empty() && names.contains(f.name_string())) continue;
    append_header(h, f.name_string(), f.value());
  }
  if (mode == BodyMode::Length) {
    h.append("Content-Length: ");
    append_number(h, *rp.content_length());
    h.append("\r\n");
  } else if (mode == BodyMode::Chunked) {
    h.append("Transfer-Encoding: chunked\r\n");
  }
  if (mode == BodyMode::UntilClose) client_keep_alive = false;
  if (upgraded) {
    h.append("Connection: Upgrade\r\n");
    if (auto it = res.find(http::field::upgrade); it != res.end()) append_header(h, "Upgrade", it->value());
  } else if (!client_keep_alive) {
    h.append("Connection: close\r\n");
  } else if (client_version < 11) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  return mode;
}

Aw<beast::error_code> read_response_head(LoopSocket& sock, beast::flat_buffer& buf, std::size_t limit) {
  std::size_t scanned = 0;
  std::size_t end = 0;
  for (;;) {
    const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    end = find_head_end(have, scanned);
    if (end) break;
    if (have.size() >= limit) co_return http::error::header_limit;
    scanned = have.size() >= 2 ? have.size() - 2 : 0;
    const std::size_t room = std::min<std::size_t>(limit - have.size(), 16 * 1024);
    auto [ec, n] = co_await sock.async_read_some(buf.prepare(room), kNothrow);
    if (ec) co_return ec;
    buf.commit(n);
  }
  const std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
  std::size_t bare = 0;
  for (std::size_t i = have.find('\n'); i < end; i = have.find('\n', i + 1))
    if (i == 0 || have[i - 1] != '\r') ++bare;
  if (bare == 0) co_return beast::error_code{};
  std::string fixed;
  fixed.reserve(have.size() + bare);
  for (std::size_t i = 0; i < end; ++i) {
    if (have[i] == '\n' && (i == 0 || have[i - 1] != '\r')) fixed.push_back('\r');
    fixed.push_back(have[i]);
  }
  fixed.append(have.substr(end));
  buf.consume(buf.size());
  auto room = buf.prepare(fixed.size());
  asio::buffer_copy(room, asio::buffer(fixed));
  buf.commit(fixed.size());
  co_return beast::error_code{};
}

std::optional<ProxyError> check_framing(const ReqParser& p) {
  const auto& req = p.get();
  if (req.method() == http::verb::connect) return ProxyError::invalid_request("CONNECT is not supported");
  if (auto refused = core::check_request_framing(req)) return from_refusal(*refused);
  return std::nullopt;
}

namespace {

// The common Host: a name or IPv4 address of letters, digits and "-._~",
// with an optional port of at most five digits. Such a value is a valid
// uri-host and port as it stands; anything else takes the full parse.
bool is_plain_host(std::string_view v) {
  std::size_t i = 0;
  for (; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (!plain) break;
  }
  if (i == 0) return false;
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  const std::string_view port = v.substr(i + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_valid_host(std::string_view v) {
  if (is_plain_host(v)) return true;
  if (v.empty() || !core::is_visible_text(v) || v.find_first_of(" \t") != std::string_view::npos) return false;
  auto a = urls::parse_authority(v);
  return a && !a->has_userinfo() && !a->encoded_host().empty();
}

std::variant<Target, ProxyError> parse_target(std::string_view raw) {
  Target t;
  std::string_view path;
  if (raw.starts_with('/')) {
    auto u = urls::parse_origin_form(raw);
    if (!u) return ProxyError::invalid_request("Invalid URI: " + u.error().message());
    path = u->encoded_path();
    if (u->has_query()) t.query = std::string_view(u->encoded_query());
  } else {
    auto u = urls::parse_absolute_uri(raw);
    if (!u) return ProxyError::invalid_request("Invalid URI: " + u.error().message());
    if (!u->has_authority() || u->encoded_host().empty() || u->has_userinfo() ||
        !(beast::iequals(u->scheme(), "http") || beast::iequals(u->scheme(), "https")))
      return ProxyError::invalid_request("Invalid URI: not an http target");
    t.authority = std::string_view(u->encoded_host_and_port());
    t.authority_host = std::string_view(u->encoded_host());
    path = u->encoded_path();
    if (path.empty()) path = "/";
    if (u->has_query()) t.query = std::string_view(u->encoded_query());
  }
  auto n = normalize_path(path);
  if (!n.error.empty()) return ProxyError::invalid_request(n.error);
  t.path = std::move(n.path);
  return t;
}

std::optional<ProxyError> head_failure(const beast::error_code& ec, const ReqParser& p) {
  auto refused = core::refusal_for_parse_error(ec, !p.get().target().empty());
  if (!refused) return std::nullopt;
  return from_refusal(*refused);
}

}  // namespace korvan::proxy
