// The API server as the benchmark serves it: rate limiting off, a fixed
// signing secret and 100 stored deployments. Prints one line "TOKEN <token>"
// (an admin token for that secret) once it listens, then serves until SIGINT
// or SIGTERM.
//
//   api_server_bench <port>
//
// BENCH_THREADS sets the number of runtime threads (default: one per core, as
// korvan runs).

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
  config.rate_limit_enabled = false;

  unsigned threads = std::getenv("BENCH_THREADS") ? std::atoi(std::getenv("BENCH_THREADS")) : 0;
  auto rt = core::AsyncRuntime::create(threads).value();
  auto storage = std::make_shared<api::InMemoryStorage>();
  for (int i = 0; i < 100; ++i) {
    api::StoredDeployment d;
    d.spec = spec::parse_and_validate_spec(spec_text(i)).value();
    d.name = d.spec.deployment;
    d.created_at = d.updated_at = api::timestamp_now();
    if (!rt->block_on(storage->store(d))) return 1;
  }
  auto router = api::build_router_with_storage(config, storage).value();
  auto server = api::ApiServer::listen(rt->executor(), config.bind, router);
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
