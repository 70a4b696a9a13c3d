#pragma once
// The tunnel client: connects to a tunnel server over one WebSocket,
// authenticates with the configured token, registers the configured services
// and keeps the connection answered, reconnecting with a doubling pause.
//
// Incoming connections: the client carries no connection data. For each
// Connect the server sends, it reports the event, asks the optional
// connection callback and answers at once on the same connection: ConnectAck,
// or ConnectFail "connection rejected by client" when the callback refuses.
// The service id is taken as the server sends it; no bytes of a tunnelled
// connection ever pass through this client.
//
// Threading: a TunnelAgent is shared (std::shared_ptr) between the task that
// runs it and its owner. The state, the service table and the command slot
// are each guarded by their own mutex, held only for a few field updates and
// never across a suspension. run() is one task; it never runs more than one
// connection at a time.
//
// Cancellation: cancelling the task that awaits run() (or connect_and_run())
// ends it at its next suspension point and closes its connection without a
// close message; this is how `tunnel connect` stops on Ctrl+C.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "tunnel/src/config.hpp"
#include "tunnel/src/uuid.hpp"

namespace korvan::tunnel {

// --- connection state -----------------------------------------------------

struct AgentDisconnected {
  bool operator==(const AgentDisconnected&) const = default;
};
struct AgentConnecting {
  bool operator==(const AgentConnecting&) const = default;
};
struct AgentConnected {
  Uuid tunnel_id{};
  bool operator==(const AgentConnected&) const = default;
};
struct AgentReconnecting {
  std::uint32_t attempt = 0;  // 1 for the first attempt
  bool operator==(const AgentReconnecting&) const = default;
};
using AgentState = std::variant<AgentDisconnected, AgentConnecting, AgentConnected, AgentReconnecting>;

// --- service table ----------------------------------------------------------

enum class ServiceStatus { Pending, Registered, Failed };

struct ServiceEntry {
  TunnelServiceConfig config;
  ServiceStatus status = ServiceStatus::Pending;
  std::string failure_reason;     // set with Failed
  std::optional<Uuid> service_id;  // from RegisterOk
};

// --- commands to a running connection --------------------------------------

namespace command {
struct RegisterService {
  TunnelServiceConfig config;
};
struct UnregisterService {
  Uuid service_id{};
};
struct AcceptConnection {
  Uuid connection_id{};
};
struct RejectConnection {
  Uuid connection_id{};
  std::string reason;
};
struct Shutdown {};
}  // namespace command
using AgentCommand = std::variant<command::RegisterService, command::UnregisterService,
                                  command::AcceptConnection, command::RejectConnection,
                                  command::Shutdown>;

// --- events to an optional listener -----------------------------------------

namespace event {
struct Connected {
  Uuid tunnel_id{};
};
struct ServiceRegistered {
  std::string name;
  Uuid service_id{};
};
struct ServiceRegistrationFailed {
  std::string name;
  std::string reason;
};
struct IncomingConnection {
  Uuid service_id{};
  Uuid connection_id{};
  std::string client_addr;
};
struct Disconnected {
  std::string reason;
};
}  // namespace event
using AgentEvent = std::variant<event::Connected, event::ServiceRegistered,
                                event::ServiceRegistrationFailed, event::IncomingConnection,
                                event::Disconnected>;

// A bounded channel of events from one agent to one listener. The agent waits
// for room, so a listener that stops draining stalls the agent; once the
// listener calls close(), events are dropped without notice.
class AgentEventChannel {
 public:
  static std::shared_ptr<AgentEventChannel> create(core::Executor ex, std::size_t capacity = 64);
  ~AgentEventChannel();

  // The next event; nothing once the channel is closed and drained.
  core::Task<std::optional<AgentEvent>> receive();
  void close();
  // Agent side: waits for room; dropped when the listener is gone.
  core::Task<void> send(AgentEvent event);

  struct Impl;

 private:
  explicit AgentEventChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decides whether an incoming connection is accepted; runs on the agent's
// task, so it must be quick.
using ConnectionCallback =
    std::function<bool(const Uuid& service_id, const Uuid& connection_id, const std::string& client_addr)>;

struct AgentHooks {
  ConnectionCallback connection_callback;           // none: accept
  std::shared_ptr<AgentEventChannel> events;        // none: no events
};

struct Inbox;  // a running connection's input queue (agent.cpp)

class TunnelAgent : public std::enable_shared_from_this<TunnelAgent> {
 public:
  // Neither validates nor connects; run() validates.
  static std::shared_ptr<TunnelAgent> create(TunnelAgentConfig config, AgentHooks hooks = {});
  ~TunnelAgent();
  TunnelAgent(const TunnelAgent&) = delete;
  TunnelAgent& operator=(const TunnelAgent&) = delete;

  const TunnelAgentConfig& config() const { return config_; }

  // Keeps the client connected until a connection ends by the Shutdown
  // command (success) or the configuration is invalid (Config error). Every
  // other failure is logged, reported and retried after a pause that starts
  // at reconnect_interval and doubles up to max_reconnect_interval.
  core::Task<core::Status> run();
  // One attempt: open, authenticate, register, then answer the server until
  // the connection ends. Success only after the Shutdown command.
  core::Task<core::Status> connect_and_run();

  // Sets the state to Disconnected and asks a running connection to shut
  // down (without waiting: the command is dropped when its queue is full).
  // Callable from any thread, at any time; never fails.
  void stop();
  // Hands a command to the running connection, waiting for room; false when
  // no connection runs.
  core::Task<bool> send_command(AgentCommand command);

  AgentState state() const;
  std::map<std::string, ServiceEntry> services() const;

 private:
  TunnelAgent(TunnelAgentConfig config, AgentHooks hooks);

  core::Task<core::Status> message_loop(Uuid tunnel_id, std::shared_ptr<Inbox> inbox);
  void set_state(AgentState state);
  void reset_services();
  core::Task<void> emit(AgentEvent event);

  const TunnelAgentConfig config_;
  const AgentHooks hooks_;

  mutable std::mutex state_mu_;
  AgentState state_;

  mutable std::mutex services_mu_;
  std::map<std::string, ServiceEntry> services_;

  // The running connection's queue, present only while a message loop runs.
  mutable std::mutex command_mu_;
  std::shared_ptr<Inbox> command_tx_;
};

}  // namespace korvan::tunnel
