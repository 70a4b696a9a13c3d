#pragma once
// The records of a deployment spec (`<name>.korvan.yml`). Plain data: each
// record owns its members, is read once by the strict reader (reader.hpp), and
// is then handed on by value. Member initialisers are the values a key takes
// when it is left out of its own record; where a holder gives a different
// value for a whole block left out (ServiceSpec::network, ::scale, ::health),
// the holder's initialiser says so.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/duration.hpp"
#include "core/src/generic_value.hpp"
#include "core/src/secret.hpp"
#include "spec/src/enums.hpp"

namespace korvan::spec {

using core::Duration;
using GenericValue = core::GenericValue;

// ---- Image, command, resources, devices --------------------------------

struct ImageSpec {
  std::string name;  // the image reference; required
  PullPolicy pull_policy = PullPolicy::IfNotPresent;
  bool operator==(const ImageSpec&) const = default;
};

struct CommandSpec {
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> workdir;
  bool operator==(const CommandSpec&) const = default;
};

struct GpuSpec {
  std::uint32_t count = 1;
  std::string vendor = "nvidia";
  bool operator==(const GpuSpec&) const = default;
};

struct ResourcesSpec {
  std::optional<double> cpu;          // number of CPUs, fractions allowed
  std::optional<std::string> memory;  // e.g. "256Mi"; form checked by validation
  std::optional<GpuSpec> gpu;
  bool operator==(const ResourcesSpec&) const = default;
};

struct DeviceSpec {
  std::string path;  // required
  bool read = true;
  bool write = true;
  bool mknod = false;
  bool operator==(const DeviceSpec&) const = default;
};

// ---- Network -------------------------------------------------------------

struct OverlaySettings {
  bool enabled = true;
  bool encrypted = true;
  bool isolated = false;
  bool operator==(const OverlaySettings&) const = default;
};

// Inside a written `overlays` block an overlay that is not named is off.
struct OverlayConfig {
  OverlaySettings service{false, false, false};
  OverlaySettings global{false, false, false};
  bool operator==(const OverlayConfig&) const = default;
};

struct JoinPolicy {
  JoinMode mode = JoinMode::Token;
  JoinScope scope = JoinScope::Service;
  bool operator==(const JoinPolicy&) const = default;
};

struct NetworkSpec {
  // With no `overlays` key: the service overlay isolated, the global one not.
  OverlayConfig overlays{OverlaySettings{true, true, true}, OverlaySettings{true, true, false}};
  JoinPolicy join;
  bool operator==(const NetworkSpec&) const = default;
};

// ---- Health checks ---------------------------------------------------------

struct HealthCheck {
  struct Tcp {
    std::uint16_t port = 0;
    bool operator==(const Tcp&) const = default;
  };
  struct Http {
    std::string url;
    std::uint16_t expect_status = 200;
    bool operator==(const Http&) const = default;
  };
  struct Command {
    std::string command;  // one command line, run through the shell
    bool operator==(const Command&) const = default;
  };
  std::variant<Tcp, Http, Command> value = Tcp{};
  bool operator==(const HealthCheck&) const = default;
};

struct HealthSpec {
  std::optional<Duration> start_grace;
  std::optional<Duration> interval;
  std::optional<Duration> timeout;
  std::uint32_t retries = 3;
  HealthCheck check;  // required when the block is written; TCP port 0 otherwise
  // True when the service's spec has a `health` key. The section a service
  // gets without one asks for no probe; an explicit TCP check on port 0 is
  // probed (and fails).
  bool declared = false;
  bool operator==(const HealthSpec&) const = default;
};

// ---- Scaling -----------------------------------------------------------------

struct ScaleTargets {
  std::optional<std::uint8_t> cpu;     // percent
  std::optional<std::uint8_t> memory;  // percent
  std::optional<std::uint32_t> rps;    // requests per second per replica
  bool operator==(const ScaleTargets&) const = default;
};

struct ScaleSpec {
  struct Adaptive {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::optional<Duration> cooldown;
    ScaleTargets targets;
    bool operator==(const Adaptive&) const = default;
  };
  struct Fixed {
    std::uint32_t replicas = 0;
    bool operator==(const Fixed&) const = default;
  };
  struct Manual {
    bool operator==(const Manual&) const = default;
  };
  std::variant<Adaptive, Fixed, Manual> value = Manual{};
  bool operator==(const ScaleSpec&) const = default;
};

// ---- Dependencies, init steps, error policies ----------------------------------

struct DependsSpec {
  std::string service;  // required
  DependencyCondition condition = DependencyCondition::Healthy;
  // Left out: 300 s; written as null: absent (wait without limit).
  std::optional<Duration> timeout = Duration::from_secs(300);
  TimeoutAction on_timeout = TimeoutAction::Fail;
  bool operator==(const DependsSpec&) const = default;
};

struct InitStep {
  std::string id;    // required
  std::string uses;  // required: the init action's name, e.g. "init.wait_tcp"
  std::map<std::string, GenericValue> with;
  std::optional<std::uint32_t> retry;
  std::optional<Duration> timeout;
  FailureAction on_failure = FailureAction::Fail;
  bool operator==(const InitStep&) const = default;
};

struct InitSpec {
  std::vector<InitStep> steps;
  bool operator==(const InitSpec&) const = default;
};

struct InitFailurePolicy {
  InitFailureAction action = InitFailureAction::Fail;
  bool operator==(const InitFailurePolicy&) const = default;
};

struct PanicPolicy {
  PanicAction action = PanicAction::Restart;
  bool operator==(const PanicPolicy&) const = default;
};

struct ErrorsSpec {
  InitFailurePolicy on_init_failure;
  PanicPolicy on_panic;
  bool operator==(const ErrorsSpec&) const = default;
};

// ---- Storage -------------------------------------------------------------------

struct StorageSpec {
  struct Bind {
    std::string source;  // host path; required
    std::string target;  // container path; required
    bool readonly = false;
    bool operator==(const Bind&) const = default;
  };
  struct Named {
    std::string name;  // required
    std::string target;
    bool readonly = false;
    StorageTier tier = StorageTier::Local;
    bool operator==(const Named&) const = default;
  };
  struct Anonymous {
    std::string target;
    StorageTier tier = StorageTier::Local;
    bool operator==(const Anonymous&) const = default;
  };
  struct Tmpfs {
    std::string target;
    std::optional<std::string> size;  // kept as written, e.g. "64m"
    std::optional<std::uint32_t> mode;
    bool operator==(const Tmpfs&) const = default;
  };
  struct S3 {
    std::string bucket;
    std::optional<std::string> prefix;
    std::string target;
    bool readonly = false;
    std::optional<std::string> endpoint;
    std::optional<core::Secret> credentials;
    bool operator==(const S3&) const = default;
  };
  std::variant<Bind, Named, Anonymous, Tmpfs, S3> value = Anonymous{};
  bool operator==(const StorageSpec&) const = default;
};

// ---- Endpoints, streams, tunnels -----------------------------------------------

struct StreamHealthCheck {
  struct TcpConnect {
    bool operator==(const TcpConnect&) const = default;
  };
  struct UdpProbe {
    std::string request;
    std::optional<std::string> expect;
    bool operator==(const UdpProbe&) const = default;
  };
  std::variant<TcpConnect, UdpProbe> value = TcpConnect{};
  bool operator==(const StreamHealthCheck&) const = default;
};

struct StreamEndpointConfig {
  bool tls = false;
  bool proxy_protocol = false;
  std::optional<std::string> session_timeout;  // kept as written, not parsed
  std::optional<StreamHealthCheck> health_check;
  bool operator==(const StreamEndpointConfig&) const = default;
};

struct TunnelAccessConfig {
  bool enabled = false;
  std::optional<std::string> max_ttl;  // duration text, checked by validation
  bool audit = false;
  bool operator==(const TunnelAccessConfig&) const = default;
};

struct EndpointTunnelConfig {
  bool enabled = false;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::uint16_t remote_port = 0;
  std::optional<ExposeType> expose;
  std::optional<TunnelAccessConfig> access;
  bool operator==(const EndpointTunnelConfig&) const = default;
};

struct EndpointSpec {
  std::string name;              // required
  Protocol protocol = Protocol::Http;  // required
  std::uint16_t port = 0;        // required; 0 reads, validation refuses it
  std::optional<std::string> path;
  ExposeType expose = ExposeType::Internal;
  std::optional<StreamEndpointConfig> stream;
  std::optional<EndpointTunnelConfig> tunnel;
  bool operator==(const EndpointSpec&) const = default;
};

// A node-to-node tunnel of the deployment, keyed by name in `tunnels`.
struct TunnelDefinition {
  std::string from;  // required
  std::string to;    // required
  std::uint16_t local_port = 0;   // required
  std::uint16_t remote_port = 0;  // required
  TunnelProtocol protocol = TunnelProtocol::Tcp;
  ExposeType expose = ExposeType::Internal;
  bool operator==(const TunnelDefinition&) const = default;
};

// ---- WASM HTTP, node selector, API -------------------------------------------

struct WasmHttpConfig {
  std::uint32_t min_instances = 0;
  std::uint32_t max_instances = 10;
  Duration idle_timeout = Duration::from_secs(300);
  Duration request_timeout = Duration::from_secs(30);
  bool operator==(const WasmHttpConfig&) const = default;
};

struct NodeSelector {
  std::unordered_map<std::string, std::string> labels;
  std::unordered_map<std::string, std::string> prefer_labels;
  bool operator==(const NodeSelector&) const = default;
};

struct ApiSpec {
  bool enabled = true;
  std::string bind = "0.0.0.0:3669";
  std::optional<core::Secret> jwt_secret;
  bool swagger = true;
  bool operator==(const ApiSpec&) const = default;
};

// ---- Service and root ------------------------------------------------------------

struct ServiceSpec {
  ResourceType rtype = ResourceType::Service;
  std::optional<std::string> schedule;  // cron expression of a cron service
  ImageSpec image;                      // required
  ResourcesSpec resources;
  std::unordered_map<std::string, std::string> env;
  CommandSpec command;
  NetworkSpec network;
  std::vector<EndpointSpec> endpoints;
  ScaleSpec scale{ScaleSpec::Adaptive{1, 10, Duration::from_secs(30), {}}};
  std::vector<DependsSpec> depends;
  HealthSpec health;
  InitSpec init;
  ErrorsSpec errors;
  std::vector<DeviceSpec> devices;
  std::vector<StorageSpec> storage;
  std::vector<std::string> capabilities;
  bool privileged = false;
  NodeMode node_mode = NodeMode::Shared;
  std::optional<NodeSelector> node_selector;
  ServiceType service_type = ServiceType::Standard;
  std::optional<WasmHttpConfig> wasm_http;

  // Not a key of the file: reading leaves it false; deploy --host-network sets
  // it so the container gets no network namespace of its own.
  bool host_network = false;

  bool operator==(const ServiceSpec&) const = default;
};

struct DeploymentSpec {
  std::string version;     // required; validation accepts only "v1"
  std::string deployment;  // required; the deployment's name
  // Hash maps: the file's order is lost; a consumer that needs an order sorts.
  std::unordered_map<std::string, ServiceSpec> services;
  std::unordered_map<std::string, TunnelDefinition> tunnels;
  ApiSpec api;
  bool operator==(const DeploymentSpec&) const = default;
};

}  // namespace korvan::spec
