#pragma once
// What the deploy body asks of the machine: the components it builds and the
// outside events it waits for, behind one interface.
//
// `deploy_services` drives the same stages whatever stands behind this seam.
// `HostDeployPlatform` (platform.cpp) builds the real components: the chosen
// container back-end, the deployment's overlay, the service DNS server, the
// proxy listeners, the supervisor loop and the process's stop signals. Tests
// replace single operations (an overlay that fails, a runtime that is the
// in-memory mock, an interrupt raised by the test itself) and shorten the
// waits through `DeployTimings`.
//
// Every operation is called from the deploying task only, one at a time,
// except `interrupt()`, whose event may be set from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/src/container_supervisor.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/src/proxy_manager.hpp"
#include "agent/src/runtime.hpp"
#include "agent/src/service.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"
#include "core/src/socket_addr.hpp"
#include "core/src/task_handle.hpp"
#include "overlay/src/dns.hpp"
#include "spec/src/types.hpp"

namespace korvan::cli {

// The waits of a deploy run. The defaults are the product's; tests shorten them.
struct DeployTimings {
  core::Duration stabilize_limit = core::Duration::from_secs(30);
  core::Duration stabilize_poll = core::Duration::from_millis(500);
  core::Duration status_interval = core::Duration::from_secs(5);
  core::Duration autoscale_interval = core::Duration::from_secs(10);
  // How often a dependency's condition is checked while a dependant waits.
  core::Duration dependency_poll = core::Duration::from_millis(250);
};

// An adaptive service as the autoscaler gets it.
struct AutoscaleRegistration {
  std::string service;
  spec::ScaleSpec scale;
  std::uint32_t initial_replicas = 0;
};

// A running autoscale loop: `shutdown` ends it, `task` completes after.
struct AutoscaleRun {
  // The services whose scaling is carried out: registered, and their usage
  // could be read.
  std::size_t registered = 0;
  // The registered services whose usage could not be read, each with the
  // cause ("Failed to read the usage of service web: ..."); still evaluated,
  // but not reported as autoscaled.
  std::vector<std::string> unreadable;
  std::shared_ptr<core::AsyncEvent> shutdown;
  core::TaskHandle task;
};

class DeployPlatform {
 public:
  virtual ~DeployPlatform() = default;

  virtual DeployTimings timings() const { return {}; }

  // Set when the process is asked to stop (Ctrl+C, SIGTERM, SIGHUP). The event exists
  // from the first call on, so a request that arrives during the bring-up is
  // remembered and honoured at the next stage boundary.
  virtual std::shared_ptr<core::AsyncEvent> interrupt() = 0;

  virtual core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime(const Cli& cli) = 0;

  // Opens the deployment's record: first removes what an earlier run still
  // lists there (a killed or detached deploy), then returns the runtime this
  // run creates containers through, which writes each one down before it
  // exists. Everything the platform makes on the host from now on (overlay
  // interfaces, wireguard-go processes, WireGuard files, addresses) is
  // written there too. Fails when the earlier run's leftovers cannot all be
  // removed. The default keeps no record.
  virtual core::Task<core::Result<agent::RuntimeSharedPtr>> open_record(agent::RuntimeSharedPtr runtime,
                                                                        const std::string& deployment) {
    (void)deployment;
    co_return runtime;
  }
  // Removes whatever the record still lists (the teardown's last step, after
  // everything was taken down the ordinary way).
  virtual core::Task<void> clear_record(agent::Runtime* runtime) { co_return; }

  // The deployment's overlay manager with its global interface up; the
  // interfaces of `services` may be made meanwhile (each is still asked for
  // through `create_service_overlay`). Failures carry their own context
  // ("overlay manager creation failed: ...", "global overlay setup failed:
  // ...") and leave no interface behind.
  virtual core::Task<core::Result<std::unique_ptr<agent::OverlayManager>>> create_overlay(
      const std::string& deployment, std::vector<std::string> services) = 0;
  // The service's own interface; its name is returned. Never fails the
  // service: a failure is reported and the service goes on without it.
  virtual core::Task<core::Result<std::string>> create_service_overlay(agent::OverlayManager& overlay,
                                                                       const std::string& service) = 0;
  // Deletes every interface the manager created and gives back its addresses.
  virtual core::Task<core::Status> remove_overlay(agent::OverlayManager& overlay) = 0;

  // A DNS server that could not be had: the step that failed and the DNS
  // error's text.
  struct DnsFailure {
    enum class Step { Create, Start } step = Step::Create;
    std::string error;
  };
  using DnsOutcome = std::variant<overlay::DnsServerSharedPtr, DnsFailure>;

  // Creates the zone's server and starts serving it on `listen` and on the
  // `extra` addresses (port 53 of the global overlay address, for replicas).
  // On the host, a loopback port held by another deployment's server is left
  // to it and this one listens on a port the kernel picks.
  virtual core::Task<DnsOutcome> start_dns(core::SocketAddr listen, std::string zone,
                                           std::vector<core::SocketAddr> extra) = 0;

  // Routes for the service's HTTP-like endpoints (http, https, websocket);
  // tcp and udp endpoints get none.
  virtual core::Task<core::Status> add_routes(agent::ProxyManager& proxy, const std::string& service,
                                              const spec::ServiceSpec& spec) = 0;
  // Makes sure the port of one HTTP-like endpoint has a proxy listener,
  // bound before this returns; a port already served is left alone.
  // An internal endpoint is served on loopback and on `overlay_addr`.
  virtual core::Task<core::Status> ensure_listener(agent::ProxyManager& proxy, const spec::EndpointSpec& endpoint,
                                                   std::optional<core::IpAddr> overlay_addr) = 0;
  // Stops every listener this run opened; their ports are free afterwards.
  virtual core::Task<void> stop_listeners(agent::ProxyManager& proxy) = 0;

  // The supervision loop; returns once `shutdown` is set.
  virtual core::Task<void> run_supervisor(agent::ContainerSupervisorSharedPtr supervisor,
                                          std::shared_ptr<core::AsyncEvent> shutdown) = 0;

  // How many of the service's replicas are healthy now.
  virtual core::Task<core::Result<std::uint32_t>> healthy_replicas(agent::ServiceManager& manager,
                                                                    const std::string& service,
                                                                    const spec::ServiceSpec& spec) = 0;

  // Starts the autoscale loop over `services`; nothing when it cannot run.
  virtual core::Task<std::optional<AutoscaleRun>> start_autoscaler(agent::ServiceManagerSharedPtr manager,
                                                                   agent::RuntimeSharedPtr runtime,
                                                                   std::vector<AutoscaleRegistration> services,
                                                                   core::Duration interval) = 0;

  // Removes whatever containers of `deployment` the runtime still holds
  // (replicas a cancelled start left behind). Returns how many it removed.
  virtual core::Task<std::size_t> sweep_containers(agent::Runtime& runtime, const std::string& deployment) = 0;

  // Removes what an earlier run of `deployment` with this state directory
  // left of its network (interfaces, address holdings) once its containers
  // are gone; called at the start of a run that owns the deployment.
  virtual core::Task<void> clear_network_leftovers(const std::string& deployment,
                                                   std::vector<std::string> services) {
    (void)deployment;
    (void)services;
    co_return;
  }
};

// The real machine; `state_dir` holds the host-wide overlay address table.
std::unique_ptr<DeployPlatform> make_host_deploy_platform(core::Executor ex, std::filesystem::path state_dir);

}  // namespace korvan::cli
