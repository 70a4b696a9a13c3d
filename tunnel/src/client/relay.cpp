#include "tunnel/src/client/relay.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "tunnel/src/protocol.hpp"

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

namespace korvan::tunnel {

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<core::Executor>;

// Bytes read from the local side per data message.
constexpr std::size_t kChunk = 16 * 1024;

class TcpRelay final : public Relay, public std::enable_shared_from_this<TcpRelay> {
 public:
  TcpRelay(Strand strand, tcp::socket socket, WsConnectionPtr channel)
      : strand_(std::move(strand)), socket_(std::move(socket)), channel_(std::move(channel)) {}

  ~TcpRelay() override { channel_->close_now(); }

  core::Task<void> run() override {
    co_await core::run_on(core::Executor(strand_), pump_both(shared_from_this()));
  }

 private:
  static core::Task<void> pump_both(std::shared_ptr<TcpRelay> self) {
    using namespace asio::experimental::awaitable_operators;
    co_await (pump_up(self) && pump_down(self));
    self->abort();
  }

  // Local service -> server.
  static core::Task<void> pump_up(std::shared_ptr<TcpRelay> self) {
    std::vector<char> buf(kChunk);
    for (;;) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buf), nothrow);
      if (ec == asio::error::eof) {
        // The service finished writing; the server's side may still send.
        if (!co_await self->channel_->send_binary(std::string())) self->abort();
        co_return;
      }
      if (ec) {
        self->abort();
        co_return;
      }
      if (!co_await self->channel_->send_binary(std::string(buf.data(), n))) {
        self->abort();
        co_return;
      }
    }
  }

  // Server -> local service.
  static core::Task<void> pump_down(std::shared_ptr<TcpRelay> self) {
    for (;;) {
      WsIncoming in = co_await self->channel_->receive();
      if (in.kind == WsIncoming::Kind::Text) continue;
      if (in.kind != WsIncoming::Kind::Binary) {
        // Closed or lost: both directions are over.
        self->abort();
        co_return;
      }
      if (in.data.empty()) {
        boost::system::error_code ec;
        self->socket_.shutdown(tcp::socket::shutdown_send, ec);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(in.data), nothrow);
      if (ec) {
        self->abort();
        co_return;
      }
    }
  }

  // Ends both sides: every pending operation completes with an error.
  void abort() {
    boost::system::error_code ec;
    socket_.close(ec);
    channel_->close_now();
  }

  Strand strand_;
  tcp::socket socket_;
  WsConnectionPtr channel_;
};

core::Task<core::Result<std::unique_ptr<Relay>>> open_on(Strand strand, RelayTarget target) {
  tcp::socket socket(strand);
  tcp::endpoint local(asio::ip::address_v4::loopback(), target.local_port);
  {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(strand, target.ws.connect_timeout);
    auto winner = co_await core::on_own_strand(socket.async_connect(local, nothrow) || timer.async_wait(nothrow));
    if (winner.index() == 1) co_return core::Error::make("local service did not answer in time");
    auto [ec] = std::get<0>(winner);
    if (ec) co_return core::Error::make("local service unavailable: " + ec.message());
  }
  socket.set_option(tcp::no_delay(true));

  auto channel = co_await ws_connect(target.server_url, target.ws);
  if (!channel) co_return core::Error::make("failed to open data channel: " + channel.error().message());
  auto attach = encode(msg::ConnectAck{target.connection_id});
  std::string attach_text(attach.begin(), attach.end());
  auto sent = co_await (*channel)->send_binary(std::move(attach_text));
  if (!sent) {
    (*channel)->close_now();
    co_return core::Error::make("failed to open data channel: " + sent.error().message());
  }
  // Shared: the pumps keep the relay alive while they run.
  auto relay = std::make_shared<TcpRelay>(strand, std::move(socket), std::move(*channel));
  struct Handle final : Relay {
    explicit Handle(std::shared_ptr<TcpRelay> r) : relay(std::move(r)) {}
    core::Task<void> run() override { co_await relay->run(); }
    std::shared_ptr<TcpRelay> relay;
  };
  co_return std::unique_ptr<Relay>(std::make_unique<Handle>(std::move(relay)));
}

}  // namespace

core::Task<core::Result<std::unique_ptr<Relay>>> open_relay(RelayTarget target) {
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await core::run_on(core::Executor(strand), open_on(strand, std::move(target)));
}

}  // namespace korvan::tunnel
