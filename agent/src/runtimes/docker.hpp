#pragma once
// The Docker Engine back-end's connection: where the daemon listens and the
// ping that tells whether it answers.

#include <optional>
#include <string>

#include "agent/src/runtime.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

inline constexpr const char* kDefaultDockerHost = "unix:///var/run/docker.sock";

// The daemon's Unix socket: DOCKER_HOST when it names a "unix://" socket,
// else "/var/run/docker.sock". An empty socket path is an error.
core::Result<std::string> docker_socket_path();

// One GET /_ping on the daemon's socket; success when it answers 200.
core::Task<core::Status> ping_docker(std::string socket_path);

// DockerRuntime::new: connects with the local defaults and pings the daemon.
// Fails with the agent's Internal error "Failed to connect to Docker: ..." or
// "Docker ping failed: ...".
core::Task<core::Result<RuntimeSharedPtr>> make_docker_runtime();

}  // namespace korvan::agent
