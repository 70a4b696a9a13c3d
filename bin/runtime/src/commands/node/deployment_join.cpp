#include "bin/runtime/src/commands/node/deployment_join.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "agent/src/error.hpp"
#include "agent/src/service.hpp"
#include "bin/runtime/src/commands/node/deployment_token.hpp"
#include "bin/runtime/src/commands/node/leader_api.hpp"
#include "observability/src/log.hpp"
#include "spec/src/json_reader.hpp"
#include "spec/src/validate.hpp"

namespace korvan::cli::node {
namespace {

constexpr std::chrono::seconds kRequestTimeout{30};

std::uint32_t replicas_for(const spec::ServiceSpec& service, std::uint32_t requested) {
  if (requested != 0) return requested;
  if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&service.scale.value)) return a->min;
  if (const auto* f = std::get_if<spec::ScaleSpec::Fixed>(&service.scale.value)) return f->replicas;
  return 1;
}

core::HttpRequest keyed_request(std::string method, std::string url, const core::Secret& key) {
  core::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.set("Authorization", "Bearer " + key.expose());
  req.connect_timeout = kRequestTimeout;
  req.read_timeout = kRequestTimeout;
  req.total_timeout = kRequestTimeout;
  req.max_body_size = 16u << 20;
  return req;
}

}  // namespace

core::Task<core::Status> run_deployment_join(JoinArgs args, const JoinEnv& env) {
  const std::string& text = args.token.expose();
  KORVAN_INFO(kJoinTarget, "Joining deployment",
              {{"token_len", text.size()},
               {"service", args.service.value_or("None")},
               {"replicas", args.replicas}});

  auto decoded = DeploymentJoinToken::decode(text);
  if (auto* failed = std::get_if<DeploymentJoinToken::DecodeError>(&decoded)) {
    if (failed->failure == DeploymentJoinToken::DecodeFailure::NotBase64)
      co_return std::move(failed->cause).with_context("Invalid join token: not valid base64");
    co_return std::move(failed->cause).with_context("Invalid join token: not valid JSON");
  }
  const auto token = std::get<DeploymentJoinToken>(std::move(decoded));
  KORVAN_INFO(kJoinTarget, "Joining deployment",
              {{"api_endpoint", token.api_endpoint}, {"deployment", token.deployment}});
  env.out("Joining deployment: " + token.deployment + "\n");
  env.out("API endpoint: " + token.api_endpoint + "\n");

  // The key is a bearer credential: it leaves this host only over TLS.
  KORVAN_CO_TRY(check_credential_endpoint(token.api_endpoint + "/", "the deployment key"));

  KORVAN_INFO(kJoinTarget, "Authenticating with API...");
  auto verified = co_await env.http->request(
      keyed_request("POST", token.api_endpoint + "/api/v1/auth/verify", token.key));
  if (!verified) co_return std::move(verified).error().with_context("Failed to authenticate with API");
  if (!is_success(verified->status))
    co_return core::Error::make(refused_message("Authentication failed", verified->status, verified->body));
  KORVAN_INFO(kJoinTarget, "Authentication successful");
  env.out("Authentication successful\n");

  KORVAN_INFO(kJoinTarget, "Fetching deployment spec from API...");
  auto fetched = co_await env.http->request(keyed_request(
      "GET", token.api_endpoint + "/api/v1/deployments/" + url_segment(token.deployment) + "/spec", token.key));
  if (!fetched) co_return std::move(fetched).error().with_context("Failed to fetch deployment spec");
  if (!is_success(fetched->status))
    co_return core::Error::make(refused_message("Failed to fetch deployment spec", fetched->status, fetched->body));
  auto parsed = spec::read_deployment_spec_json(fetched->body);
  if (!parsed) co_return parsed.error().to_error().with_context("Failed to parse deployment spec");
  const spec::DeploymentSpec deployment = std::move(*parsed);
  // Names and values of a spec from elsewhere become container names,
  // interface names and file paths here: the same rules as a local spec.
  const auto invalid = spec::validate_spec(deployment);
  if (invalid)
    co_return core::Error::make(invalid->to_string()).with_context("Invalid deployment spec");
  KORVAN_INFO(kJoinTarget, "Fetched deployment spec",
              {{"deployment", deployment.deployment}, {"services", deployment.services.size()}});
  env.out("Fetched deployment spec: " + std::to_string(deployment.services.size()) + " services\n");

  std::vector<std::pair<std::string, spec::ServiceSpec>> chosen;
  const std::optional<std::string> wanted = args.service ? args.service : token.service;
  if (wanted) {
    auto it = deployment.services.find(*wanted);
    if (it == deployment.services.end())
      co_return core::Error::make("Service '" + *wanted + "' not found in deployment");
    chosen.emplace_back(it->first, it->second);
  } else {
    chosen.assign(deployment.services.begin(), deployment.services.end());
    std::sort(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string list = "\nServices to join:\n";
  for (const auto& [name, service] : chosen) list += "  - " + name + " (image: " + service.image.name + ")\n";
  env.out(list);

  KORVAN_INFO(kJoinTarget, "Creating container runtime", {{"runtime", env.runtime_name}});
  auto runtime = co_await env.platform->create_runtime();
  if (!runtime) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  KORVAN_INFO(kJoinTarget, "Runtime created successfully");

  agent::SharedOverlayManager overlay;
  std::shared_ptr<agent::ServiceManager> manager;
  auto created = env.platform->create_overlay_manager(deployment.deployment);
  if (!created) {
    const std::string e = agent::display(created.error());
    KORVAN_WARN(kJoinTarget, "Overlay networks disabled: " + e);
    env.out("Warning: Overlay networks disabled: " + e + "\n");
    manager = std::make_shared<agent::ServiceManager>(*runtime);
  } else {
    auto global = co_await env.platform->setup_global_overlay(**created);
    if (global) {
      KORVAN_INFO(kJoinTarget, "Global overlay network created");
      env.out("Global overlay network created\n");
    } else {
      const std::string e = agent::display(global.error());
      KORVAN_WARN(kJoinTarget, "Failed to setup global overlay (non-fatal): " + e);
      env.out("Warning: Overlay network setup failed: " + e + "\n");
    }
    overlay = agent::share_overlay_manager(std::move(*created));
    manager = std::make_shared<agent::ServiceManager>(*runtime, overlay);
  }
  manager->with_deployment_name(deployment.deployment).with_init_actions(env.platform->init_actions());
  const agent::InitActionsSharedPtr actions = env.platform->init_actions();

  env.out("\n=== Starting Services ===\n\n");
  for (const auto& [name, service] : chosen) {
    KORVAN_INFO(kJoinTarget, "Joining service", {{"service", name}});
    env.out("Joining service: " + name + "\n");

    env.out("  Pulling image: " + service.image.name + "...\n");
    auto pulled = co_await (*runtime)->pull_image(service.image.name);
    if (!pulled) co_return std::move(pulled).error().with_context("Failed to pull image for service '" + name + "'");
    KORVAN_INFO(kJoinTarget, "Image pulled", {{"service", name}, {"image", service.image.name}});
    env.out("  Image pulled successfully\n");

    // The service's init steps run once here, on this host, before any of
    // its replicas exists (each replica's start runs them again). Each step
    // is bounded by its action's own time limit; any failure ends the join.
    const auto& steps = service.init.steps;
    if (!steps.empty()) {
      env.out("  Running " + std::to_string(steps.size()) + " init step(s)...\n");
      for (const auto& step : steps) {
        KORVAN_INFO(kJoinTarget, "Running init step", {{"service", name}, {"step", step.id}});
        env.out("    Step: " + step.id + "\n");
        auto valid = actions->parse(step);
        if (!valid) co_return std::move(valid).error().with_context("Invalid init action: " + step.uses);
        auto ran = co_await actions->execute(step);
        if (!ran) co_return std::move(ran).error().with_context("Init step '" + step.id + "' failed");
        KORVAN_INFO(kJoinTarget, "Init step completed", {{"service", name}, {"step", step.id}});
      }
    }

    auto registered = co_await manager->upsert_service(name, service);
    if (!registered) co_return std::move(registered).error().with_context("Failed to register service '" + name + "'");
    KORVAN_INFO(kJoinTarget, "Service registered", {{"service", name}});

    const std::uint32_t replicas = replicas_for(service, args.replicas);
    env.out("  Scaling to " + std::to_string(replicas) + " replica(s)...\n");
    auto scaled = co_await manager->scale_service(name, replicas);
    if (!scaled) co_return std::move(scaled).error().with_context("Failed to scale service '" + name + "'");
    KORVAN_INFO(kJoinTarget, "Service joined", {{"service", name}, {"replicas", replicas}});
    env.out("  Service '" + name + "' joined with " + std::to_string(replicas) + " replica(s)\n");
  }

  env.out("\n=== Join Complete ===\n");
  env.out("Services are running. Press Ctrl+C to leave the deployment.\n");
  auto interrupted = co_await env.platform->wait_for_interrupt();
  if (!interrupted) co_return std::move(interrupted).error().with_context("Failed to wait for Ctrl+C");

  env.out("\nShutting down...\n");
  KORVAN_INFO(kJoinTarget, "Received shutdown signal, cleaning up");
  if (overlay) {
    KORVAN_INFO(kJoinTarget, "Cleaning up overlay networks");
    auto guard = co_await overlay->write();
    auto cleaned = co_await env.platform->cleanup_overlay(**guard);
    if (cleaned) KORVAN_INFO(kJoinTarget, "Overlay networks cleaned up");
    else KORVAN_WARN(kJoinTarget, "Failed to cleanup overlay networks: " + agent::display(cleaned.error()));
  }
  env.out("Goodbye!\n");
  co_return core::ok();
}

}  // namespace korvan::cli::node
