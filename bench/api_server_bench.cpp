// The API server as the benchmark serves it: a fixed signing secret, 100
// stored deployments and rate limiting on with the configuration's rate and
// burst. Prints one line "TOKEN <token>" (an admin token for that secret) once
// it listens, then serves until SIGINT or SIGTERM.
//
//   api_server_bench <port>
//
// Environment: BENCH_LOOPS, the server's event loops (default: one per core,
// as korvan runs); BENCH_RATE_LIMIT_RPS and BENCH_RATE_LIMIT_BURST, the
// configuration's limiter settings (default: the configuration's defaults).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/src/auth.hpp"
#include "api/src/router.hpp"
#include "api/src/server.hpp"
#include "core/src/async.hpp"
#include "spec/src/reader.hpp"

namespace asio = boost::asio;
using namespace korvan;

namespace {

core::Task<void> stop_on_signal(std::shared_ptr<asio::signal_set> signals,
                                api::ApiServer* server) {
  co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  server->shutdown();
}

std::string spec_text(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "bench-%03d", i);
  return std::string("version: v1\ndeployment: ") + name +
         "\nservices:\n  web:\n    image:\n      name: nginx:latest\n    endpoints:\n"
         "      - name: http\n        protocol: http\n        port: 8080\n"
         "  worker:\n    image:\n      name: busybox\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
    return 2;
  }
  api::ApiConfig config;
  config.jwt_secret = core::Secret("bench-secret");
  config.bind = api::SocketAddress::parse(std::string("127.0.0.1:") + argv[1]).value();
  config.rate_limit_enabled = true;
  if (const char* rps = std::getenv("BENCH_RATE_LIMIT_RPS")) config.rate_limit_rps = std::strtoul(rps, nullptr, 10);
  if (const char* burst = std::getenv("BENCH_RATE_LIMIT_BURST"))
    config.rate_limit_burst = std::strtoul(burst, nullptr, 10);
  if (const char* loops = std::getenv("BENCH_LOOPS")) config.limits.event_loops = std::strtoul(loops, nullptr, 10);

  // The runtime only starts the server and waits for its end; the server
  // serves on event loops of its own.
  auto rt = core::AsyncRuntime::create(1).value();
  auto storage = std::make_shared<api::InMemoryStorage>();
  for (int i = 0; i < 100; ++i) {
    api::StoredDeployment d;
    d.spec = spec::parse_and_validate_spec(spec_text(i)).value();
    d.name = d.spec.deployment;
    d.created_at = d.updated_at = api::timestamp_now();
    if (!rt->block_on(storage->store(d))) return 1;
  }
  auto router = api::build_router_with_storage(config, storage).value();
  auto server = api::ApiServer::listen(config.bind, router, config.limits);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().flat().c_str());
    return 1;
  }
  auto signals = std::make_shared<asio::signal_set>(rt->executor(), SIGINT, SIGTERM);
  core::spawn(rt->executor(), stop_on_signal(signals, server->get()), "bench signal");
  std::string token = api::create_token("bench", {"admin"}, 24 * 3600, config.jwt_secret).value();
  std::printf("TOKEN %s\n", token.c_str());
  std::fflush(stdout);
  auto status = rt->block_on((*server)->run());
  return status ? 0 : 1;
}
