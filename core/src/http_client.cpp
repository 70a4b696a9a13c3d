#include "core/src/http_client.hpp"
#include "core/src/clock.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>
#include <tuple>

#include "core/src/connection_pool.hpp"
#include "core/src/duration.hpp"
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

// `timed_out` is what a time-out is called: the silence limit that ran out,
// or the whole request's deadline.
Error io_error(const boost::system::error_code& ec, const std::string& what,
               std::string_view timed_out = "timed out") {
  HttpErrc code = HttpErrc::Io;
  std::string detail = ec.message();
  // Nothing else cancels a connection's operations: an aborted one is the
  // connection's timer cancelling its wait.
  if (ec == asio::error::timed_out || ec == asio::error::operation_aborted) {
    code = HttpErrc::Timeout;
    detail = std::string(timed_out);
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

// Bytes between a connection's socket and its TLS session. OpenSSL reads
// records out of `in` and writes records into `out` through a BIO of our own
// (see `connection_bio`), and the connection moves them to and from the
// socket in large pieces: Asio's TLS stream reads the socket one record
// (16 KiB) at a time, which turns a large download into thousands of reads,
// wake-ups and thread switches.
struct TlsBytes {
  std::vector<char> in;  // ciphertext from the peer, [in_begin, in_end) unread
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::string out;  // ciphertext for the peer, [out_begin, end) unsent
  std::size_t out_begin = 0;

  std::size_t unread() const { return in_end - in_begin; }
};

int bio_read(BIO* bio, char* data, int size) {
  auto* bytes = static_cast<TlsBytes*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = std::min<std::size_t>(bytes->unread(), static_cast<std::size_t>(std::max(size, 0)));
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, bytes->in.data() + bytes->in_begin, n);
  bytes->in_begin += n;
  return static_cast<int>(n);
}

int bio_write(BIO* bio, const char* data, int size) {
  auto* bytes = static_cast<TlsBytes*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  bytes->out.append(data, static_cast<std::size_t>(size));
  return size;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* bytes = static_cast<TlsBytes*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(bytes->unread());
    case BIO_CTRL_WPENDING: return static_cast<long>(bytes->out.size() - bytes->out_begin);
    default: return 0;
  }
}

BIO_METHOD* connection_bio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvan connection");
    KORVAN_CHECK(m != nullptr);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The error of a failed TLS call, as Asio's TLS stream reports it (so that
// messages and the not-TLS check read the same). Call right after the call,
// on the same thread: OpenSSL's error queue is per thread.
boost::system::error_code tls_error(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long e = ERR_get_error();
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  return asio::ssl::error::unspecified_system_error;
}

// Large reads: the socket is read this much at a time, and a download waits
// for this many bytes (or its end) before it is woken.
constexpr std::size_t kBatch = 256 * 1024;
constexpr std::size_t kTlsInput = 2 * kBatch;
// The most ciphertext OpenSSL keeps of a record it has begun to read: it
// reads a record's header and then its body, no further (read-ahead is off,
// see `connect`), so at most one record less a byte.
constexpr std::size_t kTlsRecordHeld = SSL3_RT_MAX_PACKET_SIZE;
// A batched wait does not wake for bytes below its mark, so while one lasts
// the socket is looked at this often (an eighth of the silence limit, at
// most a second): bytes that came count as progress, and a peer that falls
// silent after a few of them is found out within the limit and this much.
constexpr std::chrono::milliseconds kBatchLookMax{1000};

// Sits beside a connection's pending waits: when the current wait's deadline
// passes, it cancels them. One timer per connection, armed when a wait needs
// it and moved only when a deadline comes earlier than the one it waits for,
// instead of a timer re-armed (and a completion delivered) for every read.
struct Watch {
  std::chrono::steady_clock::time_point deadline;
  bool armed = false;
  // Bumped to make a handler on its way stale.
  std::atomic<std::uint64_t> generation{0};
};

// One connection of the client, made for one pool key (see `pool_key`) and
// only ever used for requests to it. Its socket, timer and TLS session run on
// a strand of their own; reads and writes go to the socket directly while it
// has bytes (or room) and wait only when it has none.
class Connection final : public PooledConnection {
 public:
  explicit Connection(Executor ex) : socket(ex), timer(ex) {}
  ~Connection() override {
    // A timer handler still on its way finds itself stale and leaves this
    // object alone.
    ++watch->generation;
    if (ssl) SSL_free(ssl);
  }

  asio::generic::stream_protocol::socket socket;
  SSL* ssl = nullptr;  // null for plain TCP and Unix sockets
  TlsBytes tls;
  // Read buffers, kept with the connection so that its later requests do not
  // allocate (and fault in) them again: the head buffer, empty between
  // requests, the body window of chunked or unannounced bodies, and the
  // window of bodies of known length.
  beast::flat_buffer buffer;
  std::vector<char> chunk;
  std::vector<char> window;

  // What bounds the waits of the current step: the silence limit, cut short
  // by the request's deadline.
  const Clock* clock = nullptr;
  std::chrono::milliseconds limit{0};
  // Plaintext bytes the current body still owes, 0 when unknown: lets a wait
  // sleep until a large piece has arrived.
  std::uint64_t expect = 0;

  Executor executor() { return socket.get_executor(); }
  int native_handle() override { return socket.native_handle(); }

  void pace(const Clock& c, std::chrono::milliseconds l) {
    clock = &c;
    limit = l;
  }

  // What ended a wait that timed out: the request's deadline, or the
  // silence limit of the current step.
  std::string timeout_text() const {
    if (clock->deadline && std::chrono::steady_clock::now() >= *clock->deadline) return "timed out";
    return "nothing received for " + debug_duration(Duration::from_chrono(limit));
  }

  // Ends the hop's use of the timer: an idle connection carries no deadline.
  void disarm() {
    if (!watch->armed) return;
    ++watch->generation;
    watch->armed = false;
    timer.cancel();
  }

  // Plain reads: what the socket has now, or else a wait for it.
  Task<std::pair<boost::system::error_code, std::size_t>> socket_read(char* data, std::size_t size,
                                                                       bool may_wait = true) {
    boost::system::error_code ec;
    if (clock->deadline && std::chrono::steady_clock::now() >= *clock->deadline) {
      co_return std::pair{boost::system::error_code(asio::error::timed_out), std::size_t{0}};
    }
    std::size_t n = socket.read_some(asio::buffer(data, size), ec);
    if (ec != asio::error::would_block || !may_wait) co_return std::pair{ec, n};
    batch_wake_up();
    start_wait();
    auto [wec, wn] = co_await socket.async_read_some(asio::buffer(data, size), nothrow);
    co_return std::pair{wec, wn};
  }

  Task<std::pair<boost::system::error_code, std::size_t>> socket_write(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      boost::system::error_code ec;
      std::size_t n = socket.write_some(asio::buffer(data + done, size - done), ec);
      if (ec == asio::error::would_block) {
        start_wait();
        std::tie(ec, n) = co_await socket.async_write_some(asio::buffer(data + done, size - done), nothrow);
      }
      done += n;
      if (ec) co_return std::pair{ec, done};
    }
    co_return std::pair{boost::system::error_code(), done};
  }

  // Up to `size` bytes of the stream: everything the socket (and the TLS
  // session) can give without waiting, after a wait only when there is
  // nothing at all. Socket end of stream reads as asio::error::eof, or as
  // stream_truncated under TLS without the peer's close_notify.
  Task<std::pair<boost::system::error_code, std::size_t>> read_some(char* data, std::size_t size) {
    if (!ssl) co_return co_await socket_read(data, size);
    std::size_t got = 0;
    for (;;) {
      while (got < size) {
        ERR_clear_error();
        std::size_t n = 0;
        int r = SSL_read_ex(ssl, data + got, size - got, &n);
        if (r == 1) {
          got += n;
          continue;
        }
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) break;
        auto ec = tls_error(e);
        // The bytes before a failure go first; the next read meets it again.
        if (got > 0) co_return std::pair{boost::system::error_code(), got};
        co_return std::pair{ec, std::size_t{0}};
      }
      // Reading can make the session answer (a key update).
      if (auto [ec, sent] = co_await flush_tls(); ec) co_return std::pair{ec, got};
      if (got == size) co_return std::pair{boost::system::error_code(), got};
      auto ec = co_await fill_tls(/*may_wait=*/got == 0);
      if (ec == asio::error::would_block) co_return std::pair{boost::system::error_code(), got};
      if (ec == asio::error::eof) {
        if (got > 0) co_return std::pair{boost::system::error_code(), got};
        ec = asio::ssl::error::stream_truncated;
      }
      if (ec) co_return std::pair{ec, got};
    }
  }

  // Sends all of `data`. Returns how much of it left before a failure (under
  // TLS: all that was sealed once any of its records went out, else none).
  Task<std::pair<boost::system::error_code, std::size_t>> write(const char* data, std::size_t size) {
    if (!ssl) co_return co_await socket_write(data, size);
    std::size_t done = 0;
    bool sent_any = false;
    while (done < size) {
      std::size_t piece = std::min<std::size_t>(size - done, 64 * 1024);
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_write_ex(ssl, data + done, piece, &n);
      if (r != 1) co_return std::pair{tls_error(SSL_get_error(ssl, r)), sent_any ? done : 0};
      done += n;
      if (tls.out.size() - tls.out_begin >= kBatch || done == size) {
        auto [ec, sent] = co_await flush_tls();
        sent_any = sent_any || sent > 0;
        if (ec) co_return std::pair{ec, sent_any ? done : 0};
      }
    }
    co_return std::pair{boost::system::error_code(), done};
  }

  // Connects the (open) socket to `ep` within the current step's limit.
  Task<boost::system::error_code> connect(const asio::generic::stream_protocol::endpoint& ep) {
    start_wait();
    auto [ec] = co_await socket.async_connect(ep, nothrow);
    if (!ec) socket.non_blocking(true, ec);
    co_return ec;
  }

  Task<boost::system::error_code> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl);
      int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
      boost::system::error_code failure;
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) failure = tls_error(e);
      // Whatever the session wrote goes out, an alert before a failure too.
      auto [fec, sent] = co_await flush_tls();
      if (failure) co_return failure;
      if (fec) co_return fec;
      if (e == SSL_ERROR_NONE) co_return boost::system::error_code();
      auto rec = co_await fill_tls(/*may_wait=*/true);
      if (rec) co_return rec;
    }
  }

  // Bytes the TLS session holds that the stream has not handed out yet.
  std::size_t tls_buffered() const { return ssl ? tls.unread() + static_cast<std::size_t>(SSL_pending(ssl)) : 0; }

 private:
  // Arms the timer for a wait that starts now.
  void start_wait() {
    auto now = std::chrono::steady_clock::now();
    auto at = now + clock->step(limit);
    watch->deadline = at;
    const auto look = next_look(now, at);
    if (watch->armed && timer.expiry() <= look) return;
    arm(look);
  }

  // When the timer should next fire for a wait that ends at `deadline`.
  std::chrono::steady_clock::time_point next_look(std::chrono::steady_clock::time_point now,
                                                  std::chrono::steady_clock::time_point deadline) const {
    if (lowat_ <= 1) return deadline;
    const auto every = std::clamp<std::chrono::milliseconds>(limit / 8, std::chrono::milliseconds(1), kBatchLookMax);
    return std::min(deadline, now + every);
  }

  void arm(std::chrono::steady_clock::time_point at) {
    watch->armed = true;
    const std::uint64_t generation = ++watch->generation;
    timer.expires_at(at);
    timer.async_wait([this, w = watch, generation](const boost::system::error_code& ec) {
      if (ec || w->generation.load() != generation) return;
      const auto now = std::chrono::steady_clock::now();
      // A batched wait does not see the bytes that trickle in below its
      // mark, but they are no silence: the wait ends with what has come and
      // the next one starts afresh. (The socket was empty when it began, and
      // it is looked at often enough that the bytes came within a look.)
      if (lowat_ > 1 && !(clock->deadline && now >= *clock->deadline)) {
        int unread = 0;
        if (::ioctl(socket.native_handle(), FIONREAD, &unread) == 0 && unread > 0) {
          set_lowat(1);
          w->deadline = now + clock->step(limit);
          arm(w->deadline);
          return;
        }
      }
      if (now < w->deadline) {
        arm(next_look(now, w->deadline));
        return;
      }
      w->armed = false;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }

  // A body of known length wakes its reader only once a large piece (or the
  // rest of the body, or the end of the stream) has arrived, not for every
  // segment: fewer wake-ups, and each read takes a batch. The mark never
  // exceeds the bytes the socket will still receive for the body, so a wait
  // cannot outlast it. In the clear that is what the body owes. Under TLS the
  // body owes plaintext, and its records' ciphertext is no shorter, but
  // OpenSSL may already hold the start of a record it cannot decrypt yet:
  // bytes the socket gave that neither the session's input nor
  // SSL_pending shows. Near a body's end they may be most of what is left,
  // so the mark stays a whole record below what is owed.
  void batch_wake_up() {
    std::size_t want = 1;
    if (expect > 0) {
      const std::uint64_t held = ssl ? tls_buffered() + kTlsRecordHeld : 0;
      const std::uint64_t owed = expect - std::min<std::uint64_t>(expect, held);
      want = static_cast<std::size_t>(std::clamp<std::uint64_t>(owed, 1, kBatch));
    }
    set_lowat(want);
  }

  // Lowering the mark wakes a wait that the bytes already there satisfy.
  void set_lowat(std::size_t want) {
    if (want == lowat_) return;
    int value = static_cast<int>(want);
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) lowat_ = want;
  }

  // Sends what the TLS session has written; returns how many bytes left.
  Task<std::pair<boost::system::error_code, std::size_t>> flush_tls() {
    std::size_t sent = 0;
    if (tls.out_begin < tls.out.size()) {
      auto [ec, n] = co_await socket_write(tls.out.data() + tls.out_begin, tls.out.size() - tls.out_begin);
      tls.out_begin += n;
      sent = n;
      if (ec) co_return std::pair{ec, sent};
    }
    tls.out.clear();
    tls.out_begin = 0;
    co_return std::pair{boost::system::error_code(), sent};
  }

  // Reads ciphertext from the socket into the session's input: as much as
  // the socket has, up to the input's room. would_block when it has none
  // and `may_wait` is false.
  Task<boost::system::error_code> fill_tls(bool may_wait) {
    if (tls.in.empty()) tls.in.resize(kTlsInput);
    if (tls.in_begin == tls.in_end) {
      tls.in_begin = tls.in_end = 0;
    } else if (tls.in_begin > 0) {
      std::memmove(tls.in.data(), tls.in.data() + tls.in_begin, tls.unread());
      tls.in_end -= tls.in_begin;
      tls.in_begin = 0;
    }
    auto [ec, n] = co_await socket_read(tls.in.data() + tls.in_end, tls.in.size() - tls.in_end, may_wait);
    tls.in_end += n;
    if (n > 0) co_return boost::system::error_code();
    co_return ec ? ec : boost::system::error_code(asio::error::eof);
  }

  asio::steady_timer timer;
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::size_t lowat_ = 1;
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
    if (req.total_timeout) clock.deadline = deadline_after(std::chrono::steady_clock::now(), *req.total_timeout);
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
      // it: the timer handler and the I/O completions touch the same state
      // and would otherwise race on the multi-threaded runtime.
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
    co_await exchange(*hop.conn, hop, origin);
    hop.conn->disarm();
    if (!hop.reusable) hop.conn.reset();
  }

  Task<Result<std::unique_ptr<Connection>>> connect(const Target& t, const HttpRequest& req,
                                                    const Clock& clock) {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_unique<Connection>(ex);
    conn->pace(clock, req.connect_timeout);
    auto& socket = conn->socket;
    using generic = asio::generic::stream_protocol;
    if (!req.unix_socket.empty()) {
      asio::local::stream_protocol::endpoint local(req.unix_socket);
      boost::system::error_code ec;
      socket.open(generic(AF_UNIX, 0), ec);
      if (!ec) ec = co_await conn->connect(generic::endpoint(local.data(), local.size()));
      conn->disarm();
      if (ec) {
        bool timed_out = ec == asio::error::operation_aborted || ec == asio::error::timed_out;
        co_return Error::make(timed_out ? "timed out" : ec.message())
            .with_context("Failed to connect to unix:" + req.unix_socket,
                          timed_out ? HttpErrc::Timeout : HttpErrc::Connect);
      }
      co_return conn;
    }

    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
    if (rec) {
      co_return Error::make(rec.message())
          .with_context("Failed to resolve " + t.origin, HttpErrc::Resolve);
    }
    // Connecting, to every address in turn, has one connect time-out in all.
    Clock connecting = clock;
    auto budget = std::chrono::steady_clock::now() + clock.step(req.connect_timeout);
    if (!connecting.deadline || budget < *connecting.deadline) connecting.deadline = budget;
    conn->pace(connecting, req.connect_timeout);
    boost::system::error_code cec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      const tcp::endpoint ep = entry.endpoint();
      boost::system::error_code ignored;
      socket.close(ignored);
      socket.open(generic(ep.protocol().family(), IPPROTO_TCP), cec);
      if (!cec) cec = co_await conn->connect(generic::endpoint(ep.data(), ep.size(), IPPROTO_TCP));
      if (!cec || cec == asio::error::operation_aborted || cec == asio::error::timed_out) break;
    }
    conn->disarm();
    if (cec) {
      bool timed_out = cec == asio::error::operation_aborted || cec == asio::error::timed_out;
      co_return Error::make(timed_out ? "timed out" : cec.message())
          .with_context("Failed to connect to " + t.origin, timed_out ? HttpErrc::Timeout : HttpErrc::Connect);
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Done with `connecting`; the handshake has a connect time-out of its own.
    conn->pace(clock, req.connect_timeout);
    if (!t.tls) co_return conn;

    SSL* ssl = SSL_new(tls_context().native_handle());
    if (ssl == nullptr) {
      co_return Error::make("cannot start a TLS session")
          .with_context("Failed to establish TLS with " + t.origin, HttpErrc::Tls);
    }
    conn->ssl = ssl;
    BIO* bio = BIO_new(connection_bio());
    if (bio == nullptr) {
      co_return Error::make("cannot start a TLS session")
          .with_context("Failed to establish TLS with " + t.origin, HttpErrc::Tls);
    }
    BIO_set_data(bio, &conn->tls);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_connect_state(ssl);
    // Ciphertext stays in the connection's input until a record needs it
    // (see `batch_wake_up`).
    SSL_set_read_ahead(ssl, 0);
    // The peer's certificate must name the host: a name, or an IP literal
    // matched against the certificate's IP addresses. SNI carries host names
    // only, never IP literals.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    boost::system::error_code addr_ec;
    asio::ip::make_address(t.host, addr_ec);
    const bool checks_host =
        addr_ec ? SSL_set_tlsext_host_name(ssl, t.host.c_str()) == 1 &&
                      X509_VERIFY_PARAM_set1_host(param, t.host.c_str(), t.host.size()) == 1
                : X509_VERIFY_PARAM_set1_ip_asc(param, t.host.c_str()) == 1;
    if (!checks_host) {
      co_return Error::make("cannot check the certificate against host " + t.host)
          .with_context("Failed to establish TLS with " + t.origin, HttpErrc::Tls);
    }
    auto hec = co_await conn->handshake();
    conn->disarm();
    if (hec) {
      bool timed_out = hec == asio::error::operation_aborted || hec == asio::error::timed_out;
      std::string detail = timed_out ? "timed out" : hec.message();
      if (hec == asio::ssl::error::stream_truncated || hec == asio::error::eof) {
        detail = "the server closed the connection during the handshake";
      }
      if (is_not_tls_error(hec)) detail += " (the server does not speak TLS)";
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) detail += ": " + std::string(X509_verify_cert_error_string(verify));
      co_return Error::make(detail).with_context(
          "Failed to establish TLS with " + t.origin,
          timed_out ? HttpErrc::Timeout : is_not_tls_error(hec) ? HttpErrc::NotTls : HttpErrc::Tls);
    }
    co_return conn;
  }

  // Reads into `buffer` what the connection has (at least one byte, after a
  // wait if needed). End of stream reads as asio::error::eof, or as
  // stream_truncated when a TLS peer closed without its close_notify.
  static Task<boost::system::error_code> read_more(Connection& conn, beast::flat_buffer& buffer) {
    std::size_t room = std::max<std::size_t>(buffer.capacity() - buffer.size(), 64 * 1024);
    auto space = buffer.prepare(room);
    auto [ec, n] = co_await conn.read_some(static_cast<char*>(space.data()), space.size());
    buffer.commit(n);
    if (n > 0) co_return boost::system::error_code();
    co_return ec;
  }

  // Sends the hop's request and reads its answer. Fills `hop.result`, and
  // sets `hop.reusable` only when the answer was read to its exact end and
  // both sides keep the connection open.
  Task<void> exchange(Connection& conn, Hop& hop, const std::string& origin) {
    const HttpRequest& req = hop.req;
    const Target& t = hop.t;
    conn.pace(hop.clock, req.read_timeout);
    conn.expect = 0;
    http::request<http::empty_body> msg;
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
      msg.content_length(req.body.size());
    }

    {
      // The head and a small body leave together; a large body follows the
      // head straight from the request.
      std::ostringstream head_text;
      head_text << msg.base();
      std::string out = std::move(head_text).str();
      const bool joined = req.body.size() <= 64 * 1024;
      if (joined) out += req.body;
      auto [wec, written] = co_await conn.write(out.data(), out.size());
      if (!wec && !joined) {
        std::size_t more = 0;
        std::tie(wec, more) = co_await conn.write(req.body.data(), req.body.size());
        written += more;
      }
      if (wec) {
        hop.closed_before_answer = is_closed_error(wec);
        hop.unsent = written == 0;
        hop.result.emplace(io_error(wec, "Failed to send request to " + origin));
        co_return;
      }
    }

    // A roomy buffer lets the head's read take the start of the body with it.
    beast::flat_buffer& buffer = conn.buffer;
    buffer.clear();
    buffer.reserve(kBatch);
    HttpResponse out;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(req.max_body_size);
    if (head) parser.skip(true);
    for (;;) {
      boost::system::error_code hec;
      if (buffer.size() > 0) {
        std::size_t used = parser.put(buffer.data(), hec);
        buffer.consume(used);
        if (!hec && parser.is_header_done()) break;
        if (hec == http::error::need_more) hec = {};
      }
      if (!hec) hec = co_await read_more(conn, buffer);
      if (hec == asio::error::eof || hec == asio::ssl::error::stream_truncated) {
        if (parser.got_some()) parser.put_eof(hec);
        else hec = http::error::end_of_stream;
        if (!hec) hec = http::error::partial_message;
      }
      if (hec) {
        hop.closed_before_answer = is_closed_error(hec) && !parser.got_some() && buffer.size() == 0;
        hop.result.emplace(io_error(hec, "Failed to read answer from " + origin, conn.timeout_text()));
        co_return;
      }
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
      if (auto err = co_await read_until_close(conn, land, origin)) {
        hop.result.emplace(std::move(*err));
        co_return;
      }
      hop.result.emplace(std::move(out));
      co_return;
    }
    if (auto length = direct_length(parser, head)) {
      if (!to_sink && !followed) out.body.reserve(*length);
      if (auto err = co_await read_direct(conn, *length, land, origin)) {
        hop.result.emplace(std::move(*err));
        co_return;
      }
    } else {
      std::vector<char>& chunk = conn.chunk;
      if (!parser.is_done()) chunk.resize(64 * 1024);
      while (!parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        boost::system::error_code ec = http::error::need_more;
        if (buffer.size() > 0) {
          std::size_t used = parser.put(buffer.data(), ec);
          buffer.consume(used);
        }
        if (ec == http::error::need_buffer) ec = {};
        std::size_t got = chunk.size() - parser.get().body().size;
        if (got > 0) {
          if (auto err = land(chunk.data(), got)) {
            hop.result.emplace(std::move(*err));
            co_return;
          }
        }
        if (ec == http::error::need_more) {
          ec = co_await read_more(conn, buffer);
          // An unannounced body ends with the stream.
          if (ec == asio::error::eof) parser.put_eof(ec);
        }
        if (ec) {
          hop.result.emplace(io_error(ec, "Failed to read answer from " + origin, conn.timeout_text()));
          co_return;
        }
      }
    }
    // Bytes past the answer are a broken peer: never reuse.
    hop.reusable = keep && buffer.size() == 0 && conn.tls_buffered() == 0;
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
  // connection (Beast's parser moves at most 64 KiB per call, which makes
  // large downloads crawl) and hands them to `land`: first whatever the head's
  // read left in the connection's buffer, then up to 1 MiB per read. Beast has
  // already checked `length` against the body limit.
  template <class Land>
  Task<std::optional<Error>> read_direct(Connection& conn, std::uint64_t length, Land& land,
                                         const std::string& origin) {
    beast::flat_buffer& buffer = conn.buffer;
    std::uint64_t done = std::min<std::uint64_t>(buffer.size(), length);
    if (done > 0) {
      if (auto err = land(static_cast<const char*>(buffer.data().data()), done)) co_return err;
      buffer.consume(done);
    }
    std::vector<char>& window = conn.window;
    if (done < length && window.empty()) window.resize(1 << 20);
    while (done < length) {
      std::size_t want = std::min<std::uint64_t>(window.size(), length - done);
      conn.expect = length - done;
      auto [ec, n] = co_await conn.read_some(window.data(), want);
      if (n > 0) {
        if (auto err = land(window.data(), n)) co_return err;
        done += n;
      }
      if (ec && done < length) {
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
        co_return io_error(ec, "Failed to read answer from " + origin, conn.timeout_text());
      }
    }
    conn.expect = 0;
    co_return std::nullopt;
  }

  // Hands every byte after the answer's head to `land` until the peer closes:
  // an upgraded connection has no HTTP framing left, so its end is the end of
  // the stream. Whatever the head's read already buffered comes first.
  template <class Land>
  Task<std::optional<Error>> read_until_close(Connection& conn, Land& land, const std::string& origin) {
    beast::flat_buffer& buffer = conn.buffer;
    if (buffer.size() > 0) {
      if (auto err = land(static_cast<const char*>(buffer.data().data()), buffer.size())) co_return err;
      buffer.consume(buffer.size());
    }
    std::vector<char> scratch(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await conn.read_some(scratch.data(), scratch.size());
      if (n > 0) {
        if (auto err = land(scratch.data(), n)) co_return err;
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::nullopt;
      if (ec) co_return io_error(ec, "Failed to read stream from " + origin, conn.timeout_text());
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
