#include "tunnel/src/client/agent.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "core/src/duration.hpp"
#include "observability/src/log.hpp"
#include "tunnel/src/client/websocket.hpp"
#include "tunnel/src/error.hpp"
#include "tunnel/src/protocol.hpp"

namespace asio = boost::asio;

namespace korvan::tunnel {

namespace {

constexpr auto kTarget = "korvan_tunnel::client::agent";
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Commands and incoming messages queued for one connection.
constexpr std::size_t kCommandCapacity = 256;

using Input = std::variant<AgentCommand, WsIncoming>;
using InputChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Input)>;

std::string ws_close_reason(const std::optional<WsCloseFrame>& frame) {
  return frame ? frame->reason : "server closed connection";
}

std::string frame_text(const TunnelMessage& message) {
  auto bytes = encode(message);
  return std::string(bytes.begin(), bytes.end());
}

std::chrono::steady_clock::duration steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace

// One open connection: the WebSocket and the queue into which its reader and
// the agent's commands feed. The message loop is its only consumer.
struct Inbox {
  Inbox(core::Executor ex, WsConnectionPtr c) : conn(std::move(c)), channel(ex, kCommandCapacity) {}
  // Ends the connection: the reader stops, senders into the queue fail.
  void shut() {
    channel.close();
    conn->close_now();
  }
  WsConnectionPtr conn;
  InputChannel channel;
};

namespace {

// Feeds everything the connection receives into the queue, until the
// connection ends or the queue is closed.
core::Task<void> read_into(std::shared_ptr<Inbox> inbox) {
  for (;;) {
    WsIncoming in = co_await inbox->conn->receive();
    bool last = in.kind != WsIncoming::Kind::Binary && in.kind != WsIncoming::Kind::Text;
    auto [ec] = co_await inbox->channel.async_send(boost::system::error_code{}, Input(std::move(in)), nothrow);
    if (ec || last) co_return;
  }
}

// Closes the connection when the attempt ends, by whatever path.
struct ShutOnExit {
  std::shared_ptr<Inbox> inbox;
  ~ShutOnExit() { inbox->shut(); }
};

core::Error auth_timed_out(std::chrono::nanoseconds timeout) {
  return timeout_error("no answer to authentication within " + core::debug_duration(core::Duration::from_chrono(timeout)));
}

// The first message the server sends after Auth, under a deadline that
// nothing extends (text messages are skipped; pings are answered below us).
core::Task<core::Result<TunnelMessage>> await_auth_answer(std::shared_ptr<Inbox> inbox,
                                                          std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, steady(timeout));
  for (;;) {
    auto winner = co_await core::on_own_strand(inbox->channel.async_receive(nothrow) || deadline.async_wait(nothrow));
    if (winner.index() == 1) co_return auth_timed_out(timeout);
    auto& [ec, input] = std::get<0>(winner);
    if (ec) co_return connection_error("connection closed");
    // No message loop runs yet, so no command can be queued.
    const WsIncoming& in = std::get<WsIncoming>(input);
    if (in.kind == WsIncoming::Kind::Text) continue;
    if (in.kind == WsIncoming::Kind::Close)
      co_return connection_error(in.close ? in.close->reason : "connection closed");
    if (in.kind == WsIncoming::Kind::End) co_return connection_error("connection closed before auth");
    if (in.kind == WsIncoming::Kind::Error)
      co_return in.timed_out ? timeout_error("no answer to authentication: the server fell silent")
                             : connection_error(in.data);
    auto decoded = decode(in.data);
    if (!decoded) co_return std::move(decoded).error();
    co_return std::move(decoded->message);
  }
}

core::Task<bool> inbox_send(std::shared_ptr<Inbox> inbox, AgentCommand command) {
  auto [ec] = co_await inbox->channel.async_send(boost::system::error_code{}, Input(std::move(command)), nothrow);
  co_return !ec;
}

}  // namespace

// --- events -------------------------------------------------------------------

struct AgentEventChannel::Impl {
  Impl(core::Executor ex, std::size_t capacity) : channel(ex, capacity) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, AgentEvent)> channel;
};

AgentEventChannel::AgentEventChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AgentEventChannel::~AgentEventChannel() = default;

std::shared_ptr<AgentEventChannel> AgentEventChannel::create(core::Executor ex, std::size_t capacity) {
  return std::shared_ptr<AgentEventChannel>(new AgentEventChannel(std::make_unique<Impl>(ex, capacity)));
}

core::Task<std::optional<AgentEvent>> AgentEventChannel::receive() {
  auto [ec, event] = co_await impl_->channel.async_receive(nothrow);
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

void AgentEventChannel::close() { impl_->channel.close(); }

core::Task<void> AgentEventChannel::send(AgentEvent event) {
  co_await impl_->channel.async_send(boost::system::error_code{}, std::move(event), nothrow);
}

// --- agent ----------------------------------------------------------------------

TunnelAgent::TunnelAgent(TunnelAgentConfig config, AgentHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)), state_(AgentDisconnected{}) {
  for (const auto& service : config_.services) services_[service.name] = ServiceEntry{service, ServiceStatus::Pending, {}, std::nullopt};
}

TunnelAgent::~TunnelAgent() = default;

std::shared_ptr<TunnelAgent> TunnelAgent::create(TunnelAgentConfig config, AgentHooks hooks) {
  return std::shared_ptr<TunnelAgent>(new TunnelAgent(std::move(config), std::move(hooks)));
}

AgentState TunnelAgent::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

std::map<std::string, ServiceEntry> TunnelAgent::services() const {
  std::lock_guard lock(services_mu_);
  return services_;
}

void TunnelAgent::set_state(AgentState state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

void TunnelAgent::reset_services() {
  std::lock_guard lock(services_mu_);
  for (auto& [name, entry] : services_) {
    entry.status = ServiceStatus::Pending;
    entry.failure_reason.clear();
    entry.service_id.reset();
  }
}

core::Task<void> TunnelAgent::emit(AgentEvent event) {
  if (hooks_.events) co_await hooks_.events->send(std::move(event));
}

void TunnelAgent::stop() {
  set_state(AgentDisconnected{});
  std::shared_ptr<Inbox> running;
  {
    std::lock_guard lock(command_mu_);
    running = command_tx_;
  }
  if (running) running->channel.try_send(boost::system::error_code{}, Input(AgentCommand(command::Shutdown{})));
}

core::Task<bool> TunnelAgent::send_command(AgentCommand command) {
  std::shared_ptr<Inbox> running;
  {
    std::lock_guard lock(command_mu_);
    running = command_tx_;
  }
  if (!running) co_return false;
  co_return co_await inbox_send(std::move(running), std::move(command));
}

core::Task<core::Status> TunnelAgent::run() {
  auto self = shared_from_this();
  if (auto valid = config_.validate(); !valid) co_return config_error(valid.error().message());
  auto delay = config_.reconnect_interval;
  std::uint32_t attempt = 0;
  for (;;) {
    ++attempt;
    set_state(AgentReconnecting{attempt});
    KORVAN_INFO(kTarget, "attempting to connect",
                {{"attempt", attempt},
                 {"interval_ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()}});
    auto result = co_await connect_and_run();
    // The caller abandoned us (Ctrl+C): the attempt's failure is not news.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return shutdown_error();
    if (result) {
      KORVAN_INFO(kTarget, "agent shutting down");
      co_return core::ok();
    }
    if (tunnel_errc(result.error()) == TunnelErrc::Shutdown) {
      KORVAN_INFO(kTarget, "agent received shutdown signal");
      co_return core::ok();
    }
    const std::string display = result.error().message();
    KORVAN_WARN(kTarget, "connection failed, will retry", {{"error", display}});
    AgentEvent ev = event::Disconnected{display};
    co_await emit(std::move(ev));
    // The next connection registers every service anew.
    reset_services();
    asio::steady_timer pause(co_await asio::this_coro::executor, steady(delay));
    co_await pause.async_wait(asio::use_awaitable);
    delay = next_reconnect_delay(delay, config_.max_reconnect_interval);
  }
}

core::Task<core::Status> TunnelAgent::connect_and_run() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  set_state(AgentConnecting{});
  KORVAN_DEBUG(kTarget, "connecting to server", {{"url", config_.server_url}});
  auto conn = co_await ws_connect(config_.server_url, WsOptions{config_.connect_timeout, config_.read_timeout});
  if (!conn) co_return connection_error(conn.error().message());

  auto inbox = std::make_shared<Inbox>(ex, std::move(*conn));
  ShutOnExit shut{inbox};
  core::spawn(ex, read_into(inbox), "tunnel connection reader");

  const Uuid client_id = new_uuid_v4();
  std::string auth = frame_text(msg::Auth{config_.token.expose(), client_id});
  auto sent = co_await inbox->conn->send_binary(std::move(auth));
  if (!sent) co_return connection_error(sent.error().message());

  auto verdict = co_await await_auth_answer(inbox, config_.auth_timeout);
  if (!verdict) co_return std::move(verdict).error();
  const TunnelMessage& answer = *verdict;
  if (auto* fail = std::get_if<msg::AuthFail>(&answer)) co_return auth_error(fail->reason);
  auto* ok = std::get_if<msg::AuthOk>(&answer);
  if (!ok) {
    co_return protocol_error(
        "expected AuthOk or AuthFail, got " + std::string(message_type_name(message_type(answer))));
  }
  const Uuid tunnel_id = ok->tunnel_id;
  set_state(AgentConnected{tunnel_id});
  KORVAN_INFO(kTarget, "authenticated with server",
              {{"tunnel_id", uuid_text(tunnel_id)}, {"client_id", uuid_text(client_id)}});
  AgentEvent ev = event::Connected{tunnel_id};
  co_await emit(std::move(ev));

  // Registers in map order; the message loop matches the answers in the same
  // order, and nothing changes the map's keys in between.
  std::vector<TunnelServiceConfig> registrations;
  {
    std::lock_guard lock(services_mu_);
    for (const auto& [name, entry] : services_) registrations.push_back(entry.config);
  }
  for (const auto& service : registrations) {
    KORVAN_DEBUG(kTarget, "registering service",
                 {{"service_name", service.name}, {"local_port", service.local_port}});
    std::string reg = frame_text(msg::Register{service.name, service.protocol, service.local_port, service.remote_port});
    auto registered = co_await inbox->conn->send_binary(std::move(reg));
    if (!registered) co_return connection_error(registered.error().message());
  }
  co_return co_await message_loop(tunnel_id, inbox);
}

core::Task<core::Status> TunnelAgent::message_loop(Uuid tunnel_id, std::shared_ptr<Inbox> inbox) {
  {
    std::lock_guard lock(command_mu_);
    command_tx_ = inbox;
  }
  struct ClearSlot {
    TunnelAgent* agent;
    Inbox* mine;
    ~ClearSlot() {
      std::lock_guard lock(agent->command_mu_);
      if (agent->command_tx_.get() == mine) agent->command_tx_.reset();
    }
  } clear_slot{this, inbox.get()};

  // Services whose Register awaits its answer, oldest first.
  std::deque<TunnelServiceConfig> pending;
  {
    std::lock_guard lock(services_mu_);
    for (const auto& [name, entry] : services_) pending.push_back(entry.config);
  }

  for (;;) {
    auto [ec, input] = co_await inbox->channel.async_receive(nothrow);
    if (ec) co_return connection_error("connection closed");

    if (auto* in = std::get_if<WsIncoming>(&input)) {
      switch (in->kind) {
        case WsIncoming::Kind::Text:
          continue;
        case WsIncoming::Kind::Close: {
          std::string reason = ws_close_reason(in->close);
          KORVAN_INFO(kTarget, "server closed connection", {{"reason", reason}});
          co_return connection_error(reason);
        }
        case WsIncoming::Kind::End:
          co_return connection_error("connection closed by server");
        case WsIncoming::Kind::Error:
          // Silence past the read time-out: the peer is gone without a word.
          co_return in->timed_out ? timeout_error("nothing heard from the server for " +
                                                  core::debug_duration(core::Duration::from_chrono(config_.read_timeout)))
                                  : connection_error(in->data);
        case WsIncoming::Kind::Binary:
          break;
      }
      auto decoded = decode(in->data);
      if (!decoded) co_return std::move(decoded).error();
      TunnelMessage& message = decoded->message;

      if (auto* reg = std::get_if<msg::RegisterOk>(&message)) {
        if (pending.empty()) continue;
        TunnelServiceConfig service = std::move(pending.front());
        pending.pop_front();
        {
          std::lock_guard lock(services_mu_);
          if (auto it = services_.find(service.name); it != services_.end()) {
            it->second.status = ServiceStatus::Registered;
            it->second.failure_reason.clear();
            it->second.service_id = reg->service_id;
          }
        }
        KORVAN_INFO(kTarget, "service registered",
                    {{"service_name", service.name}, {"service_id", uuid_text(reg->service_id)}});
        AgentEvent ev = event::ServiceRegistered{service.name, reg->service_id};
        co_await emit(std::move(ev));
      } else if (auto* fail = std::get_if<msg::RegisterFail>(&message)) {
        if (pending.empty()) continue;
        std::string name = std::move(pending.front().name);
        pending.pop_front();
        {
          std::lock_guard lock(services_mu_);
          if (auto it = services_.find(name); it != services_.end()) {
            it->second.status = ServiceStatus::Failed;
            it->second.failure_reason = fail->reason;
          }
        }
        KORVAN_WARN(kTarget, "service registration failed", {{"service_name", name}, {"reason", fail->reason}});
        AgentEvent ev = event::ServiceRegistrationFailed{name, fail->reason};
        co_await emit(std::move(ev));
      } else if (auto* connect = std::get_if<msg::Connect>(&message)) {
        KORVAN_DEBUG(kTarget, "incoming connection",
                     {{"service_id", uuid_text(connect->service_id)},
                      {"connection_id", uuid_text(connect->connection_id)},
                      {"client_addr", connect->client_addr}});
        AgentEvent ev = event::IncomingConnection{connect->service_id, connect->connection_id, connect->client_addr};
        co_await emit(std::move(ev));
        // The service id is not checked against the registrations: the
        // server knows which of its connections it offers.
        const bool accept =
            !hooks_.connection_callback ||
            hooks_.connection_callback(connect->service_id, connect->connection_id, connect->client_addr);
        std::string answer = accept ? frame_text(msg::ConnectAck{connect->connection_id})
                                    : frame_text(msg::ConnectFail{connect->connection_id, "connection rejected by client"});
        auto answered = co_await inbox->conn->send_binary(std::move(answer));
        if (!answered) co_return connection_error(answered.error().message());
      } else if (auto* beat = std::get_if<msg::Heartbeat>(&message)) {
        KORVAN_TRACE(kTarget, "heartbeat received", {{"timestamp", beat->timestamp}});
        std::string ack = frame_text(msg::HeartbeatAck{beat->timestamp});
        auto acked = co_await inbox->conn->send_binary(std::move(ack));
        if (!acked) co_return connection_error(acked.error().message());
      } else if (auto* disconnect = std::get_if<msg::Disconnect>(&message)) {
        KORVAN_INFO(kTarget, "server requested disconnect", {{"reason", disconnect->reason}});
        AgentEvent ev = event::Disconnected{disconnect->reason};
        co_await emit(std::move(ev));
        co_return connection_error(disconnect->reason);
      } else {
        KORVAN_WARN(kTarget, "unexpected message from server",
                    {{"tunnel_id", uuid_text(tunnel_id)},
                     {"msg_type", std::string(message_type_name(message_type(message)))}});
      }
      continue;
    }

    auto& cmd = std::get<AgentCommand>(input);
    if (std::holds_alternative<command::Shutdown>(cmd)) {
      KORVAN_INFO(kTarget, "disconnect command received");
      co_return core::ok();
    }
    std::string out;
    if (auto* reg = std::get_if<command::RegisterService>(&cmd)) {
      const auto& c = reg->config;
      out = frame_text(msg::Register{c.name, c.protocol, c.local_port, c.remote_port});
    } else if (auto* unreg = std::get_if<command::UnregisterService>(&cmd)) {
      out = frame_text(msg::Unregister{unreg->service_id});
    } else if (auto* accept = std::get_if<command::AcceptConnection>(&cmd)) {
      out = frame_text(msg::ConnectAck{accept->connection_id});
    } else if (auto* reject = std::get_if<command::RejectConnection>(&cmd)) {
      out = frame_text(msg::ConnectFail{reject->connection_id, reject->reason});
    }
    auto sent = co_await inbox->conn->send_binary(std::move(out));
    // A Register's answer is matched once it has gone out.
    if (!sent) co_return connection_error(sent.error().message());
    if (auto* reg = std::get_if<command::RegisterService>(&cmd)) pending.push_back(reg->config);
  }
}

}  // namespace korvan::tunnel
