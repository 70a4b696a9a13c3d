// The deploy body's platform on the real machine.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>

#include "agent/src/autoscale_controller.hpp"
#include "agent/src/create_runtime.hpp"
#include "agent/src/deployment_record.hpp"
#include "agent/src/reconcile.hpp"
#include "agent/src/error.hpp"
#include "agent/src/health.hpp"
#include "bin/runtime/src/commands/deploy/platform.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/address_pool.hpp"

namespace korvan::cli {

namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "korvan_runtime::commands::deploy";

// Sets `event` on the first SIGINT, SIGTERM or SIGHUP (the terminal closed:
// the deployment is taken down as on Ctrl+C, not left running unowned). The
// handlers stay installed while the platform lives, so a second signal during
// the teardown does not kill the process halfway through it.
core::Task<void> watch_signals(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<core::AsyncEvent> event) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  KORVAN_INFO(kTarget, "Stop signal received", {{"signal", signo}});
  event->set();
}

class HostDeployPlatform final : public DeployPlatform {
 public:
  HostDeployPlatform(core::Executor ex, std::filesystem::path state_dir)
      : ex_(std::move(ex)), state_dir_(std::move(state_dir)) {}
  ~HostDeployPlatform() override {
    if (dns_) dns_->stop();
    if (signals_) {
      boost::system::error_code ec;
      signals_->cancel(ec);
    }
  }

  // KORVAN_AUTOSCALE_INTERVAL (for example "2s") sets how often the
  // autoscaler evaluates its services, 10 s by default.
  DeployTimings timings() const override {
    DeployTimings timings;
    const char* text = std::getenv("KORVAN_AUTOSCALE_INTERVAL");
    if (text == nullptr || *text == '\0') return timings;
    auto parsed = core::parse_duration(text);
    if (!parsed || parsed->to_millis().count() < 100) {
      KORVAN_WARN(kTarget, "Ignoring KORVAN_AUTOSCALE_INTERVAL: not a duration of at least 100ms",
                  {{"value", std::string_view(text)}});
      return timings;
    }
    timings.autoscale_interval = *parsed;
    return timings;
  }

  std::shared_ptr<core::AsyncEvent> interrupt() override {
    std::lock_guard lock(mu_);
    if (!interrupt_) {
      interrupt_ = std::make_shared<core::AsyncEvent>();
      signals_ = std::make_shared<asio::signal_set>(ex_);
      boost::system::error_code ec;
      signals_->add(SIGINT, ec);
      if (!ec) signals_->add(SIGTERM, ec);
      if (!ec) signals_->add(SIGHUP, ec);
      if (ec) KORVAN_WARN(kTarget, "Failed to install Ctrl+C handler", {{"error", ec.message()}});
      core::spawn(ex_, watch_signals(signals_, interrupt_), "deploy stop signals");
    }
    return interrupt_;
  }

  core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime(const Cli& cli) override {
    co_return co_await agent::create_runtime(runtime_config_for(cli));
  }

  core::Task<core::Result<agent::RuntimeSharedPtr>> open_record(agent::RuntimeSharedPtr runtime,
                                                                const std::string& deployment) override {
    auto record = agent::DeploymentRecord::open(state_dir_, deployment);
    if (!record) co_return std::move(record).error();
    if (!(*record)->empty()) {
      KORVAN_INFO(kTarget, "Removing what an earlier run of the deployment left",
                  {{"deployment", deployment}, {"record", (*record)->path().string()}});
      // The replicas' anonymous volumes are theirs again in this run: each
      // re-created replica finds its data, and the teardown or `down`
      // removes what no replica took back.
      auto cleared = co_await agent::remove_recorded(**record, runtime.get(), agent::kReplicaStopTimeout,
                                                     agent::RecordedVolumes::Keep);
      if (!cleared.status)
        co_return std::move(cleared.status).error().with_context(
            "Failed to remove what an earlier run of deployment '" + deployment + "' left");
    }
    record_ = *record;
    co_return agent::recording_runtime(std::move(runtime), record_);
  }
  core::Task<void> clear_record(agent::Runtime* runtime) override {
    if (!record_ || record_->empty()) co_return;
    auto cleared = co_await agent::remove_recorded(*record_, runtime, agent::kReplicaStopTimeout);
    if (!cleared.status)
      KORVAN_WARN(kTarget, "Failed to remove everything the deployment's record lists",
                  {{"record", record_->path().string()}, {"error", agent::display(cleared.status.error())}});
  }

  core::Task<core::Result<std::unique_ptr<agent::OverlayManager>>> create_overlay(
      const std::string& deployment, std::vector<std::string> services) override {
    agent::OverlayOptions options;
    options.deployment_name = deployment;
    options.state_dir = state_dir_;
    options.record = record_;
    auto manager = agent::OverlayManager::create(std::move(options));
    auto global = co_await manager->setup_global_overlay(std::move(services));
    if (!global) {
      co_await manager->cleanup();
      co_return core::Error::make("global overlay setup failed: " + agent::display(global.error()));
    }
    co_return std::move(manager);
  }
  core::Task<core::Result<std::string>> create_service_overlay(agent::OverlayManager& overlay,
                                                               const std::string& service) override {
    auto created = co_await overlay.create_service_overlay(service);
    if (!created) co_return std::move(created).error();
    co_return overlay.service_interface(service).value_or("");
  }
  core::Task<core::Status> remove_overlay(agent::OverlayManager& overlay) override {
    co_await overlay.cleanup();
    co_return core::ok();
  }

  core::Task<DnsOutcome> start_dns(core::SocketAddr listen, std::string zone,
                                   std::vector<core::SocketAddr> extra) override {
    using Step = DnsFailure::Step;
    if (record_) {
      // Listeners end with this process; written down all the same, so the
      // record names everything the deployment held.
      std::vector<core::SocketAddr> all{listen};
      all.insert(all.end(), extra.begin(), extra.end());
      for (const auto& addr : all)
        if (auto noted = record_->will_create(listener(addr.to_string())); !noted)
          co_return DnsFailure{Step::Create, agent::display(noted.error())};
    }
    auto server = overlay::DnsServer::create(listen, zone);
    if (!server) co_return DnsFailure{Step::Create, agent::display(server.error())};
    // A loopback port held by another deployment's server is left to it
    // (logged at INFO with the port used instead).
    (*server)->set_port_fallback(true);
    // Names outside the deployment are asked of the host's own resolvers.
    const auto resolv_conf = overlay::host_resolv_conf();
    auto upstreams = overlay::resolvers_in(resolv_conf);
    std::string listed;
    for (const auto& up : upstreams) listed += (listed.empty() ? "" : ", ") + up.to_string();
    KORVAN_INFO(kTarget, "Names outside the deployment go to the host's resolvers",
                {{"resolv_conf", resolv_conf.string()}, {"resolvers", listed}});
    (*server)->set_upstreams(std::move(upstreams));
    // Passed on only for the host and the overlay, where every replica's
    // address lies; anyone else who reaches the server is refused.
    (*server)->set_forward_clients({overlay::AddressPool::network()});
    auto started = (*server)->start(ex_, std::move(extra));
    if (!started) co_return DnsFailure{Step::Start, agent::display(started.error())};
    dns_ = *server;
    co_return std::move(*server);
  }

  core::Task<core::Status> add_routes(agent::ProxyManager& proxy, const std::string& service,
                                      const spec::ServiceSpec& spec) override {
    co_await proxy.add_routes(service, spec);
    co_return core::ok();
  }
  core::Task<core::Status> ensure_listener(agent::ProxyManager& proxy, const spec::EndpointSpec& endpoint,
                                           std::optional<core::IpAddr> overlay_addr) override {
    if (record_) {
      if (auto noted = record_->will_create(listener("proxy port " + std::to_string(endpoint.port))); !noted)
        co_return std::move(noted).error();
    }
    agent::ListenScope scope;
    scope.expose = endpoint.expose;
    scope.overlay_addr = std::move(overlay_addr);
    co_return co_await proxy.ensure_listener(endpoint.port, scope);
  }
  core::Task<void> stop_listeners(agent::ProxyManager& proxy) override { co_await proxy.stop_listeners(); }

  core::Task<void> run_supervisor(agent::ContainerSupervisorSharedPtr supervisor,
                                  std::shared_ptr<core::AsyncEvent> shutdown) override {
    // The loop keeps a shutdown given before it waits, so the order of the
    // two tasks does not matter.
    core::spawn(ex_, forward_shutdown(supervisor, shutdown), "supervisor shutdown");
    co_await supervisor->run();
  }

  core::Task<core::Result<std::uint32_t>> healthy_replicas(agent::ServiceManager& manager, const std::string& service,
                                                            const spec::ServiceSpec&) override {
    // Healthy by the last verdict and running now: a verdict outlives the
    // container it was given to.
    auto records = co_await manager.replica_health(service);
    if (!records) co_return agent::agent_error::not_found(service, "service not found");
    auto running = co_await manager.running_replicas(service);
    if (!running) co_return std::move(running).error();
    std::set<std::uint32_t> live;
    for (const auto& id : *running) live.insert(id.replica);
    std::uint32_t healthy = 0;
    for (const auto& record : *records)
      if (record.health == agent::ReplicaHealth::Healthy && live.contains(record.id.replica)) ++healthy;
    co_return healthy;
  }

  core::Task<std::optional<AutoscaleRun>> start_autoscaler(agent::ServiceManagerSharedPtr manager,
                                                           agent::RuntimeSharedPtr runtime,
                                                           std::vector<AutoscaleRegistration> services,
                                                           core::Duration interval) override {
    auto controller = std::make_shared<agent::AutoscaleController>(manager, runtime, interval);
    for (auto& s : services) co_await controller->register_service(s.service, s.scale, s.initial_replicas);
    AutoscaleRun run;
    // A service whose usage cannot be read would never scale: it is not
    // reported as autoscaled (the collector has warned, naming the cause).
    for (auto& s : services) {
      auto readable = co_await controller->check_usage(s.service);
      if (readable.has_value()) ++run.registered;
      else run.unreadable.push_back(readable.error().message());
    }
    run.shutdown = std::make_shared<core::AsyncEvent>();
    core::spawn(ex_, forward_autoscale_shutdown(controller, run.shutdown), "autoscaler shutdown");
    run.task = core::spawn_abortable(ex_, run_controller(controller), "autoscale controller");
    co_return run;
  }

  core::Task<void> clear_network_leftovers(const std::string& deployment, std::vector<std::string> services) override {
    // Only the interfaces the record lists from this boot (what its
    // clean-up could not remove): a name derived from the deployment's may
    // be anyone's. A damaged record leaves the deployment to be found by
    // its names, as `down` does.
    std::vector<std::string> interfaces;
    std::filesystem::path config_dir;
    if (record_ && record_->set_aside()) {
      interfaces = agent::OverlayManager::interfaces_by_name(deployment, state_dir_, services);
      config_dir = "/etc/wireguard";
    } else if (record_) {
      for (const auto& e : record_->entries())
        if (e.kind == core::CreatedThing::Kind::Interface && core::made_this_boot(e)) interfaces.push_back(e.name);
    }
    auto cleared = co_await agent::OverlayManager::clear_deployment_network(deployment, state_dir_,
                                                                            std::move(interfaces), {}, config_dir);
    if (!cleared)
      KORVAN_WARN(kTarget, "Failed to remove the network of an earlier run",
                  {{"deployment", deployment}, {"error", agent::display(cleared.error())}});
    else if (!cleared->interfaces.empty())
      KORVAN_INFO(kTarget, "Removed interfaces of an earlier run",
                  {{"deployment", deployment}, {"count", cleared->interfaces.size()}});
  }

  core::Task<std::size_t> sweep_containers(agent::Runtime& runtime, const std::string& deployment) override {
    auto outcome = co_await agent::reconcile_deployment(runtime, deployment, agent::kReplicaStopTimeout);
    if (!outcome) {
      KORVAN_WARN(kTarget, "Failed to list the deployment's containers",
                  {{"deployment", deployment}, {"error", agent::display(outcome.error())}});
      co_return 0;
    }
    if (!outcome->status)
      KORVAN_WARN(kTarget, "Failed to remove a container of the deployment",
                  {{"deployment", deployment}, {"error", agent::display(outcome->status.error())}});
    co_return outcome->removed.size();
  }

 private:
  static core::CreatedThing listener(std::string what) {
    return {core::CreatedThing::Kind::Listener, std::move(what), 0, 0};
  }
  static core::Task<void> forward_shutdown(agent::ContainerSupervisorSharedPtr supervisor,
                                           std::shared_ptr<core::AsyncEvent> shutdown) {
    co_await shutdown->wait();
    supervisor->shutdown();
  }
  static core::Task<void> forward_autoscale_shutdown(agent::AutoscaleControllerSharedPtr controller,
                                                     std::shared_ptr<core::AsyncEvent> shutdown) {
    co_await shutdown->wait();
    controller->shutdown();
  }
  static core::Task<void> run_controller(agent::AutoscaleControllerSharedPtr controller) { co_await controller->run(); }

  core::Executor ex_;
  std::filesystem::path state_dir_;
  agent::DeploymentRecordSharedPtr record_;
  overlay::DnsServerSharedPtr dns_;
  std::mutex mu_;
  std::shared_ptr<core::AsyncEvent> interrupt_;
  std::shared_ptr<asio::signal_set> signals_;
};

}  // namespace

std::unique_ptr<DeployPlatform> make_host_deploy_platform(core::Executor ex, std::filesystem::path state_dir) {
  return std::make_unique<HostDeployPlatform>(std::move(ex), std::move(state_dir));
}

}  // namespace korvan::cli
