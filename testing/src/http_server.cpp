#include "testing/src/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace korvan::testing {

namespace {

bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection's bytes, in the clear or through TLS. A TLS
// connection's socket is non-blocking; its reads and writes wait with poll
// and give up when the server stops.
struct Peer {
  int fd;
  SSL* ssl;
  int stop_fd;

  // Waits for `events` on the socket; false when the server stops or the
  // time-out passes.
  bool wait(short events, int timeout_ms) const {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    return ::poll(fds, 2, timeout_ms) > 0 && !fds[1].revents && fds[0].revents;
  }

  // Bytes already received and not yet read (TLS only).
  bool has_buffered() const { return ssl != nullptr && SSL_pending(ssl) > 0; }

  // >0: bytes read; 0: closed or failed; -1: nothing yet (wait again).
  ssize_t recv(char* buf, size_t size) {
    if (ssl == nullptr) {
      ssize_t n = ::recv(fd, buf, size, 0);
      return n < 0 ? 0 : n;
    }
    int n = SSL_read(ssl, buf, static_cast<int>(size));
    if (n > 0) return n;
    int e = SSL_get_error(ssl, n);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? -1 : 0;
  }

  bool send(const char* data, size_t size) {
    size_t off = 0;
    while (off < size) {
      if (ssl == nullptr) {
        ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
        continue;
      }
      int n = SSL_write(ssl, data + off, static_cast<int>(std::min<size_t>(size - off, 1 << 20)));
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE && wait(POLLOUT, 10'000)) continue;
      if (e == SSL_ERROR_WANT_READ && wait(POLLIN, 10'000)) continue;
      return false;
    }
    return true;
  }
  bool send(const std::string& data) { return send(data.data(), data.size()); }

  // Ends the sending side: TLS's close_notify, then the socket's.
  void shutdown_send() {
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
  }
};

}  // namespace

std::optional<std::string> TestHttpRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

TestHttpResponse TestHttpResponse::text(int status, std::string body, std::string content_type) {
  TestHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

TestHttpResponse TestHttpResponse::redirect(int status, std::string location) {
  TestHttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

bool ArrivalGate::arrive_and_wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (--left_ <= 0) {
    all_in_.notify_all();
    return true;
  }
  return all_in_.wait_for(lock, timeout, [&] { return left_ <= 0; });
}

TestHttpServer::TestHttpServer(Handler handler)
    : TestHttpServer(ConnectionMode::CloseAfterAnswer, std::move(handler)) {}

TestHttpServer::TestHttpServer(std::filesystem::path socket_path, Handler handler)
    : TestHttpServer(ConnectionMode::CloseAfterAnswer, std::move(socket_path), std::move(handler)) {}

TestHttpServer::TestHttpServer(ConnectionMode mode, Handler handler) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("test server: bind failed");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  start(std::move(handler));
}

TestHttpServer::TestHttpServer(ConnectionMode mode, std::filesystem::path socket_path,
                               Handler handler)
    : mode_(mode) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket_path.string();
  if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("test server: socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("test server: bind failed");
  start(std::move(handler));
}

TestHttpServer::TestHttpServer(ConnectionMode mode, TestTls tls, Handler handler)
    : TestHttpServer(mode, std::move(handler)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("test server: cannot load " + tls.cert.string());
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Set before the first connection is accepted: the acceptor reads it.
  std::lock_guard lock(mu_);
  tls_context_ = ctx;
}

void TestHttpServer::start(Handler handler) {
  handler_ = std::move(handler);
  if (::listen(listen_fd_, 64) != 0) throw std::runtime_error("test server: listen failed");
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  stopping_ = true;
  // Closing the write end wakes every poll() waiting on the read end.
  ::close(stop_pipe_[1]);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
}

std::string TestHttpServer::url() const {
  return (tls_context_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<TestHttpRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    ++open_;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestHttpServer::serve(int fd) {
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard lock(mu_);
    ctx = static_cast<SSL_CTX*>(tls_context_);
  }
  if (ctx == nullptr) {
    serve_connection(fd, nullptr);
  } else if (SSL* ssl = SSL_new(ctx)) {
    // OpenSSL writes to the socket with write(), which raises SIGPIPE when
    // the client has gone; blocked in this worker thread, it only fails the
    // write (a pending thread-directed signal ends with the thread).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    SSL_set_fd(ssl, fd);
    Peer peer{fd, ssl, stop_pipe_[0]};
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) {
        serve_connection(fd, ssl);
        break;
      }
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ && peer.wait(POLLIN, 10'000)) continue;
      if (e == SSL_ERROR_WANT_WRITE && peer.wait(POLLOUT, 10'000)) continue;
      break;  // a client that refused the certificate, or went away
    }
    SSL_free(ssl);
    ERR_clear_error();
  }
  ::close(fd);
  --open_;
}

void TestHttpServer::serve_connection(int fd, void* tls) {
  Peer peer{fd, static_cast<SSL*>(tls), stop_pipe_[0]};
  const bool keep_alive = mode_ == ConnectionMode::KeepAlive;
  std::string data;  // received and not yet parsed: the next request's start
  char buf[65536];
  while (true) {
    TestHttpRequest req;
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    // Read until the whole request (head plus Content-Length body) is in. A
    // kept-alive connection may sit idle as long as the client likes.
    while (true) {
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          size_t line_end = data.find("\r\n");
          std::string line = data.substr(0, line_end);
          size_t sp1 = line.find(' ');
          size_t sp2 = line.find(' ', sp1 + 1);
          req.method = line.substr(0, sp1);
          req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          size_t pos = line_end + 2;
          while (pos < header_end) {
            size_t eol = data.find("\r\n", pos);
            std::string h = data.substr(pos, eol - pos);
            size_t colon = h.find(':');
            std::string name = h.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_back(name, value);
            pos = eol + 2;
          }
          if (auto cl = req.header("Content-Length")) content_length = std::stoul(*cl);
        }
      }
      if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
      if (!peer.has_buffered() && !peer.wait(POLLIN, keep_alive ? -1 : 10'000)) return;
      ssize_t n = peer.recv(buf, sizeof buf);
      if (n < 0) continue;
      if (n == 0) return;
      data.append(buf, static_cast<size_t>(n));
      if (!tls && static_cast<unsigned char>(data[0]) == 0x16) {
        // A TLS ClientHello: answer in plain HTTP as a plain server would, so
        // the client learns at once that this port does not speak TLS.
        ++tls_attempts_;
        peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
    }
    req.body = data.substr(header_end + 4, content_length);
    data.erase(0, header_end + 4 + content_length);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    TestHttpResponse resp = handler_(req);
    if (resp.drop) return;
    if (resp.hang) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
      return;
    }
    bool announced_close = !keep_alive;
    std::string out = resp.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_for(resp.status) + "\r\n";
      bool has_length = false;
      for (const auto& [k, v] : resp.headers) {
        out += k + ": " + v + "\r\n";
        if (iequal(k, "Content-Length") || iequal(k, "Transfer-Encoding")) has_length = true;
        if (iequal(k, "Connection") && iequal(v, "close")) announced_close = true;
      }
      if (!has_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      if (!keep_alive) out += "Connection: close\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += resp.body;
    } else if (keep_alive && out.find("\r\nConnection: close\r\n") != std::string::npos) {
      announced_close = true;
    }
    if (resp.drip_interval.count() > 0) {
      size_t body_start = out.find("\r\n\r\n");
      body_start = body_start == std::string::npos ? out.size() : body_start + 4;
      peer.send(out.substr(0, body_start));
      const size_t step = std::max<size_t>(resp.drip_bytes, 1);
      for (size_t i = body_start; i < out.size(); i += step) {
        pollfd stop{stop_pipe_[0], POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(resp.drip_interval.count())) != 0) break;
        if (!peer.send(out.data() + i, std::min(step, out.size() - i))) break;
      }
    } else {
      peer.send(out);
    }
    if (resp.stall_after_body) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
      return;
    }
    if (keep_alive && resp.close_after) return;
    if (announced_close) break;
  }
  peer.shutdown_send();
  // Drain until the peer closes so the answer is not cut by a reset.
  while (peer.has_buffered() || peer.wait(POLLIN, 2000)) {
    if (peer.recv(buf, sizeof buf) == 0) break;
  }
}

}  // namespace korvan::testing
