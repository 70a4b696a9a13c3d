#include "bin/runtime/src/commands/deploy/api_task.hpp"

#include "api/src/router.hpp"
#include "api/src/server.hpp"
#include "api/src/signing_secret.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

core::Task<void> wait_for(std::shared_ptr<core::AsyncEvent> event) { co_await event->wait(); }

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

core::Task<void> run_api_server_task(api::ApiConfig config, std::shared_ptr<core::AsyncEvent> shutdown) {
  auto router = api::build_router(config);
  if (!router) {
    KORVAN_ERROR("korvan_runtime::commands::deploy", "API server error", {{"error", router.error().message()}});
    co_return;
  }
  auto served = co_await api::serve_api_with_shutdown(config, *router, wait_for(shutdown));
  if (!served)
    KORVAN_ERROR("korvan_runtime::commands::deploy", "API server error", {{"error", served.error().message()}});
}

}  // namespace korvan::cli
