// The deploy run's first stage: the six infrastructure steps in their fixed
// order, each reported as started and complete, then the plan.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <functional>
#include <queue>
#include <set>

#include "agent/src/error.hpp"
#include "api/src/config.hpp"
#include "api/src/signing_secret.hpp"
#include "core/src/duration.hpp"
#include "bin/runtime/src/commands/deploy/api_task.hpp"
#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/wireguard.hpp"
#include "spec/src/enums.hpp"

namespace korvan::cli {

namespace {

constexpr std::uint16_t kDnsPort = 15353;
constexpr const char* kJwtSecretEnv = "KORVAN_JWT_SECRET";

// The services that get an overlay interface, in deployment order: all but
// cron services, whose registration is refused (no scheduler runs them).
std::vector<std::string> overlay_services(const DeployContext& ctx) {
  std::vector<std::string> names;
  for (const auto& name : ctx.order)
    if (ctx.spec.services.at(name).rtype != spec::ResourceType::Cron) names.push_back(name);
  return names;
}

// Of those, the ones that need the overlay: with at least one endpoint.
std::vector<std::string> services_with_endpoints(const DeployContext& ctx) {
  std::vector<std::string> names;
  for (const auto& name : overlay_services(ctx))
    if (!ctx.spec.services.at(name).endpoints.empty()) names.push_back(name);
  return names;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// What the deployment serves its replicas on its global overlay address:
// its DNS server, its HTTP listeners (internal ones listen there, public
// ones everywhere) and the embedded API unless it binds loopback only.
std::vector<overlay::ServedPort> served_ports(const spec::DeploymentSpec& spec) {
  using Protocol = overlay::ServedPort::Protocol;
  constexpr std::uint16_t kOverlayDnsPort = 53;
  std::vector<overlay::ServedPort> out = {{Protocol::Udp, kOverlayDnsPort}, {Protocol::Tcp, kOverlayDnsPort}};
  auto add = [&](std::uint16_t port) {
    const overlay::ServedPort p{Protocol::Tcp, port};
    if (port != 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& [_, service] : spec.services)
    for (const auto& endpoint : service.endpoints)
      if (endpoint.protocol == spec::Protocol::Http || endpoint.protocol == spec::Protocol::Https ||
          endpoint.protocol == spec::Protocol::Websocket)
        add(endpoint.port);
  if (spec.api.enabled)
    if (auto bind = api::SocketAddress::parse(spec.api.bind);
        bind && bind->ip.rfind("127.", 0) != 0 && bind->ip != "::1")
      add(bind->port);
  return out;
}

// How often a running deployment looks at its packet filter: a firewall
// reload that flushed it is undone within this time.
constexpr auto kFilterCheckInterval = std::chrono::seconds(2);

core::Task<void> guard_filter(agent::SharedOverlayManager overlay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    timer.expires_after(kFilterCheckInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto manager = co_await overlay->read();
    agent::OverlayManager* m = manager->get();
    if (!m) continue;
    std::function<core::Result<std::vector<std::string>>()> job = [m] { return m->restore_filter(); };
    auto restored = co_await core::run_blocking(std::move(job));
    // A failure is said once, and again only after a success.
    if (!restored && !failing)
      KORVAN_WARN(kDeployTarget, "Failed to check the overlay's packet filter", {{"error", restored.error().flat()}});
    failing = !restored;
  }
}

core::Task<core::Status> overlay_phase(DeployContext& ctx) {
  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::OverlayNetwork});
  if (ctx.cli.host_network) {
    KORVAN_INFO(kDeployTarget, "Host networking mode: skipping overlay network setup");
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::OverlayNetwork, true, "skipped (--host-network)"});
    co_return core::ok();
  }
  auto overlay = co_await ctx.platform.create_overlay(ctx.spec.deployment, overlay_services(ctx));
  if (overlay) {
    ctx.overlay_manager = agent::share_overlay_manager(std::move(*overlay));
    {
      auto manager = co_await ctx.overlay_manager->read();
      if (auto served = (*manager)->serve(served_ports(ctx.spec)); !served)
        KORVAN_WARN(kDeployTarget, "Failed to open the overlay's services in the host's firewall",
                    {{"error", served.error().flat()}});
    }
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::OverlayNetwork, true, "global overlay created"});
    co_return core::ok();
  }
  const std::string text = agent::display(overlay.error());
  ctx.overlay_failure = text;
  if (text.rfind("overlay manager creation failed", 0) == 0) {
    KORVAN_WARN(kDeployTarget, "Overlay networks disabled: " + text);
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::OverlayNetwork, false, "disabled: " + text});
  } else {
    KORVAN_WARN(kDeployTarget, "Failed to setup global overlay: " + text);
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::OverlayNetwork, false, text});
  }

  const auto needing = services_with_endpoints(ctx);
  if (needing.empty()) co_return core::ok();
  // The install advice only when the WireGuard programs are what is missing;
  // any other cause is named as it is.
  const std::string advice = overlay::names_missing_tools(text)
                                 ? "WireGuard auto-installation failed. Install manually (apt install "
                                   "wireguard-tools) or use --host-network flag."
                                 : "Fix the cause above or use --host-network flag.";
  co_return core::Error::make("Overlay network required but failed to initialize: " + text +
                              ". Services with endpoints need overlay networking: [" + join(needing, ", ") +
                              "]. " + advice);
}

core::Task<void> dns_phase(DeployContext& ctx) {
  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::DnsServer});
  std::vector<core::SocketAddr> extra;
  if (ctx.overlay_manager) {
    auto overlay = co_await ctx.overlay_manager->read();
    if (auto global = (*overlay)->global_address()) extra.emplace_back(core::IpAddr(*global), 53);
  }
  // Replicas ask port 53 of the deployment's own global address, which no
  // other deployment has; the loopback port may be served elsewhere (see
  // `DeployPlatform::start_dns`), and the phase names where it is.
  const auto loopback = core::IpAddr(boost::asio::ip::address_v4::loopback());
  auto dns = co_await ctx.platform.start_dns(core::SocketAddr(loopback, kDnsPort), ctx.spec.deployment + ".local.",
                                             std::move(extra));
  if (auto* failure = std::get_if<DeployPlatform::DnsFailure>(&dns)) {
    const bool at_create = failure->step == DeployPlatform::DnsFailure::Step::Create;
    KORVAN_WARN(kDeployTarget, (at_create ? "Failed to create DNS server: " : "Failed to start DNS server: ") +
                                   failure->error);
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::DnsServer, false,
                                             (at_create ? "create failed: " : "start failed: ") + failure->error});
    co_return;
  }
  ctx.dns_server = std::get<overlay::DnsServerSharedPtr>(std::move(dns));
  std::string listening = core::SocketAddr(loopback, kDnsPort).to_string();
  for (const auto& addr : ctx.dns_server->bound_addrs())
    if (addr.ip.is_loopback()) {
      listening = addr.to_string();
      break;
    }
  ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::DnsServer, true, listening});
}

core::Task<void> stop_supervisor_on_stop(std::shared_ptr<core::AsyncEvent> stop,
                                         std::shared_ptr<core::AsyncEvent> supervisor_shutdown) {
  co_await stop->wait();
  supervisor_shutdown->set();
}

void supervisor_phase(DeployContext& ctx, core::Executor ex) {
  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::ContainerSupervisor});
  agent::SupervisorConfig config;
  config.restart_window = core::Duration::from_secs(300);
  config.poll_interval = core::Duration::from_secs(5);
  config.max_restarts = 5;
  ctx.supervisor = std::make_shared<agent::ContainerSupervisor>(ctx.runtime, config);
  ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::ContainerSupervisor, true, std::nullopt});

  auto manager = ctx.overlay_manager ? std::make_shared<agent::ServiceManager>(ctx.runtime, ctx.overlay_manager)
                                     : std::make_shared<agent::ServiceManager>(ctx.runtime);
  manager->with_deployment_name(ctx.spec.deployment)
      .with_proxy_manager(ctx.proxy_manager)
      .with_supervisor(ctx.supervisor);
  if (ctx.dns_server) manager->with_dns_server(ctx.dns_server);
  // No scheduler runs cron jobs: the manager refuses a cron service, and the
  // deploy reports it failed instead of showing a job that never runs.
  ctx.service_manager = std::move(manager);
  // A replica the supervisor finds stopped is re-created by the service
  // manager (networking, DNS and backend renewed).
  ctx.supervisor->set_restarter(ctx.service_manager);

  ctx.supervisor_shutdown = std::make_shared<core::AsyncEvent>();
  ctx.supervisor_task = core::spawn_abortable(ex, ctx.platform.run_supervisor(ctx.supervisor, ctx.supervisor_shutdown),
                                              "container supervisor");
  // Once a stop is asked for (SIGTERM from `down`, Ctrl+C, the view), the
  // supervisor re-creates nothing: replicas that end from then on belong to
  // the teardown.
  core::spawn(ex, stop_supervisor_on_stop(ctx.interrupt, ctx.supervisor_shutdown), "supervisor stop on interrupt");
  if (ctx.shutdown_notify)
    core::spawn(ex, stop_supervisor_on_stop(ctx.shutdown_notify, ctx.supervisor_shutdown), "supervisor stop on view");
}

// Returns an error only for a bind text that is no address (the run ends).
core::Status api_phase(DeployContext& ctx, core::Executor ex) {
  const auto& section = ctx.spec.api;
  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::ApiServer});

  std::optional<core::Secret> secret = section.jwt_secret;
  if (!secret) {
    if (const char* env = std::getenv(kJwtSecretEnv)) secret = core::Secret(env);
  }
  auto bind = api::SocketAddress::parse(section.bind);
  std::optional<core::Result<EmbeddedApiChoice>> choice;
  if (bind) choice = choose_embedded_api(*bind, secret, section.swagger);
  // The secret is settled, and its warning given, before the address is
  // looked at; the warning names the loopback address when there is one.
  if (!secret) {
    if (choice && *choice) {
      KORVAN_WARN(kDeployTarget, api::kDefaultSecretWarning, {{"bind", (*choice)->config.bind.to_string()}});
    } else {
      KORVAN_WARN(kDeployTarget, api::kDefaultSecretWarning);
    }
    ctx.send(DeployEvent::Log{std::string(api::kDefaultSecretWarning), DeployLogLevel::Warn});
  }
  if (!bind) return std::move(bind).error().with_context("Invalid API bind address: " + section.bind);
  if (!*choice) {
    const std::string text = choice->error().message();
    KORVAN_WARN(kDeployTarget, "API server not started", {{"error", text}});
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::ApiServer, false, text});
    return core::ok();
  }
  auto& chosen = **choice;
  const auto& config = chosen.config;
  // Bound before the phase is reported, so the report says what happened; a
  // deployment whose API cannot bind goes on without one.
  auto server = bind_embedded_api(config);
  if (!server) {
    ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::ApiServer, false, agent::display(server.error())});
    return core::ok();
  }
  ctx.send(DeployEvent::InfraPhaseComplete{
      InfraPhase::ApiServer, true,
      "bind=" + (*server)->local_address().to_string() + ", swagger=" + (config.swagger_enabled ? "true" : "false")});
  ctx.api_task =
      core::spawn_abortable(ex, run_api_server_task(std::move(*server), ctx.api_shutdown), "embedded API server");
  return core::ok();
}

// The proxy listeners' settings. KORVAN_PROXY_BACKEND_TIMEOUT (for example
// "5s") sets how long a backend may stay silent, 30 s by default: no
// response head, or no further byte of a body, for that long ends the
// request (504 before the head, a closed connection after it).
agent::ProxyManagerConfig proxy_manager_config() {
  agent::ProxyManagerConfig config;
  const char* text = std::getenv("KORVAN_PROXY_BACKEND_TIMEOUT");
  if (text == nullptr || *text == '\0') return config;
  auto parsed = core::parse_duration(text);
  if (!parsed || parsed->is_zero()) {
    KORVAN_WARN(kDeployTarget, "Ignoring KORVAN_PROXY_BACKEND_TIMEOUT: not a duration above zero",
                {{"value", std::string_view(text)}});
    return config;
  }
  config.listener.backend_timeout = std::max(parsed->to_millis(), std::chrono::milliseconds(1));
  return config;
}

}  // namespace

std::uint32_t target_replicas(const spec::ScaleSpec& scale) {
  if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&scale.value)) return a->min;
  if (const auto* f = std::get_if<spec::ScaleSpec::Fixed>(&scale.value)) return f->replicas;
  return 0;
}

std::vector<std::string> deployment_order(const spec::DeploymentSpec& spec) {
  // Kahn's algorithm with the ready set ordered by name.
  std::map<std::string, std::size_t> waiting_on;
  std::map<std::string, std::vector<std::string>> dependants;
  for (const auto& [name, service] : spec.services) {
    std::set<std::string> deps;
    for (const auto& dep : service.depends)
      if (dep.service != name && spec.services.count(dep.service)) deps.insert(dep.service);
    waiting_on[name] = deps.size();
    for (const auto& dep : deps) dependants[dep].push_back(name);
  }
  std::priority_queue<std::string, std::vector<std::string>, std::greater<>> ready;
  for (const auto& [name, count] : waiting_on)
    if (count == 0) ready.push(name);
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (!ready.empty()) {
    std::string name = ready.top();
    ready.pop();
    order.push_back(name);
    placed.insert(name);
    for (const auto& dependant : dependants[name])
      if (--waiting_on[dependant] == 0) ready.push(dependant);
  }
  for (const auto& [name, count] : waiting_on)
    if (!placed.count(name)) order.push_back(name);
  return order;
}

core::Task<core::Status> bring_up(DeployContext& ctx) {
  auto ex = co_await boost::asio::this_coro::executor;

  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::ContainerRuntime});
  auto runtime = co_await ctx.platform.create_runtime(ctx.cli);
  if (!runtime) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  // What an earlier run left (its record) goes before this run makes
  // anything; from here on everything made is recorded first.
  auto recorded = co_await ctx.platform.open_record(std::move(*runtime), ctx.spec.deployment);
  if (!recorded) co_return std::move(recorded).error().with_context("Failed to open the deployment's record");
  ctx.runtime = std::move(*recorded);
  // Replicas of an earlier run of this deployment (a crashed or detached
  // deploy) would collide with the ones this run creates under the same ids.
  const auto leftovers = co_await ctx.platform.sweep_containers(*ctx.runtime, ctx.spec.deployment);
  if (leftovers > 0)
    KORVAN_INFO(kDeployTarget, "Removed containers of an earlier run",
                {{"deployment", ctx.spec.deployment}, {"count", leftovers}});
  if (!ctx.cli.host_network) co_await ctx.platform.clear_network_leftovers(ctx.spec.deployment, ctx.order);
  ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::ContainerRuntime, true, std::nullopt});

  auto overlay = co_await overlay_phase(ctx);
  if (!overlay) co_return overlay;
  if (ctx.overlay_manager)
    ctx.filter_guard = core::spawn_abortable(ex, guard_filter(ctx.overlay_manager), "packet filter guard");
  co_await dns_phase(ctx);

  ctx.send(DeployEvent::InfraPhaseStarted{InfraPhase::ProxyManager});
  ctx.proxy_manager = std::make_shared<agent::ProxyManager>(proxy_manager_config());
  ctx.send(DeployEvent::InfraPhaseComplete{InfraPhase::ProxyManager, true, std::nullopt});

  supervisor_phase(ctx, ex);
  ctx.api_shutdown = std::make_shared<core::AsyncEvent>();
  if (ctx.spec.api.enabled) {
    auto api = api_phase(ctx, ex);
    if (!api) co_return api;
  }

  std::vector<ServicePlan> plans;
  for (const auto& name : ctx.order) plans.push_back(ServicePlan::from_spec(name, ctx.spec.services.at(name)));
  ctx.send(DeployEvent::DeploymentStarted{ctx.spec.deployment, ctx.spec.version, std::move(plans)});
  co_return core::ok();
}

}  // namespace korvan::cli
