#pragma once
// The HTTP/2 side of one API connection (h2c, prior knowledge), without its
// I/O: the server feeds it what the client sent, takes the complete
// requests, hands back their answers and writes what it gives out. The
// protocol itself is libnghttp2's, which lives in h2_connection.cpp alone.
// Library-private: included by the API server only.
//
// What a hostile client can do to HTTP/2 ends the connection with a GOAWAY
// (or a plain close) instead of costing the server: a rapid reset of streams,
// CONTINUATION frames without end, floods of SETTINGS or PING (and other
// frames that ask nothing), streams above the limit again and again, and
// ACKs it never reads. The time limits (a window that never opens, a
// request that never ends) are the server's: it asks `is_busy` and
// `progress`.
//
// Threads: one connection is touched by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/src/http.hpp"

namespace korvan::api {

// What a client must open an HTTP/2 connection with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Limits {
  std::uint32_t header_limit = 64 * 1024;  // names and values of one request's headers
  std::uint64_t body_limit = 2 * 1024 * 1024;  // larger bodies are dropped, the request marked too large
  std::uint32_t max_streams = 100;  // streams open at once
};

// One complete request of a stream.
struct H2Request {
  std::int32_t stream = 0;
  HttpRequest request;  // version 20; ":authority" given as Host when no Host came
  bool is_head = false;
  bool header_too_large = false;  // answered 431 without the router
};

class H2Connection {
 public:
  // Null when libnghttp2 cannot make a session (out of memory).
  static std::unique_ptr<H2Connection> create(const H2Limits& limits, std::string peer);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Takes bytes the client sent, the preface first. False when the
  // connection is to end: a GOAWAY may then be waiting in `take_output`.
  bool receive(const char* data, std::size_t size);
  // The next complete request, oldest first; a stream the client reset
  // meanwhile is skipped.
  std::optional<H2Request> next_request();
  // Queues the answer of `stream`; nothing when the stream is gone.
  void respond(std::int32_t stream, const HttpResponse& response, bool is_head);
  // Ends the connection gracefully: a GOAWAY after the last stream begun,
  // whose requests are still answered.
  void go_away();
  // Bytes due to the client, empty when none; valid until the next call.
  std::string_view take_output();
  // False once both sides are done with the connection.
  bool is_open() const;
  // Streams are open: a request not yet complete or an answer not yet sent.
  bool is_busy() const;
  // Counts each step a stream makes (a request complete, answer bytes given
  // out, a stream ended); frames that ask nothing do not count.
  std::uint64_t progress() const;
  // Requests taken so far.
  std::uint64_t requests() const;

 private:
  struct Impl;
  explicit H2Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::api
