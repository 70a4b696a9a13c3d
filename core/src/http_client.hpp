#pragma once
// The HTTP/1.1 client every korvan component uses to talk to the outside:
// registries, the Docker Engine (over its Unix socket), S3 endpoints, the
// wait_http init action and cluster peers.
//
// Connections are kept alive and reused per origin (scheme, host and port, or
// the Unix socket's path) behind `request`: a connection goes back to the
// client's pool only after an answer that was read to its exact end, over
// HTTP/1.1, with neither side asking to close, and never after an error, a
// time-out, a stopped body sink or a protocol switch. Pooled connections
// belong to the execution context they were made on and are closed when it
// shuts down, so a client may outlive the contexts it was used on and
// requests from different runtimes never share a socket.
//
// TLS verifies the peer against the system roots (OpenSSL's default paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and checks the host name or IP
// address against the certificate.
//
// Beast, Asio proper and OpenSSL stay in http_client.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::core {

// Classifies HTTP client failures; the error's messages carry the detail.
enum class HttpErrc {
  InvalidUrl = 1,     // the URL cannot be parsed or has an unsupported scheme
  Resolve,            // the host name does not resolve
  Connect,            // no TCP or Unix-socket connection could be made
  Tls,                // TLS handshake failed (certificate refused, no common protocol)
  NotTls,             // the server answered the TLS handshake with something else
  Timeout,            // connect or read/write silence exceeded its limit
  Io,                 // the connection failed while sending or receiving
  Protocol,           // the peer's answer is not valid HTTP
  BodyTooLarge,       // the response body exceeds the request's limit
  TooManyRedirects,   // more redirects than the request allows (includes loops)
  BadRedirect,        // a redirect without a usable Location
  Aborted,            // the body sink asked to stop
};

const std::error_category& http_category();
std::error_code make_error_code(HttpErrc e);

}  // namespace korvan::core

template <>
struct std::is_error_code_enum<korvan::core::HttpErrc> : std::true_type {};

namespace korvan::core {

// Header fields in arrival order; names compare case-insensitively.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field called `name` with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first field called `name`.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

struct HttpRequest {
  std::string method = "GET";
  // "http://host[:port]/path?query" or "https://...". With `unix_socket` set,
  // the URL's host only names the Host header and the path is what counts.
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When non-empty, connect to this Unix-domain socket instead of the URL's
  // host (the Docker Engine's "unix:///var/run/docker.sock").
  std::string unix_socket;

  std::chrono::milliseconds connect_timeout{30'000};
  // Longest silence allowed while sending the request or receiving the answer;
  // a slow but steady download never times out.
  std::chrono::milliseconds read_timeout{300'000};
  // Optional bound on the whole exchange, redirects included.
  std::optional<std::chrono::milliseconds> total_timeout;

  // The body of the answer may not exceed this many bytes: a larger
  // Content-Length fails before any body byte is read, a chunked or
  // unannounced body fails as soon as it grows past the limit.
  std::uint64_t max_body_size = kDefaultMaxBodySize;

  // 3xx answers with a Location are followed up to this many times; 0 returns
  // them as they are. Authorization, Proxy-Authorization and Cookie fields are
  // dropped when a redirect leaves the original scheme, host and port, so
  // credentials never travel to another origin.
  int max_redirects = 0;

  // When set, the body of a successful (2xx) answer goes here as it arrives
  // instead of into HttpResponse::body; other answers keep their (bounded)
  // body in HttpResponse::body. An error from the sink stops the download and
  // fails the request with that error (wrapped, code Aborted). Called on the
  // request's executor.
  std::function<Status(std::string_view)> body_sink;

  // For a request that asks the server to switch protocols (Connection:
  // Upgrade, as the Docker Engine's exec and attach streams do): when the
  // answer is 101 Switching Protocols, every byte the connection carries after
  // the answer's head goes to `body_sink` until the peer closes its side, and
  // the request then succeeds with status 101. `read_timeout` still bounds
  // each silence on the stream. Without a sink, or for any other status, the
  // answer is read as usual.
  bool read_upgraded_stream = false;

  // The caller wants the answer's head only (status and fields): the request
  // ends as soon as the head of the final answer has arrived, its body is
  // left unread and the connection is closed instead of pooled. A server
  // whose page is huge or never ends is answered as quickly as a small one.
  bool head_only = false;

  // Called once with the final answer's status when its head has arrived,
  // before any of its body is read (redirects that are followed do not count).
  // Called on the request's executor.
  std::function<void(int status)> on_head;

  static constexpr std::uint64_t kDefaultMaxBodySize = 256ull << 20;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  // The URL that produced this answer (differs from the request's after redirects).
  std::string url;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `req` and receives the whole answer. Any HTTP status is a success;
  // only transport, TLS, protocol, limit and redirect faults are errors. Safe
  // to call concurrently from any executor. Error messages name the origin
  // (scheme, host, port), never the URL's user information or headers.
  // A request that fails on a reused connection before any byte of the
  // answer (the server closed it while it was idle) is sent once more on a
  // new connection when its method is GET, HEAD, PUT or DELETE, or when none
  // of it was written; any other method fails with the error instead.
  virtual Task<Result<HttpResponse>> request(HttpRequest req) = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

struct HttpClientOptions {
  std::string user_agent = "korvan/0.1.0";
  // Idle keep-alive connections kept per origin (and per execution context);
  // 0 closes every connection after its request.
  std::size_t max_idle_per_origin = 16;
  // An idle connection is closed after this long without a request.
  std::chrono::milliseconds idle_timeout{90'000};
};

HttpClientPtr make_http_client(HttpClientOptions options = {});

// The origin ("scheme://host:port", default port included) of a URL, or
// nothing when it does not parse. Redirect and credential rules compare these.
std::optional<std::string> url_origin(std::string_view url);

// "<code> <standard reason phrase>", e.g. "404 Not Found": the status as
// messages show it, whatever phrase the peer sent. A code without a standard
// phrase gives the number alone.
std::string http_status_text(int status);

// True when a host (name or IP literal, with or without brackets) is the local
// machine: "localhost", 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace korvan::core
