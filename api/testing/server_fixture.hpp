#pragma once
// Runs a real ApiServer for a test: a router built from the given settings,
// served on 127.0.0.1 with a port chosen by the system, on a runtime of its
// own. Stopped (gracefully) and joined on destruction.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/src/auth.hpp"
#include "api/src/router.hpp"
#include "api/src/server.hpp"
#include "api/testing/http_client.hpp"
#include "core/src/async.hpp"

namespace korvan::api::testing {

inline ApiConfig test_config() {
  ApiConfig c;
  c.jwt_secret = core::Secret("test-secret");
  c.bind = SocketAddress::parse("127.0.0.1:0").value();
  c.rate_limit_enabled = false;
  return c;
}

class TestServer {
 public:
  explicit TestServer(ApiConfig config = test_config(),
                      DeploymentStoragePtr storage = std::make_shared<InMemoryStorage>(),
                      ServiceControlPtr services = nullptr,
                      const std::function<void(ApiServer&)>& before_run = {})
      : config_(std::move(config)) {
    auto router = build_router_with_services(config_, storage, std::move(services));
    if (!router) throw std::runtime_error(router.error().flat());
    auto rt = core::AsyncRuntime::create(2);
    if (!rt) throw std::runtime_error(rt.error().flat());
    runtime_ = std::move(*rt);
    auto server = ApiServer::listen(config_.bind, *router, config_.limits);
    if (!server) throw std::runtime_error(server.error().flat());
    server_ = std::move(*server);
    port_ = server_->local_address().port;
    if (before_run) before_run(*server_);
    thread_ = std::thread([this] { status_ = runtime_->block_on(server_->run()); });
  }
  ~TestServer() { (void)stop(); }

  // Graceful shutdown; returns once every connection has ended.
  core::Status stop() {
    if (thread_.joinable()) {
      server_->shutdown();
      thread_.join();
    }
    return status_;
  }

  int port() const { return port_; }
  const ApiConfig& config() const { return config_; }
  const ApiServer& server() const { return *server_; }

  Response request(std::string_view method, std::string_view target,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   std::string_view body = {}) {
    Connection c(port_);
    return c.request(make_request(method, target, std::move(headers), body), method == "HEAD");
  }

  // A valid token for this server's secret.
  std::string token(std::vector<std::string> roles = {"admin"}) const {
    return create_token("tester", roles, 3600, config_.jwt_secret).value();
  }
  std::pair<std::string, std::string> bearer(std::vector<std::string> roles = {"admin"}) const {
    return {"Authorization", "Bearer " + token(std::move(roles))};
  }

 private:
  ApiConfig config_;
  std::unique_ptr<core::AsyncRuntime> runtime_;
  std::unique_ptr<ApiServer> server_;
  std::thread thread_;
  core::Status status_;
  int port_ = 0;
};

}  // namespace korvan::api::testing
