#pragma once
// Deploy progress: the one message type through which deploy, up, down and
// the dry run report what happens, and the channel that carries it to exactly
// one consumer thread (the terminal view or the plain printer).
//
// The channel is unbounded and first-in-first-out. Sending never blocks and
// fails only when the receiver is gone; senders ignore that and go on. It
// closes when the last sender is destroyed: the receiver then gets every event
// still queued before it learns of the close. There is no end marker event.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "spec/src/types.hpp"

namespace korvan::cli {

// Infrastructure steps, in the order deploy brings them up.
enum class InfraPhase { ContainerRuntime, OverlayNetwork, DnsServer, ProxyManager, ContainerSupervisor, ApiServer };
// "Container Runtime", "Overlay Network", "DNS Server", "Proxy Manager",
// "Container Supervisor", "API Server".
std::string_view to_string(InfraPhase phase);

enum class ServiceHealth { Healthy, Degraded, Unhealthy, Unknown };
enum class DeployLogLevel { Info, Warn, Error };

// One service as the plan shows it.
struct ServicePlan {
  std::string name;
  std::string image;
  std::string scale;                   // "adaptive(1-10)", "fixed(3)", "manual"
  std::vector<std::string> endpoints;  // "Http:8080 (Public)"
  bool operator==(const ServicePlan&) const = default;

  static ServicePlan from_spec(const std::string& name, const spec::ServiceSpec& service);
};

// The planned-service summary carried by DeploymentStarted.
inline ServicePlan plan_service_summary(const std::string& name, const spec::ServiceSpec& service) {
  return ServicePlan::from_spec(name, service);
}

// Health of a service from its target and counts. A service with a health
// check counts its replicas that pass it (`healthy`); one without counts
// those that run. Target 0: Unknown; all: Healthy; none: Unhealthy; else
// Degraded.
ServiceHealth service_health(std::uint32_t desired, std::uint32_t running, std::optional<std::uint32_t> healthy);

// "2/2 replicas" without a check; "2/2 running, 0 healthy" with one.
std::string replica_text(std::uint32_t running, std::uint32_t desired, std::optional<std::uint32_t> healthy);

struct RunningService {
  std::string name;
  std::uint32_t replicas = 0;  // whose containers run
  std::uint32_t desired = 0;   // the target it was scaled to
  // Running replicas that pass the health check; only for a service with one.
  std::optional<std::uint32_t> healthy = std::nullopt;
  bool operator==(const RunningService&) const = default;
};

struct ServiceSnapshot {
  std::string name;
  std::uint32_t running = 0;
  std::uint32_t desired = 0;
  ServiceHealth health = ServiceHealth::Unknown;
  std::optional<std::uint32_t> healthy = std::nullopt;  // as in RunningService
  bool operator==(const ServiceSnapshot&) const = default;
};

struct DeployEvent {
  struct DeploymentStarted {
    std::string deployment_name;
    std::string version;
    std::vector<ServicePlan> services;
  };
  struct InfraPhaseStarted {
    InfraPhase phase;
  };
  struct InfraPhaseComplete {
    InfraPhase phase;
    bool success = false;
    std::optional<std::string> message;
  };
  struct ServiceDeployStarted {
    std::string name;
  };
  struct ServiceRegistered {
    std::string name;
  };
  struct ServiceScaling {
    std::string name;
    std::uint32_t target_replicas = 0;
  };
  struct ServiceReplicaUpdate {
    std::string name;
    std::uint32_t running = 0;
    std::uint32_t desired = 0;
    std::optional<std::uint32_t> healthy = std::nullopt;  // as in RunningService
  };
  struct ServiceDeployComplete {
    std::string name;
    std::uint32_t replicas = 0;
    // The service has a health check: its replicas run, but whether they
    // pass it is not known yet.
    bool checked = false;
  };
  struct ServiceFailed {
    std::string name;
    std::string error;
  };
  struct DeploymentRunning {
    std::vector<RunningService> services;
    // False when the command returns with the deployment running (--detach,
    // up --background): nothing waits for Ctrl+C then.
    bool foreground = true;
  };
  struct StatusTick {
    std::vector<ServiceSnapshot> services;
  };
  struct ShutdownStarted {};
  struct ServiceStopping {
    std::string name;
  };
  struct ServiceStopped {
    std::string name;
  };
  struct ShutdownComplete {};
  struct Log {
    std::string message;
    DeployLogLevel level = DeployLogLevel::Info;
  };

  using Variant =
      std::variant<DeploymentStarted, InfraPhaseStarted, InfraPhaseComplete, ServiceDeployStarted, ServiceRegistered,
                   ServiceScaling, ServiceReplicaUpdate, ServiceDeployComplete, ServiceFailed, DeploymentRunning,
                   StatusTick, ShutdownStarted, ServiceStopping, ServiceStopped, ShutdownComplete, Log>;
  Variant value;

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, DeployEvent> && std::is_constructible_v<Variant, T>)
  DeployEvent(T v) : value(std::move(v)) {}
};

namespace detail {
struct DeployChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DeployEvent> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // closed early by a sender (see DeploySender::close_channel)
};
}  // namespace detail

// A sending end. Copies share the channel; the channel closes when the last
// copy is destroyed (or reset()).
class DeploySender {
 public:
  DeploySender() = default;
  explicit DeploySender(std::shared_ptr<detail::DeployChannelState> state);
  DeploySender(const DeploySender& other);
  DeploySender(DeploySender&& other) noexcept : state_(std::move(other.state_)) {}
  DeploySender& operator=(DeploySender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~DeploySender() { reset(); }

  // Never blocks; false when the receiver is gone (callers ignore it).
  bool send(DeployEvent event) const;
  void reset();
  // Closes the channel for every sender now: later sends fail, and the
  // receiver, once it has taken what is queued, sees the channel closed even
  // though other copies of the sender still exist. For a consumer that must
  // end while an abandoned producer may still hold a copy.
  void close_channel() const;

 private:
  std::shared_ptr<detail::DeployChannelState> state_;
};

class DeployReceiver {
 public:
  explicit DeployReceiver(std::shared_ptr<detail::DeployChannelState> state) : state_(std::move(state)) {}
  DeployReceiver(DeployReceiver&&) = default;
  DeployReceiver& operator=(DeployReceiver&&) = default;
  ~DeployReceiver();

  // Blocks for the next event; nothing once the channel is closed and drained.
  std::optional<DeployEvent> recv();

  // Takes the next event without waiting.
  enum class TryRecv { Event, Empty, Closed };
  TryRecv try_recv(std::optional<DeployEvent>& out);

 private:
  std::shared_ptr<detail::DeployChannelState> state_;
};

std::pair<DeploySender, DeployReceiver> make_deploy_channel();

}  // namespace korvan::cli
