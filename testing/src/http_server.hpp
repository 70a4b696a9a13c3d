#pragma once
// A scripted HTTP/1.1 server for tests: listens on 127.0.0.1 (free port) or on
// a Unix-domain socket, answers each connection's one request with what the
// test's handler returns, and closes the connection. It lets tests produce
// answers a real peer never sends (truncated bodies, redirect loops, endless
// 401s, malformed documents) over a real socket.
//
// In keep-alive mode a connection instead serves request after request until
// the client closes it, the answer carries "Connection: close", or the
// handler asks to close or drop it; accepted() and open_connections() let a
// test see how a client reuses connections.
//
// With a certificate and key (see TestTls) the server speaks HTTPS on
// 127.0.0.1 instead, with the same answers.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvan::testing {

struct TestHttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header called `name` (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

struct TestHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-empty, sent verbatim instead of a response built from the fields
  // above (no Content-Length is added): for truncated or malformed answers.
  std::string raw;
  // Read the request and never answer until the server stops.
  bool hang = false;
  // When non-zero, the head is sent at once and the body one byte per
  // interval (a peer that trickles just fast enough to never fall silent),
  // until it is all sent or the server stops.
  std::chrono::milliseconds drip_interval{0};
  // Bytes sent per drip interval (a steady link of that rate).
  std::size_t drip_bytes = 1;
  // Once the answer as given is sent, send nothing more and keep the
  // connection open until the server stops: with a Content-Length header
  // above the body's size, a peer that stalls in the middle of a body.
  bool stall_after_body = false;
  // Keep-alive mode only: close the connection after this answer without
  // announcing it (as a server does when its own idle limit runs out).
  bool close_after = false;
  // Close the connection after reading the request, without any answer.
  bool drop = false;

  static TestHttpResponse text(int status, std::string body,
                               std::string content_type = "text/plain");
  static TestHttpResponse redirect(int status, std::string location);
};

// Holds each caller until `count` callers have arrived, or a caller's time
// limit passes: a handler that waits here keeps that many requests in flight
// at once.
class ArrivalGate {
 public:
  explicit ArrivalGate(int count) : left_(count) {}
  // True when all arrived within `timeout`.
  bool arrive_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable all_in_;
  int left_;
};

enum class ConnectionMode { CloseAfterAnswer, KeepAlive };

// The server's certificate chain and key (PEM files), for HTTPS.
struct TestTls {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestHttpServer {
 public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

  // Listens on 127.0.0.1 with a port chosen by the kernel.
  explicit TestHttpServer(Handler handler);
  TestHttpServer(ConnectionMode mode, Handler handler);
  // Listens on a Unix-domain socket at `socket_path`.
  TestHttpServer(std::filesystem::path socket_path, Handler handler);
  TestHttpServer(ConnectionMode mode, std::filesystem::path socket_path, Handler handler);
  // Listens on 127.0.0.1 and speaks TLS with `tls`'s certificate.
  TestHttpServer(ConnectionMode mode, TestTls tls, Handler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string url() const;
  // Every request received so far, in arrival order.
  std::vector<TestHttpRequest> requests() const;
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Connections accepted and not yet closed by either side.
  int open_connections() const { return open_; }
  // How many connections opened with a TLS handshake (answered in plain
  // HTTP, as a plain server would); they are not among `requests`.
  int tls_attempts() const { return tls_attempts_.load(); }

 private:
  void start(Handler handler);
  void accept_loop();
  void serve(int fd);
  void serve_connection(int fd, void* ssl);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  ConnectionMode mode_ = ConnectionMode::CloseAfterAnswer;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> tls_attempts_{0};
  void* tls_context_ = nullptr;  // SSL_CTX when speaking TLS
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<TestHttpRequest> requests_;
};

}  // namespace korvan::testing
