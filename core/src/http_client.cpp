#include "core/src/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cctype>
#include <mutex>
#include <variant>

#include "core/src/connection_pool.hpp"
#include "core/src/own_strand.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace urls = boost::urls;
using tcp = boost::asio::ip::tcp;

namespace korvan::core {

namespace {

class HttpCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan.http"; }
  std::string message(int ev) const override {
    switch (static_cast<HttpErrc>(ev)) {
      case HttpErrc::InvalidUrl: return "invalid URL";
      case HttpErrc::Resolve: return "host name resolution failed";
      case HttpErrc::Connect: return "connection failed";
      case HttpErrc::Tls: return "TLS failure";
      case HttpErrc::NotTls: return "server does not speak TLS";
      case HttpErrc::Timeout: return "timed out";
      case HttpErrc::Io: return "connection error";
      case HttpErrc::Protocol: return "invalid HTTP answer";
      case HttpErrc::BodyTooLarge: return "response body too large";
      case HttpErrc::TooManyRedirects: return "too many redirects";
      case HttpErrc::BadRedirect: return "invalid redirect";
      case HttpErrc::Aborted: return "download aborted";
    }
    return "unknown HTTP client error";
  }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Where one hop of a request goes.
struct Target {
  bool tls = false;
  std::string host;         // for resolving and certificate checks: no brackets
  std::string port;
  std::string host_header;  // as the Host field: brackets and non-default port kept
  std::string target;       // path and query, at least "/"
  std::string origin;       // "scheme://host:port", for messages and redirect rules
};

Result<Target> parse_target(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return Error::make("Failed to parse URL: " + parsed.error().message(), HttpErrc::InvalidUrl);
  }
  urls::url_view u = *parsed;
  Target t;
  std::string scheme(u.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), ::tolower);
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Error::make("Failed to parse URL: unsupported scheme '" + scheme + "'",
                       HttpErrc::InvalidUrl);
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return Error::make("Failed to parse URL: no host", HttpErrc::InvalidUrl);
  }
  t.host = std::string(u.encoded_host_address());
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host());
  bool default_port = (t.tls && t.port == "443") || (!t.tls && t.port == "80");
  if (!default_port) t.host_header += ":" + t.port;
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  t.origin = scheme + "://" + std::string(u.encoded_host()) + ":" + t.port;
  return t;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Deadline bookkeeping: each I/O step gets the read timeout, cut short by the
// whole request's deadline when one is set.
struct Clock {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::steady_clock::duration step(std::chrono::milliseconds limit) const {
    std::chrono::steady_clock::duration d = limit;
    if (deadline) {
      auto left = *deadline - std::chrono::steady_clock::now();
      if (left < d) d = std::max(left, std::chrono::steady_clock::duration::zero());
    }
    return d;
  }
};

Error io_error(const boost::system::error_code& ec, const std::string& what) {
  HttpErrc code = HttpErrc::Io;
  std::string detail = ec.message();
  // Nothing else cancels a connection's operations: an aborted one is the
  // stream's timer closing the socket.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    code = HttpErrc::Timeout;
    detail = "timed out";
  } else if (ec == http::error::body_limit) {
    code = HttpErrc::BodyTooLarge;
    detail = "response body exceeds the size limit";
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    detail = "connection closed before the answer was complete";
  } else if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
    code = HttpErrc::Protocol;
  }
  return Error::make(detail).with_context(what, code);
}

bool is_not_tls_error(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_UNKNOWN_PROTOCOL;
}

// The failures by which a connection shows that its peer has closed it.
bool is_closed_error(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using UnixStream = beast::basic_stream<asio::local::stream_protocol>;

// One connection of the client, made for one pool key (see `pool_key`) and
// only ever used for requests to it. Its streams run on a strand of their own.
class Connection final : public PooledConnection {
 public:
  std::variant<std::monostate, beast::tcp_stream, TlsStream, UnixStream> stream;
  // Read buffers, kept with the connection so that its later requests do not
  // allocate (and fault in) them again: the head buffer, empty between
  // requests, and the body window of chunked or unannounced bodies.
  beast::flat_buffer buffer;
  std::vector<char> chunk;

  Executor executor() {
    return std::visit(
        [](auto& s) -> Executor {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            KORVAN_CHECK(!"connection without a stream");
            return {};
          } else {
            return beast::get_lowest_layer(s).get_executor();
          }
        },
        stream);
  }

  // PooledConnection
  int native_handle() override {
    return std::visit(
        [](auto& s) -> int {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return -1;
          } else {
            return beast::get_lowest_layer(s).socket().native_handle();
          }
        },
        stream);
  }
};

// One hop of a request on one connection: what goes in, and what came of it.
struct Hop {
  Hop(const Target& t, const HttpRequest& req, const Clock& clock, bool follow)
      : t(t), req(req), clock(clock), follow(follow) {}

  const Target& t;
  const HttpRequest& req;
  const Clock& clock;
  const bool follow;
  // In: a pooled connection, or null for a new one. Out: the connection when
  // it may serve another request, else null.
  std::unique_ptr<Connection> conn;
  std::optional<Result<HttpResponse>> result;
  bool reusable = false;
  // The connection broke before the first byte of the answer...
  bool closed_before_answer = false;
  // ...or even before the first byte of the request left.
  bool unsent = false;
};

class BeastHttpClient final : public HttpClient {
 public:
  explicit BeastHttpClient(HttpClientOptions options)
      : options_(std::move(options)),
        pool_(ConnectionPoolSettings{options_.max_idle_per_origin, options_.idle_timeout}) {}

  Task<Result<HttpResponse>> request(HttpRequest req) override {
    Clock clock;
    if (req.total_timeout) clock.deadline = std::chrono::steady_clock::now() + *req.total_timeout;
    std::string url = req.url;
    std::optional<std::string> first_origin;
    bool stripped = false;
    for (int hop = 0;; ++hop) {
      auto target = parse_target(url);
      if (!target) co_return std::move(target).error();
      if (!first_origin) first_origin = target->origin;
      // Credentials belong to the origin the caller addressed; once a redirect
      // leaves it they are gone for the rest of the chain, even if a later
      // hop comes back.
      if (!stripped && target->origin != *first_origin) {
        req.headers.remove("Authorization");
        req.headers.remove("Proxy-Authorization");
        req.headers.remove("Cookie");
        stripped = true;
      }
      bool follow = req.max_redirects > 0;
      auto resp = co_await send_once(*target, req, clock, follow);
      if (!resp) co_return std::move(resp).error();
      resp->url = url;
      auto location = resp->headers.get("Location");
      if (!follow || !is_redirect_status(resp->status) || !location) co_return std::move(*resp);
      if (hop >= req.max_redirects) {
        co_return Error::make("more than " + std::to_string(req.max_redirects) +
                              " redirects, last from " + target->origin)
            .with_context("Failed to follow redirects", HttpErrc::TooManyRedirects);
      }
      auto base = urls::parse_uri(url);
      auto ref = urls::parse_uri_reference(*location);
      if (!base || !ref) {
        co_return Error::make("unusable Location in a redirect from " + target->origin)
            .with_context("Failed to follow redirects", HttpErrc::BadRedirect);
      }
      urls::url next;
      auto resolved = urls::resolve(*base, *ref, next);
      if (!resolved) {
        co_return Error::make("unusable Location in a redirect from " + target->origin)
            .with_context("Failed to follow redirects", HttpErrc::BadRedirect);
      }
      next.remove_fragment();
      url = std::string(next.buffer());
      if (resp->status == 303 ||
          ((resp->status == 301 || resp->status == 302) && iequals(req.method, "POST"))) {
        if (!iequals(req.method, "HEAD")) req.method = "GET";
        req.body.clear();
        req.headers.remove("Content-Type");
        req.headers.remove("Content-Length");
      }
    }
  }

 private:
  ssl::context& tls_context() {
    std::call_once(tls_once_, [this] {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      boost::system::error_code ec;
      // OpenSSL's default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
      tls_->set_default_verify_paths(ec);
      tls_->set_verify_mode(ssl::verify_peer, ec);
    });
    return *tls_;
  }

  // Runs one hop of a request: a pooled connection to the hop's origin when
  // one is usable, else a new one; a reused connection that turns out to be
  // closed by the server is replaced once (see `may_retry`).
  Task<Result<HttpResponse>> send_once(const Target& t, const HttpRequest& req, const Clock& clock,
                                       bool follow) {
    auto ex = co_await asio::this_coro::executor;
    const std::string key = pool_key(t, req);
    for (int attempt = 0;; ++attempt) {
      Hop hop(t, req, clock, follow);
      if (attempt == 0) hop.conn.reset(static_cast<Connection*>(pool_.take(ex, key).release()));
      const bool reused = hop.conn != nullptr;
      // Each connection lives on its own strand, and so does every hop on
      // it: the stream's timer handler and its I/O completions touch the same
      // state and would otherwise race on the multi-threaded runtime.
      Executor strand = reused ? hop.conn->executor() : Executor(asio::make_strand(ex));
      co_await run_on(strand, run_hop(hop));
      if (hop.conn) pool_.park(ex, key, std::move(hop.conn));
      if (attempt == 0 && reused && may_retry(hop, req)) continue;
      co_return std::move(*hop.result);
    }
  }

  // A request that failed on a reused connection before any byte of the
  // answer arrived most likely met a connection the server had closed while
  // it sat idle; it goes again on a new connection when sending it twice is
  // harmless: it never reached the wire, or its method is idempotent.
  static bool may_retry(const Hop& hop, const HttpRequest& req) {
    if (hop.result->has_value() || !hop.closed_before_answer) return false;
    if (hop.unsent) return true;
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE"}) {
      if (iequals(req.method, method)) return true;
    }
    return false;
  }

  // Everything that makes a connection unfit for another request's origin:
  // the socket path, or the scheme, host (the TLS server name and the name
  // the certificate was checked against) and port.
  static std::string pool_key(const Target& t, const HttpRequest& req) {
    if (!req.unix_socket.empty()) return "unix:" + req.unix_socket;
    std::string key = t.origin;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return key;
  }

  // Runs on the connection's strand. Leaves the connection in `hop.conn`
  // only when it may serve another request.
  Task<void> run_hop(Hop& hop) {
    if (!hop.conn) {
      auto made = co_await connect(hop.t, hop.req, hop.clock);
      if (!made) {
        hop.result.emplace(std::move(made).error());
        co_return;
      }
      hop.conn = std::move(*made);
    }
    const std::string origin =
        hop.req.unix_socket.empty() ? hop.t.origin : "unix:" + hop.req.unix_socket;
    auto& stream = hop.conn->stream;
    if (auto* plain = std::get_if<beast::tcp_stream>(&stream)) {
      co_await exchange(*plain, hop, origin);
    } else if (auto* tls = std::get_if<TlsStream>(&stream)) {
      co_await exchange(*tls, hop, origin);
    } else if (auto* local = std::get_if<UnixStream>(&stream)) {
      co_await exchange(*local, hop, origin);
    }
    if (!hop.reusable) hop.conn.reset();
  }

  Task<Result<std::unique_ptr<Connection>>> connect(const Target& t, const HttpRequest& req,
                                                    const Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Connection>();
    if (!req.unix_socket.empty()) {
      auto& stream = conn->stream.emplace<UnixStream>(ex);
      stream.expires_after(clock.step(req.connect_timeout));
      auto [ec] = co_await stream.async_connect(
          asio::local::stream_protocol::endpoint(req.unix_socket), nothrow);
      if (ec) {
        co_return Error::make(ec == beast::error::timeout ? "timed out" : ec.message())
            .with_context("Failed to connect to unix:" + req.unix_socket,
                          ec == beast::error::timeout ? HttpErrc::Timeout : HttpErrc::Connect);
      }
      co_return conn;
    }

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    if (rec) {
      co_return Error::make(rec.message())
          .with_context("Failed to resolve " + t.origin, HttpErrc::Resolve);
    }
    beast::tcp_stream tcp_stream(ex);
    tcp_stream.expires_after(clock.step(req.connect_timeout));
    auto [cec, ep] = co_await tcp_stream.async_connect(endpoints, nothrow);
    if (cec) {
      bool timed_out = cec == beast::error::timeout || cec == asio::error::operation_aborted;
      HttpErrc code = timed_out ? HttpErrc::Timeout : HttpErrc::Connect;
      co_return Error::make(timed_out ? "timed out" : cec.message())
          .with_context("Failed to connect to " + t.origin, code);
    }
    tcp_stream.socket().set_option(tcp::no_delay(true));
    if (!t.tls) {
      conn->stream.emplace<beast::tcp_stream>(std::move(tcp_stream));
      co_return conn;
    }

    auto& tls = conn->stream.emplace<TlsStream>(std::move(tcp_stream), tls_context());
    boost::system::error_code addr_ec;
    asio::ip::make_address(t.host, addr_ec);
    if (addr_ec) {
      // SNI carries host names only, never IP literals.
      SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
    }
    tls.set_verify_callback(ssl::host_name_verification(t.host));
    beast::get_lowest_layer(tls).expires_after(clock.step(req.connect_timeout));
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
    if (hec) {
      bool timed_out = hec == beast::error::timeout || hec == asio::error::operation_aborted;
      std::string detail = timed_out ? "timed out" : hec.message();
      if (is_not_tls_error(hec)) detail += " (the server does not speak TLS)";
      long verify = SSL_get_verify_result(tls.native_handle());
      if (verify != X509_V_OK) detail += ": " + std::string(X509_verify_cert_error_string(verify));
      co_return Error::make(detail).with_context(
          "Failed to establish TLS with " + t.origin,
          timed_out ? HttpErrc::Timeout : is_not_tls_error(hec) ? HttpErrc::NotTls : HttpErrc::Tls);
    }
    co_return conn;
  }

  // Sends the hop's request and reads its answer. Fills `hop.result`, and
  // sets `hop.reusable` only when the answer was read to its exact end and
  // both sides keep the connection open.
  template <class Stream>
  Task<void> exchange(Stream& stream, Hop& hop, const std::string& origin) {
    const HttpRequest& req = hop.req;
    const Clock& clock = hop.clock;
    const Target& t = hop.t;
    http::request<http::string_body> msg;
    msg.version(11);
    http::verb verb = http::string_to_verb(req.method);
    if (verb == http::verb::unknown) msg.method_string(req.method);
    else msg.method(verb);
    msg.target(t.target);
    msg.set(http::field::host, t.host_header);
    if (!req.headers.contains("User-Agent")) msg.set(http::field::user_agent, options_.user_agent);
    // A caller's Connection field (close, Upgrade) is a say over this
    // connection's future: only plain keep-alive leaves it to the answer.
    bool caller_lets_keep = true;
    for (const auto& [name, value] : req.headers.entries()) {
      // A caller's Host (a signed S3 request carries one) replaces ours.
      if (iequals(name, "Host")) msg.set(http::field::host, value);
      else msg.insert(name, value);
      if (iequals(name, "Connection") && !iequals(value, "keep-alive")) caller_lets_keep = false;
    }
    bool head = verb == http::verb::head;
    if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put ||
        verb == http::verb::patch) {
      msg.body() = req.body;
      msg.prepare_payload();
    }

    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(clock.step(req.read_timeout));
    auto [wec, written] = co_await http::async_write(stream, msg, nothrow);
    if (wec) {
      hop.closed_before_answer = is_closed_error(wec);
      hop.unsent = written == 0;
      hop.result.emplace(io_error(wec, "Failed to send request to " + origin));
      co_return;
    }

    // Beast reads no more than the buffer's free capacity (at least 512
    // bytes) per call: a roomy buffer keeps large bodies from trickling in
    // through thousands of tiny reads.
    beast::flat_buffer& buffer = hop.conn->buffer;
    buffer.clear();
    buffer.reserve(256 * 1024);
    HttpResponse out;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(req.max_body_size);
    if (head) parser.skip(true);
    lowest.expires_after(clock.step(req.read_timeout));
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (hec) {
      hop.closed_before_answer = is_closed_error(hec) && !parser.got_some() && buffer.size() == 0;
      hop.result.emplace(io_error(hec, "Failed to read answer from " + origin));
      co_return;
    }
    fill_head(parser.get(), out);
    // Where body bytes go: nowhere for a redirect about to be followed, the
    // caller's sink for a successful answer when there is one, else the
    // response's own body (error documents stay readable for messages).
    const bool followed = hop.follow && is_redirect_status(out.status) && out.headers.contains("Location");
    const bool upgraded = req.read_upgraded_stream && req.body_sink && out.status == 101;
    const bool to_sink = req.body_sink && !followed && (out.status / 100 == 2 || upgraded);
    auto land = [&](const char* p, std::size_t n) -> std::optional<Error> {
      if (followed) return std::nullopt;
      if (!to_sink) {
        out.body.append(p, n);
        return std::nullopt;
      }
      auto sunk = req.body_sink(std::string_view(p, n));
      if (sunk) return std::nullopt;
      return std::move(sunk).error().with_context("Failed to receive answer from " + origin,
                                                  HttpErrc::Aborted);
    };
    // An interim or switching answer leaves the connection to another
    // protocol or to the answer still to come; HTTP/1.0 and Connection:
    // close end it after this answer.
    const bool keep = caller_lets_keep && out.status / 100 != 1 &&
                      parser.get().version() == 11 && parser.keep_alive();
    if (!followed) {
      if (req.on_head) req.on_head(out.status);
      if (req.head_only) {
        // The unread body stays on the connection: it cannot be reused.
        hop.result.emplace(std::move(out));
        co_return;
      }
    }

    if (upgraded) {
      if (auto err = co_await read_until_close(stream, buffer, land, req, clock, origin)) {
        hop.result.emplace(std::move(*err));
        co_return;
      }
      hop.result.emplace(std::move(out));
      co_return;
    }
    if (auto length = direct_length(parser, head)) {
      if (!to_sink && !followed) out.body.reserve(*length);
      if (auto err = co_await read_direct(stream, buffer, *length, land, req, clock, origin)) {
        hop.result.emplace(std::move(*err));
        co_return;
      }
      // Bytes past the announced length are a broken peer: never reuse.
      hop.reusable = keep && buffer.size() == 0;
    } else {
      std::vector<char>& chunk = hop.conn->chunk;
      if (!parser.is_done()) chunk.resize(64 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        lowest.expires_after(clock.step(req.read_timeout));
        auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, nothrow);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          hop.result.emplace(io_error(ec, "Failed to read answer from " + origin));
          co_return;
        }
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0) {
          if (auto err = land(chunk.data(), got)) {
            hop.result.emplace(std::move(*err));
            co_return;
          }
        }
      }
      hop.reusable = keep && buffer.size() == 0;
    }
    // An idle connection must not carry a deadline into its next request.
    if (hop.reusable) lowest.expires_never();
    hop.result.emplace(std::move(out));
  }

  // The body's length when it can be read straight from the stream: announced
  // by Content-Length, not chunked, and expected at all.
  template <class Parser>
  static std::optional<std::uint64_t> direct_length(const Parser& parser, bool head) {
    int status = static_cast<int>(parser.get().result_int());
    if (head || status / 100 == 1 || status == 204 || status == 304) return std::nullopt;
    if (parser.chunked() || !parser.content_length()) return std::nullopt;
    return *parser.content_length();
  }

  // Reads exactly `length` body bytes in large reads straight from the
  // stream (Beast's parser moves at most 64 KiB per call, which makes large
  // downloads crawl) and hands them to `land`: first whatever the header read
  // left in `buffer`, then up to 1 MiB per read. Beast has already checked
  // `length` against the body limit.
  template <class Stream, class Land>
  Task<std::optional<Error>> read_direct(Stream& stream, beast::flat_buffer& buffer,
                                         std::uint64_t length, Land& land, const HttpRequest& req,
                                         const Clock& clock, const std::string& origin) {
    std::uint64_t done = std::min<std::uint64_t>(buffer.size(), length);
    if (done > 0) {
      if (auto err = land(static_cast<const char*>(buffer.data().data()), done)) co_return err;
      buffer.consume(done);
    }
    std::vector<char> scratch(std::min<std::uint64_t>(length - done, 1 << 20));
    auto& lowest = beast::get_lowest_layer(stream);
    while (done < length) {
      std::size_t want = std::min<std::uint64_t>(scratch.size(), length - done);
      lowest.expires_after(clock.step(req.read_timeout));
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch.data(), want), nothrow);
      if (n > 0) {
        if (auto err = land(scratch.data(), n)) co_return err;
        done += n;
      }
      if (ec && done < length) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
        co_return io_error(ec, "Failed to read answer from " + origin);
      }
    }
    co_return std::nullopt;
  }

  // Hands every byte after the answer's head to `land` until the peer closes:
  // an upgraded connection has no HTTP framing left, so its end is the end of
  // the stream. Whatever the header read already buffered comes first.
  template <class Stream, class Land>
  Task<std::optional<Error>> read_until_close(Stream& stream, beast::flat_buffer& buffer, Land& land,
                                              const HttpRequest& req, const Clock& clock,
                                              const std::string& origin) {
    if (buffer.size() > 0) {
      if (auto err = land(static_cast<const char*>(buffer.data().data()), buffer.size())) co_return err;
      buffer.consume(buffer.size());
    }
    std::vector<char> scratch(64 * 1024);
    auto& lowest = beast::get_lowest_layer(stream);
    for (;;) {
      lowest.expires_after(clock.step(req.read_timeout));
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch.data(), scratch.size()), nothrow);
      if (n > 0) {
        if (auto err = land(scratch.data(), n)) co_return err;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::nullopt;
      if (ec) co_return io_error(ec, "Failed to read stream from " + origin);
    }
  }

  template <class Fields>
  static void fill_head(const http::response_header<Fields>& res, HttpResponse& out) {
    out.status = static_cast<int>(res.result_int());
    out.reason = std::string(res.reason());
    for (const auto& field : res) {
      out.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
  }

  HttpClientOptions options_;
  std::once_flag tls_once_;
  std::unique_ptr<ssl::context> tls_;
  // Declared last: its destructor closes idle connections whose TLS state
  // refers to `tls_`.
  ConnectionPool pool_;
};

}  // namespace

const std::error_category& http_category() {
  static HttpCategory category;
  return category;
}

std::error_code make_error_code(HttpErrc e) { return {static_cast<int>(e), http_category()}; }

void HttpHeaders::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& e : entries_)
    if (iequals(e.first, name)) return e.second;
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (iequals(e.first, name)) out.push_back(e.second);
  return out;
}

HttpClientPtr make_http_client(HttpClientOptions options) {
  return std::make_shared<BeastHttpClient>(std::move(options));
}

std::optional<std::string> url_origin(std::string_view url) {
  auto t = parse_target(url);
  if (!t) return std::nullopt;
  return t->origin;
}

std::string http_status_text(int status) {
  std::string out = std::to_string(status);
  if (status < 100 || status > 999) return out;
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason != "<unknown-status>") {
    out += ' ';
    out.append(reason.data(), reason.size());
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  return !ec && addr.is_loopback();
}

}  // namespace korvan::core
