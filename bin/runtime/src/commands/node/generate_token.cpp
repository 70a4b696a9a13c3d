// `korvan node generate-join-token`: the deployment join token that `korvan
// join` reads. Its `key` is an API token signed with the secret of the API
// that holds the deployment (the spec's api.jwt_secret, else
// KORVAN_JWT_SECRET), so the API can check it; a token is never signed with a
// built-in secret.

#include <optional>
#include <variant>

#include "api/src/auth.hpp"
#include "api/src/signing_secret.hpp"
#include "bin/runtime/src/commands/node/deployment_token.hpp"
#include "bin/runtime/src/commands/node/identity.hpp"
#include "bin/runtime/src/commands/node/leader_api.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "bin/runtime/src/commands/node/node_internal.hpp"
#include "bin/runtime/src/util.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli::node {
namespace {

// The roles of a deployment key: enough to read the deployment's spec.
const std::vector<std::string> kJoinKeyRoles = {"reader"};

core::Task<core::Result<std::string>> endpoint_from_config(const NodeGenerateJoinTokenArgs& args,
                                                           const NodeEnv& env) {
  const auto dir = args.data_dir;
  auto config = co_await core::run_blocking([&] { return load_node_config(dir); });
  if (!config) {
    const std::string address = KORVAN_CO_TRY(detect_local_ip(env.ip_probe));
    KORVAN_INFO(kNodeTarget, "Node not initialized -- auto-initializing with detected IP",
                {{"advertise_addr", address}});
    env.out("Node not yet initialized. Auto-initializing with advertise address " + address + "...\n");
    NodeInitArgs init{address, 3669, 9000, 51820, dir, "10.200.0.0/16"};
    auto initialised = co_await node_init(std::move(init), env);
    if (!initialised) co_return std::move(initialised).error();
    config = co_await core::run_blocking([&] { return load_node_config(dir); });
    if (!config)
      co_return std::move(config).error().with_context("Failed to load node config after auto-initialization");
  }
  // The key may leave this host only over TLS, so a node reached from
  // elsewhere is named with https://, the form `join` accepts.
  const std::string port = std::to_string(config->api_port);
  std::string address = leader_address_for_join(config->advertise_addr, port);
  if (address.rfind("https://", 0) != 0) address = "http://" + address;
  co_return address;
}

}  // namespace

core::Task<core::Status> node_generate_join_token(NodeGenerateJoinTokenArgs args, const NodeEnv& env) {
  std::string endpoint;
  if (args.api) {
    endpoint = *args.api;
  } else {
    auto inferred = co_await endpoint_from_config(args, env);
    if (!inferred) co_return std::move(inferred).error();
    endpoint = std::move(*inferred);
  }

  // The spec in the directory names the deployment when none is given, and
  // may hold the secret of the deployment's API.
  std::optional<spec::DeploymentSpec> spec;
  const auto spec_dir = env.spec_dir;
  auto found = co_await core::run_blocking([&]() -> core::Result<spec::DeploymentSpec> {
    auto path = KORVAN_TRY(find_spec_file(std::nullopt, spec_dir));
    return load_spec(path);
  });
  if (found) spec = std::move(*found);

  std::string deployment;
  if (args.deployment) {
    deployment = *args.deployment;
  } else if (spec) {
    deployment = spec->deployment;
    KORVAN_INFO(kNodeTarget, "Auto-discovered deployment name from spec", {{"deployment", deployment}});
  } else {
    KORVAN_WARN(kNodeTarget, "No deployment spec found in current directory, using 'default'");
    deployment = "default";
  }

  std::optional<core::Secret> secret;
  if (spec && spec->deployment == deployment && spec->api.jwt_secret) secret = spec->api.jwt_secret;
  else secret = env.signing_secret;
  if (!secret)
    co_return core::Error::make(
        "No token-signing secret configured: set KORVAN_JWT_SECRET (or api.jwt_secret in the deployment's spec) "
        "to the secret of the API at " + endpoint)
        .with_context("Failed to create join token key");
  auto usable = api::check_signing_secret(*secret);
  if (!usable)
    co_return std::move(usable).error().with_context("Failed to create join token key");
  const auto lifetime = static_cast<std::uint64_t>(env.deployment_key_lifetime.count());
  auto key = api::create_token_at("join:" + deployment, kJoinKeyRoles, lifetime, *secret, unix_seconds(env.now()));
  if (!key) co_return std::move(key).error().with_context("Failed to create join token key");

  const auto safe = check_credential_endpoint(endpoint + "/", "the deployment key");
  if (!safe) {
    KORVAN_WARN(kNodeTarget, "`korvan join` will refuse this token's API endpoint",
                {{"api_endpoint", endpoint}, {"reason", safe.error().message()}});
  }

  DeploymentJoinToken token{endpoint, deployment, core::Secret(std::move(*key)), args.service};
  const std::string text = token.encode();

  std::string out = "Join Token Generated\n" + std::string(20, '=') + "\n\n";
  out += "Deployment: " + deployment + "\n";
  out += "API: " + endpoint + "\n";
  if (args.service) out += "Service: " + *args.service + "\n";
  out += "\nToken:\n" + text + "\n";
  out += "\nUsage:\n  korvan join " + text + "\n";
  env.out(out);
  co_return core::ok();
}

}  // namespace korvan::cli::node
