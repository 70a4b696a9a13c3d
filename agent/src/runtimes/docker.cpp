#include "agent/src/runtimes/docker.hpp"

#include <cstdlib>
#include <string_view>

#include "core/src/http_client.hpp"
#include "observability/src/log.hpp"

namespace korvan::agent {

core::Result<std::string> docker_socket_path() {
  std::string_view host = kDefaultDockerHost;
  if (const char* env = std::getenv("DOCKER_HOST"); env != nullptr && std::string_view(env).starts_with("unix://"))
    host = env;
  std::string path(host.substr(std::string_view("unix://").size()));
  if (path.empty()) return core::Error::make("DOCKER_HOST names no socket path: " + std::string(host));
  return path;
}

core::Task<core::Status> ping_docker(std::string socket_path) {
  core::HttpRequest req;
  req.url = "http://localhost/_ping";
  req.unix_socket = std::move(socket_path);
  req.connect_timeout = std::chrono::seconds(10);
  req.read_timeout = std::chrono::seconds(30);
  req.max_body_size = 64 * 1024;
  auto client = core::make_http_client();
  auto resp = co_await client->request(std::move(req));
  if (!resp.has_value()) co_return std::move(resp).error();
  if (resp->status != 200)
    co_return core::Error::make("the daemon answered the ping with status " + std::to_string(resp->status));
  co_return core::ok();
}

core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime() {
  auto socket = docker_socket_path();
  if (!socket.has_value())
    co_return agent_error::internal("Failed to connect to Docker: " + display(socket.error()));
  auto pinged = co_await ping_docker(*socket);
  if (!pinged.has_value()) co_return agent_error::internal("Docker ping failed: " + display(pinged.error()));
  KORVAN_INFO("korvan_agent::runtimes::docker", "Connected to Docker daemon");
  // The daemon answers, but this build has no Docker Engine back-end to drive it.
  co_return agent_error::internal("Docker runtime is not available in this build");
}

}  // namespace korvan::agent
