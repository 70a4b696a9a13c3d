#pragma once
// A small blocking HTTP/2 client for tests, frames written by hand: it
// sends exactly the frames a test builds (a polite request, or a flood no
// real client would send) and reads the server's frames back. Answers'
// header blocks are decoded with libnghttp2's HPACK decoder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/testing/http_client.hpp"

namespace korvan::api::testing::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoaway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};
enum Flags : std::uint8_t { kNone = 0, kEndStream = 1, kAck = 1, kEndHeaders = 4 };

inline void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload = {}) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  put32(out, stream & 0x7fffffffu);
  out.append(payload);
  return out;
}

// SETTINGS with these (id, value) entries.
inline std::string settings(std::vector<std::pair<std::uint16_t, std::uint32_t>> entries = {}) {
  std::string p;
  for (auto [id, v] : entries) {
    p += static_cast<char>(id >> 8);
    p += static_cast<char>(id);
    put32(p, v);
  }
  return frame(kSettings, kNone, 0, p);
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code = 8 /* CANCEL */) {
  std::string p;
  put32(p, code);
  return frame(kRstStream, kNone, stream, p);
}

inline std::string ping() { return frame(kPing, kNone, 0, std::string(8, 'p')); }

// An HPACK string length: a 7-bit prefix, then 7 bits a byte.
inline void length(std::string& out, std::size_t n) {
  if (n < 127) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(127);
  n -= 127;
  while (n >= 128) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// A literal header field without indexing (new name): the same bytes every
// time, whatever the decoder's table holds.
inline void literal(std::string& out, std::string_view name, std::string_view value) {
  out += '\0';
  length(out, name.size());
  out.append(name);
  length(out, value.size());
  out.append(value);
}

// The header block of a request.
inline std::string request_block(std::string_view method, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::string b;
  literal(b, ":method", method);
  literal(b, ":scheme", "http");
  literal(b, ":path", path);
  literal(b, ":authority", "localhost");
  for (const auto& [n, v] : extra) literal(b, n, v);
  return b;
}

// A header block cut into HEADERS and CONTINUATION frames of at most 16 KiB.
inline std::string headers_in_pieces(std::uint32_t stream, std::string_view block) {
  constexpr std::size_t kPiece = 16384;
  std::string out;
  bool first = true;
  do {
    const auto piece = block.substr(0, kPiece);
    block.remove_prefix(piece.size());
    std::uint8_t flags = block.empty() ? kEndHeaders : kNone;
    if (first) flags |= kEndStream;
    out += frame(first ? kHeaders : kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

inline std::string get(std::uint32_t stream, std::string_view path, std::uint8_t flags = kEndStream | kEndHeaders) {
  return frame(kHeaders, flags, stream, request_block("GET", path));
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// How a connection ended as the client saw it.
struct Ending {
  bool goaway = false;
  std::uint32_t goaway_code = 0;
  bool closed = false;  // EOF or reset
};

class Client {
 public:
  // Connects and sends the preface and an empty SETTINGS (unless `polite`
  // is false: the test writes its own start).
  explicit Client(int port, bool polite = true) : conn_(port, 20) {
    if (polite) send(std::string(kPreface) + settings());
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~Client() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return conn_.connected(); }
  // Fails quietly when the server has closed the connection.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(conn_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next frame; false at EOF, a reset or after `wait` without one.
  bool read_frame(Frame& f, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    if (!fill(9, wait)) return false;
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.data());
    const std::size_t len = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    f.type = b[3];
    f.flags = b[4];
    f.stream = ((std::uint32_t{b[5]} << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8]) &
               0x7fffffffu;
    if (!fill(9 + len, wait)) return false;
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    return true;
  }

  // Reads until the answer to `stream` is complete (its status and body),
  // acknowledging the server's SETTINGS; status 0 when the connection ended
  // first.
  Response read_answer(std::uint32_t stream) {
    Response r;
    Frame f;
    while (read_frame(f)) {
      if (f.type == kSettings && !(f.flags & kAck)) send(frame(kSettings, kAck, 0));
      if (f.type == kGoaway) break;
      if (f.stream != stream) continue;
      if (f.type == kHeaders) decode(f.payload, r);
      if (f.type == kData) {
        r.body += f.payload;
        // Keep the windows open for long answers.
        if (!f.payload.empty()) {
          std::string inc;
          put32(inc, static_cast<std::uint32_t>(f.payload.size()));
          send(frame(kWindowUpdate, kNone, 0, inc) + frame(kWindowUpdate, kNone, stream, inc));
        }
      }
      if (f.type == kRstStream) return Response{};
      if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) return r;
    }
    return Response{};
  }

  Response request(std::uint32_t stream, std::string_view method, std::string_view path) {
    send(frame(kHeaders, kEndStream | kEndHeaders, stream, request_block(method, path)));
    return read_answer(stream);
  }

  // Reads everything until a GOAWAY or the end of the connection, within
  // `wait`.
  Ending read_until_end(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    Ending e;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    Frame f;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!read_frame(f, left)) {
        e.closed = eof_;
        return e;
      }
      if (f.type == kGoaway && f.payload.size() >= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(f.payload.data()) + 4;
        e.goaway = true;
        e.goaway_code = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        return e;
      }
    }
    return e;
  }

 private:
  void decode(const std::string& block, Response& r) {
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) throw std::runtime_error("bad header block from the server");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":status")
          r.status = std::stoi(value);
        else
          r.headers.emplace_back(std::move(name), std::move(value));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
  }

  bool fill(std::size_t want, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (buf_.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[65536];
      const ssize_t n = ::recv(conn_.fd(), tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  Connection conn_;
  std::string buf_;
  bool eof_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace korvan::api::testing::h2
