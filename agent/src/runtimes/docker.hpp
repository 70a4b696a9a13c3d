#pragma once
// The Docker Engine back-end: every replica is one container on one Docker
// daemon (or a compatible engine such as podman's API service), driven over
// the Engine API on the daemon's Unix socket. Containers carry the replica's
// name (`ContainerId::name()`), so the back-end keeps no table of its own and
// another process with the same daemon finds the same containers.

#include <cstdint>
#include <optional>
#include <string>

#include "agent/src/log_writer.hpp"
#include "agent/src/runtime.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

inline constexpr const char* kDefaultDockerHost = "unix:///var/run/docker.sock";

// The daemon's Unix socket: DOCKER_HOST when it names a "unix://" socket,
// else "/var/run/docker.sock" (a TCP DOCKER_HOST is not used). An empty socket
// path is an error.
core::Result<std::string> docker_socket_path();

// One GET /_ping on the daemon's socket; success when it answers 200.
core::Task<core::Status> ping_docker(std::string socket_path);

struct DockerConfig {
  // The daemon's Unix socket.
  std::string socket_path = "/var/run/docker.sock";
  // The bound of a container's log file (json-file "max-size"; one rotated
  // file beside it), as the OCI back-end bounds its log files.
  std::uint64_t log_max_bytes = kDefaultLogMaxBytes;

  // The local defaults: the socket of `docker_socket_path()`, the log bound
  // of KORVAN_LOG_MAX_BYTES when it holds a positive number.
  static core::Result<DockerConfig> from_env();
};

// Connects to the daemon, pings it and agrees on the Engine API version (the
// lower of the engine's and ours). Fails with the agent's Internal error
// "Failed to connect to Docker: ..." or "Docker ping failed: ..." (also when
// the engine's API is older than this back-end can use).
core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime(const DockerConfig& config);

// The same with the local defaults (`DockerConfig::from_env`).
core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime();

// True for this back-end. Its replicas stay on the daemon's bridge network
// also when a service asks for host networking (no port is ever published),
// so they are reached through the proxy at their bridge addresses.
bool is_docker_runtime(const Runtime& runtime);

}  // namespace korvan::agent
