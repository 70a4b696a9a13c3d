// `korvan serve`: the HTTP API on its own, without a deployment, until Ctrl+C
// or SIGTERM.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/src/config.hpp"
#include "api/src/router.hpp"
#include "api/src/server.hpp"
#include "api/src/signing_secret.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

namespace asio = boost::asio;

constexpr auto kTarget = "korvan_runtime::commands::serve";

// The token route's credential pair. Both must be set and non-empty for the
// route to issue tokens.
constexpr const char* kApiKeyEnv = "KORVAN_API_KEY";
constexpr const char* kApiSecretEnv = "KORVAN_API_SECRET";

[[noreturn]] void fatal(const char* what, const boost::system::error_code& ec) {
  std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Completes on the first stop signal.
core::Task<void> wait_for_signal(std::shared_ptr<asio::signal_set> signals) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancellation (the server ended on its own) is not a stop request.
  if (ec == asio::error::operation_aborted) co_return;
  if (ec) fatal("Failed to install Ctrl+C handler", ec);
  KORVAN_INFO(kTarget, "Shutdown signal received, starting graceful shutdown");
}

// Listens for SIGINT (Ctrl+C) and SIGTERM. Both listeners are installed when
// this returns, so a signal that arrives while the server is starting is not
// lost to the default action; they stay installed while the object lives, so
// a second signal during the graceful shutdown does not kill the process.
// Failing to install them ends the process at once.
std::shared_ptr<asio::signal_set> install_stop_signals(core::Executor ex) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) fatal("Failed to install SIGTERM handler", ec);
  signals->add(SIGINT, ec);
  if (ec) fatal("Failed to install Ctrl+C handler", ec);
  return signals;
}

}  // namespace

core::Task<core::Status> run_serve(const ServeArgs& args, const Cli& cli) {
  api::ApiConfig config;
  auto bind = api::SocketAddress::parse(args.bind);
  if (!bind)
    co_return std::move(bind).error().with_context("Invalid bind address: " + args.bind +
                                                   " (expected IP:PORT, for example 0.0.0.0:3669 or [::1]:3669)");
  config.bind = *bind;
  // Without a real secret anyone could mint admin tokens this server accepts,
  // so the secret decides how far the server may be reached.
  auto choice = api::apply_signing_secret_rule(config, args.jwt_secret);
  if (!choice) co_return std::move(choice).error().with_context("Failed to start the API server");
  if (choice->default_secret) KORVAN_WARN(kTarget, std::string(api::kDefaultSecretWarning));
  if (choice->narrowed) {
    KORVAN_WARN(kTarget, "No JWT secret configured: listening on loopback only",
                {{"requested", args.bind}, {"bind", config.bind.to_string()}});
  }
  config.swagger_enabled = !args.no_swagger;
  if (const char* key = std::getenv(kApiKeyEnv)) config.token_api_key = key;
  if (const char* secret = std::getenv(kApiSecretEnv)) config.token_api_secret = core::Secret(secret);

  KORVAN_INFO(kTarget, "Starting Korvan API server",
              {{"bind", config.bind.to_string()}, {"swagger", config.swagger_enabled}});
  auto router = api::build_router(config);
  if (!router) co_return std::move(router).error();

  auto signals = install_stop_signals(co_await asio::this_coro::executor);
  // One line on standard output says where the server can be reached; the
  // log carries the rest.
  bool listening = false;
  const bool swagger = config.swagger_enabled;
  auto announce = [&listening, swagger](const api::SocketAddress& at) {
    listening = true;
    std::string line = "Korvan API listening on http://" + at.to_string();
    if (swagger) line += " (API document: http://" + at.to_string() + "/swagger-ui/)";
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  const std::string wanted = config.bind.to_string();
  auto served = co_await api::serve_api_with_shutdown(config, *router, wait_for_signal(signals), announce);
  if (!served && !listening) co_return std::move(served).error().with_context("Failed to bind to " + wanted);
  if (!served) co_return served;
  KORVAN_INFO(kTarget, "Server shutdown complete");
  co_return core::ok();
}

}  // namespace korvan::cli
