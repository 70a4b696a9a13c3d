#include "tunnel/src/client/websocket.hpp"
#include "core/src/clock.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace korvan::tunnel {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<core::Executor>;

// The largest message accepted: a protocol frame is at most 64 KiB, and a
// message may carry bytes after its frame (ignored), so the limit leaves room.
constexpr std::size_t kMaxMessage = 1 << 20;

struct Target {
  bool tls = false;
  std::string host;         // resolving and certificate checks: no brackets
  std::string port;
  std::string host_header;  // brackets and a non-default port kept
  std::string path;         // path and query, at least "/"
};

core::Result<Target> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::Error::make("invalid URL: " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  Target t;
  if (u.scheme() == "wss") {
    t.tls = true;
  } else if (u.scheme() != "ws") {
    return core::Error::make("unsupported URL scheme '" + std::string(u.scheme()) + "'");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return core::Error::make("invalid URL: no host");
  t.host = std::string(u.encoded_host_address());
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host());
  if (t.port != (t.tls ? "443" : "80")) t.host_header += ":" + t.port;
  t.path = std::string(u.encoded_path());
  // A path without its slash means the authority was cut short (a dotted
  // quad followed by more name): refuse rather than guess the host.
  if (!t.path.empty() && t.path.front() != '/') return core::Error::make("invalid URL: malformed host");
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  return t;
}

ssl::context& tls_context() {
  static std::once_flag once;
  static std::unique_ptr<ssl::context> context;
  std::call_once(once, [] {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    // OpenSSL's default verify paths honour SSL_CERT_FILE and SSL_CERT_DIR.
    context->set_default_verify_paths(ec);
    context->set_verify_mode(ssl::verify_peer, ec);
  });
  return *context;
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

// Watches the frames the server sends, below the WebSocket layer, and
// refuses a data frame that would take its message past kMaxMessage as soon
// as its header has arrived: the read fails at once and the connection is
// left as failed. Beast refuses such a frame too, but then waits for the
// server to close the connection after its close message, and a server that
// stalls after the header leaves that wait to end much later in an
// unrelated error. Bytes before the end of the opening handshake's answer
// head (the first blank line) are not frames and are skipped.
template <class Next>
class FrameGuard {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit FrameGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The size that was refused: the whole message's as declared so far.
  std::optional<std::uint64_t> refused() const { return refused_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (refused_) return self.complete(websocket::error::message_too_big, 0);
            return next_.async_read_some(buffers, std::move(self));
          }
          if (!ec && n > 0) {
            std::size_t left = n;
            for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                 ++it) {
              const asio::const_buffer b(*it);
              const std::size_t take = std::min(left, b.size());
              watch(static_cast<const std::uint8_t*>(b.data()), take);
              left -= take;
            }
            if (refused_) return self.complete(websocket::error::message_too_big, 0);
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  void watch(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n && !refused_;) {
      if (head_) {
        // The answer head ends with CR LF CR LF.
        const std::uint8_t want = (crlf_ % 2 == 0) ? '\r' : '\n';
        crlf_ = p[i] == want ? crlf_ + 1 : (p[i] == '\r' ? 1 : 0);
        if (crlf_ == 4) head_ = false;
        ++i;
        continue;
      }
      if (payload_left_ > 0) {
        const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, n - i);
        payload_left_ -= skip;
        i += static_cast<std::size_t>(skip);
        continue;
      }
      header_[header_len_++] = p[i++];
      if (header_len_ < 2) continue;
      const std::size_t code = header_[1] & 0x7F;
      const std::size_t need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      if (header_len_ < need) continue;
      std::uint64_t len = code;
      if (code >= 126) {
        len = 0;
        for (std::size_t k = 2; k < (code == 126 ? 4u : 10u); ++k) len = (len << 8) | header_[k];
      }
      const std::uint8_t opcode = header_[0] & 0x0F;
      header_len_ = 0;
      payload_left_ = len;
      if (opcode >= 8) continue;  // control frames are Beast's to check
      // A continuation adds to the message; text or binary starts one.
      message_ = opcode == 0 ? message_ + std::min(len, kHuge) : len;
      if (message_ > kMaxMessage) refused_ = message_;
    }
  }

  static constexpr std::uint64_t kHuge = std::uint64_t(1) << 62;

  Next next_;
  bool head_ = true;
  int crlf_ = 0;
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_ = 0;
  std::optional<std::uint64_t> refused_;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, FrameGuard<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, FrameGuard<Next>& stream, boost::system::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

using PlainStream = FrameGuard<beast::tcp_stream>;
using TlsStream = FrameGuard<beast::ssl_stream<beast::tcp_stream>>;

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

template <class Stream>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  using Self = BeastConnection<Stream>;

  BeastConnection(Strand strand, websocket::stream<Stream> ws)
      : strand_(std::move(strand)), ws_(std::move(ws)) {}

  ~BeastConnection() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  core::Task<core::Status> send_binary(std::string bytes) override {
    co_return co_await core::run_on(core::Executor(strand_), do_send(this->shared_from_this(), std::move(bytes)));
  }

  core::Task<WsIncoming> receive() override {
    co_return co_await core::run_on(core::Executor(strand_), do_receive(this->shared_from_this()));
  }

  core::Task<void> close() override {
    co_await core::run_on(core::Executor(strand_), do_close(this->shared_from_this()));
  }

  void close_now() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  static core::Task<core::Status> do_send(std::shared_ptr<Self> self, std::string bytes) {
    self->ws_.binary(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(bytes), nothrow);
    if (ec) co_return core::Error::make(describe(ec));
    co_return core::ok();
  }

  static core::Task<WsIncoming> do_receive(std::shared_ptr<Self> self) {
    if (self->finished_) co_return *self->finished_;
    self->buffer_.clear();
    auto [ec, n] = co_await self->ws_.async_read(self->buffer_, nothrow);
    WsIncoming in;
    if (!ec) {
      in.kind = self->ws_.got_binary() ? WsIncoming::Kind::Binary : WsIncoming::Kind::Text;
      in.data = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.clear();
      co_return in;
    }
    if (ec == websocket::error::closed) {
      in.kind = WsIncoming::Kind::Close;
      const auto& reason = self->ws_.reason();
      // A close message without a payload leaves the code at "none".
      if (reason.code != websocket::close_code::none)
        in.close = WsCloseFrame{static_cast<std::uint16_t>(reason.code),
                                std::string(reason.reason.data(), reason.reason.size())};
    } else if (auto refused = self->ws_.next_layer().refused()) {
      in.kind = WsIncoming::Kind::Error;
      in.data = "refused a message of " + std::to_string(*refused) + " bytes from the server: it exceeded the locally configured limit of " +
                std::to_string(kMaxMessage) + " bytes";
    } else if (is_end_of_stream(ec)) {
      in.kind = WsIncoming::Kind::End;
    } else {
      in.kind = WsIncoming::Kind::Error;
      in.timed_out = ec == beast::error::timeout;
      in.data = describe(ec);
    }
    self->finished_ = in;
    co_return in;
  }

  static core::Task<void> do_close(std::shared_ptr<Self> self) {
    co_await self->ws_.async_close(websocket::close_code::normal, nothrow);
  }

  Strand strand_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  // Set once the stream has ended: later receives report the same ending.
  std::optional<WsIncoming> finished_;
};

template <class Stream>
void set_options(websocket::stream<Stream>& ws, const WsOptions& options) {
  // The TCP stream's own timer guards the opening only; from here on the
  // WebSocket's idle timer (with keep-alive pings) watches the connection.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = websocket::stream_base::none();
  timeout.idle_timeout = options.read_timeout.count() > 0
                             ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.read_timeout)
                             : websocket::stream_base::none();
  timeout.keep_alive_pings = options.read_timeout.count() > 0;
  ws.set_option(timeout);
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
}

core::Task<core::Result<WsConnectionPtr>> connect_on(Strand strand, Target t, WsOptions options) {
  const std::string where = t.host_header;
  const auto deadline = core::deadline_after(std::chrono::steady_clock::now(), options.connect_timeout);
  tcp::resolver resolver(strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, nothrow);
  if (rec) co_return core::Error::make("Failed to resolve " + where + ": " + rec.message());

  beast::tcp_stream stream(strand);
  stream.expires_at(deadline);
  auto [cec, ep] = co_await stream.async_connect(endpoints, nothrow);
  if (cec) co_return core::Error::make("Failed to connect to " + where + ": " + describe(cec));
  stream.socket().set_option(tcp::no_delay(true));

  if (!t.tls) {
    websocket::stream<PlainStream> ws(std::move(stream));
    auto [hec] = co_await ws.async_handshake(t.host_header, t.path, nothrow);
    if (hec) co_return core::Error::make("WebSocket handshake with " + where + " failed: " + describe(hec));
    set_options(ws, options);
    co_return std::make_shared<BeastConnection<PlainStream>>(strand, std::move(ws));
  }

  websocket::stream<TlsStream> ws(std::move(stream), tls_context());
  auto& tls = ws.next_layer().next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(t.host, addr_ec);
  // SNI carries host names only, never IP literals.
  if (addr_ec) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  auto [tec] = co_await tls.async_handshake(ssl::stream_base::client, nothrow);
  if (tec) {
    std::string detail = describe(tec);
    long verify = SSL_get_verify_result(tls.native_handle());
    if (verify != X509_V_OK) detail += ": " + std::string(X509_verify_cert_error_string(verify));
    co_return core::Error::make("TLS handshake with " + where + " failed: " + detail);
  }
  auto [hec] = co_await ws.async_handshake(t.host_header, t.path, nothrow);
  if (hec) co_return core::Error::make("WebSocket handshake with " + where + " failed: " + describe(hec));
  set_options(ws, options);
  co_return std::make_shared<BeastConnection<TlsStream>>(strand, std::move(ws));
}

}  // namespace

core::Task<core::Result<WsConnectionPtr>> ws_connect(std::string url, WsOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::move(target).error();
  // Every operation of the connection runs on this strand: the receiving and
  // the sending half are used from different tasks.
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await core::run_on(core::Executor(strand), connect_on(strand, std::move(*target), options));
}

}  // namespace korvan::tunnel
