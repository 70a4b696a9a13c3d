#pragma once
// The API server that runs beside a deployment, and the rule for its
// token-signing secret.
//
// The embedded API keeps deployments in its own in-memory store and has no
// service manager attached: it neither sees nor changes the deployment that
// started it.

#include <memory>
#include <optional>
#include <string>

#include "api/src/config.hpp"
#include "api/src/server.hpp"
#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli {

// The API's settings from the spec's section, or why it must not start.
struct EmbeddedApiChoice {
  api::ApiConfig config;
  // True when no secret was configured: the built-in one is used and the
  // server is kept on loopback.
  bool default_secret = false;
};

// `secret`: the spec's secret, else the environment's, else nothing.
// - nothing: the built-in secret, bound to 127.0.0.1 on the spec's port;
// - an empty secret: refused;
// - under 32 bytes with a bind beyond loopback: refused.
// A refusal is an error whose message says why; the bind text must already
// be a parsed address.
core::Result<EmbeddedApiChoice> choose_embedded_api(const api::SocketAddress& bind,
                                                    const std::optional<core::Secret>& secret, bool swagger);

// Builds the router and binds `config.bind`, so the caller can report the
// outcome before it goes on. Logs "Starting API server with graceful
// shutdown" first, and "API server error" on failure; the error names the
// address and carries the operating system's text.
core::Result<std::shared_ptr<api::ApiServer>> bind_embedded_api(const api::ApiConfig& config);

// Serves on the bound `server` until `shutdown` is set, then shuts down
// gracefully. Logs "API server error" when serving fails; never returns an
// error.
core::Task<void> run_api_server_task(std::shared_ptr<api::ApiServer> server, std::shared_ptr<core::AsyncEvent> shutdown);

}  // namespace korvan::cli
