#include "bin/runtime/src/commands/deploy/api_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "api/src/router.hpp"
#include "api/src/server.hpp"
#include "api/src/signing_secret.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

constexpr const char* kTarget = "korvan_runtime::commands::deploy";

core::Task<void> shut_down_on(std::shared_ptr<api::ApiServer> server, std::shared_ptr<core::AsyncEvent> event) {
  co_await event->wait();
  server->shutdown();
}

}  // namespace

core::Result<EmbeddedApiChoice> choose_embedded_api(const api::SocketAddress& bind,
                                                    const std::optional<core::Secret>& secret, bool swagger) {
  EmbeddedApiChoice choice;
  choice.config.bind = bind;
  choice.config.swagger_enabled = swagger;
  if (!secret) {
    // The built-in secret is public knowledge: anyone who can reach the
    // port could mint tokens, so the server stays on this host.
    choice.default_secret = true;
    choice.config.bind = api::SocketAddress{"127.0.0.1", bind.port, false};
    return choice;
  }
  if (secret->empty()) return core::Error::make("API signing secret is empty; the API server is not started");
  if (!api::is_loopback_address(bind) && secret->expose().size() < api::kMinSigningSecretBytes)
    return core::Error::make("API signing secret is shorter than 32 bytes, too short for bind address " +
                             bind.to_string() + "; the API server is not started");
  choice.config.jwt_secret = *secret;
  return choice;
}

core::Result<std::shared_ptr<api::ApiServer>> bind_embedded_api(const api::ApiConfig& config) {
  KORVAN_INFO("korvan_api::server", "Starting API server with graceful shutdown",
              {{"bind", config.bind.to_string()}, {"swagger", config.swagger_enabled}});
  auto router = api::build_router(config);
  if (!router) {
    KORVAN_ERROR(kTarget, "API server error", {{"error", router.error().message()}});
    return std::move(router).error().with_context("Failed to build the API router");
  }
  auto server = api::ApiServer::listen(config.bind, *router, config.limits);
  if (!server) {
    KORVAN_ERROR(kTarget, "API server error", {{"error", server.error().message()}});
    return std::move(server).error().with_context("Failed to bind " + config.bind.to_string());
  }
  return std::shared_ptr<api::ApiServer>(std::move(*server));
}

core::Task<void> run_api_server_task(std::shared_ptr<api::ApiServer> server, std::shared_ptr<core::AsyncEvent> shutdown) {
  // The trigger runs in a task of its own; its only effect is the shutdown.
  core::spawn(co_await boost::asio::this_coro::executor, shut_down_on(server, std::move(shutdown)),
              "api shutdown trigger");
  auto served = co_await server->run();
  if (!served) {
    KORVAN_ERROR(kTarget, "API server error", {{"error", served.error().message()}});
    co_return;
  }
  KORVAN_INFO("korvan_api::server", "API server shut down");
}

}  // namespace korvan::cli
