// The deploy body's platform on the real machine.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>

#include "agent/src/create_runtime.hpp"
#include "agent/src/reconcile.hpp"
#include "agent/src/error.hpp"
#include "agent/src/health.hpp"
#include "bin/runtime/src/commands/deploy/platform.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "korvan_runtime::commands::deploy";

// Sets `event` on the first SIGINT or SIGTERM. The handlers stay installed
// while the platform lives, so a second Ctrl+C during the teardown does not
// kill the process halfway through it.
core::Task<void> watch_signals(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<core::AsyncEvent> event) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  KORVAN_INFO(kTarget, "Stop signal received", {{"signal", signo}});
  event->set();
}

class HostDeployPlatform final : public DeployPlatform {
 public:
  explicit HostDeployPlatform(core::Executor ex) : ex_(std::move(ex)) {}
  ~HostDeployPlatform() override {
    if (signals_) {
      boost::system::error_code ec;
      signals_->cancel(ec);
    }
  }

  std::shared_ptr<core::AsyncEvent> interrupt() override {
    std::lock_guard lock(mu_);
    if (!interrupt_) {
      interrupt_ = std::make_shared<core::AsyncEvent>();
      signals_ = std::make_shared<asio::signal_set>(ex_);
      boost::system::error_code ec;
      signals_->add(SIGINT, ec);
      if (!ec) signals_->add(SIGTERM, ec);
      if (ec) KORVAN_WARN(kTarget, "Failed to install Ctrl+C handler", {{"error", ec.message()}});
      core::spawn(ex_, watch_signals(signals_, interrupt_), "deploy stop signals");
    }
    return interrupt_;
  }

  core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime(const Cli& cli) override {
    co_return co_await agent::create_runtime(runtime_config_for(cli));
  }

  core::Task<core::Result<std::unique_ptr<agent::OverlayManager>>> create_overlay(const std::string&) override {
    co_return core::Error::make("global overlay setup failed: WireGuard overlay networking is not part of this build");
  }
  core::Task<core::Result<std::string>> create_service_overlay(agent::OverlayManager&, const std::string&) override {
    co_return core::Error::make("Failed to create service overlay: not part of this build");
  }
  core::Task<core::Status> remove_overlay(agent::OverlayManager&) override { co_return core::ok(); }

  core::Task<core::Result<overlay::DnsServerSharedPtr>> start_dns(core::SocketAddr, std::string) override {
    co_return core::Error::make("start failed: the DNS server cannot serve in this build");
  }

  core::Task<core::Status> add_routes(agent::ProxyManager& proxy, const std::string& service,
                                      const spec::ServiceSpec& spec) override {
    co_await proxy.add_routes(service, spec);
    co_return core::ok();
  }
  core::Task<core::Status> ensure_listener(agent::ProxyManager& proxy, const spec::EndpointSpec& endpoint) override {
    agent::ListenScope scope;
    scope.expose = endpoint.expose;
    co_return co_await proxy.ensure_listener(endpoint.port, scope);
  }
  core::Task<void> stop_listeners(agent::ProxyManager& proxy) override { co_await proxy.stop_listeners(); }

  core::Task<void> run_supervisor(agent::ContainerSupervisorSharedPtr,
                                  std::shared_ptr<core::AsyncEvent> shutdown) override {
    co_await shutdown->wait();
  }

  core::Task<core::Result<std::uint32_t>> healthy_replicas(agent::ServiceManager& manager, const std::string& service,
                                                            const spec::ServiceSpec& spec) override {
    auto replicas = co_await manager.replicas_of(service);
    if (!replicas) co_return agent::agent_error::not_found(service, "service not found");
    std::uint32_t healthy = 0;
    for (const auto& [id, record] : *replicas) {
      if (agent::HealthChecker::has_probe(spec.health.check)) {
        // One probe of the service's own check against the replica.
        agent::HealthChecker checker(id, spec.health.check, record.overlay_ip,
                                     spec.health.interval.value_or(agent::kDefaultHealthInterval), 1);
        auto probed = co_await checker.check(spec.health.timeout.value_or(core::Duration::from_secs(5)));
        if (probed) ++healthy;
      } else {
        // Without a check a running replica counts as healthy.
        auto state = co_await manager.runtime()->container_state(id);
        if (state && state->kind() == agent::ContainerState::Kind::Running) ++healthy;
      }
    }
    co_return healthy;
  }

  core::Task<std::optional<AutoscaleRun>> start_autoscaler(agent::ServiceManagerSharedPtr, agent::RuntimeSharedPtr,
                                                           std::vector<AutoscaleRegistration> services,
                                                           core::Duration) override {
    KORVAN_WARN(kTarget, "Autoscaling is not part of this build; adaptive services keep their minimum",
                {{"services", services.size()}});
    co_return std::nullopt;
  }

  core::Task<std::size_t> sweep_containers(agent::Runtime& runtime, const std::string& deployment) override {
    auto outcome = co_await agent::reconcile_deployment(runtime, deployment, agent::kReplicaStopTimeout);
    if (!outcome) {
      KORVAN_WARN(kTarget, "Failed to look for containers of an earlier run",
                  {{"deployment", deployment}, {"error", agent::display(outcome.error())}});
      co_return 0;
    }
    if (!outcome->status)
      KORVAN_WARN(kTarget, "Failed to remove a container of an earlier run",
                  {{"deployment", deployment}, {"error", agent::display(outcome->status.error())}});
    co_return outcome->removed.size();
  }

 private:
  core::Executor ex_;
  std::mutex mu_;
  std::shared_ptr<core::AsyncEvent> interrupt_;
  std::shared_ptr<asio::signal_set> signals_;
};

}  // namespace

std::unique_ptr<DeployPlatform> make_host_deploy_platform(core::Executor ex) {
  return std::make_unique<HostDeployPlatform>(std::move(ex));
}

}  // namespace korvan::cli
