#pragma once
// The one place that names every container back-end: it turns a RuntimeConfig
// into the back-end a command uses for all its containers.

#include "agent/src/runtime.hpp"
#include "agent/src/runtime_config.hpp"
#include "core/src/async.hpp"

namespace korvan::agent {

// Builds the back-end. Oci, Docker and Wasm return their constructor's error
// unchanged; Auto tries the in-process OCI runtime (its settings from the
// environment only), then Docker when its daemon answers a ping, and fails
// with a Configuration error when neither is available, whose cause is the
// in-process OCI runtime's own error. A Configuration error of the in-process
// OCI runtime itself (its blob cache cannot be opened) is returned as it is:
// Docker is not tried.
core::Task<core::Result<RuntimeSharedPtr>> create_runtime(RuntimeConfig config);

// True when a Docker daemon answers a ping on the local defaults; never fails.
core::Task<bool> is_docker_available();

}  // namespace korvan::agent
