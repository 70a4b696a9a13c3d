#pragma once
// Ending a deployment: what `stop`, `down` and `manager stop` run.
//
// A deployment's containers are found by name at the container back-end
// (Runtime::list_containers), so a deployment started by another process, in
// the background or detached, is found with or without its spec file, as long
// as the same --runtime and --state-dir are given. Each container is stopped
// within the grace period and removed (by force when the stop fails); the
// containers are ended side by side; then, for the whole deployment, whatever
// its record under the state directory still lists (overlay interfaces,
// wireguard-go processes, WireGuard files, address holdings, containers a
// back-end no longer lists) is removed, and its overlay interfaces by name.
// Output lines go to `out`; log events use the target
// korvan_runtime::commands::lifecycle.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "agent/src/runtime.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

struct StopRequest {
  std::string deployment;
  std::optional<std::string> service;  // only this service's replicas
  // How long a replica may take to end after SIGTERM before it is killed;
  // 0 or `force`: killed at once.
  std::uint64_t timeout_secs = 30;
  bool force = false;
  // Where the deployment's record lives; without it only containers and
  // interfaces found by name are ended.
  std::optional<std::filesystem::path> state_dir;
};

// Prints "Force stopping {target}..." or "Gracefully stopping {target}
// (timeout: {n}s)..." ({target}: "deployment" or "deployment/service"), then
// "Nothing of deployment '{name}' is running." and succeeds when the back-end
// holds no container of it and its record lists nothing; else "  Stopping service: {name}" per service
// (sorted), ends every container and prints "Stopped.". Fails, after trying
// every container, when one may remain.
core::Task<core::Status> stop_deployment(agent::RuntimeSharedPtr runtime, StopRequest request, std::ostream& out);

// The same on the back-end the global options choose; a back-end that cannot
// be created fails with "Failed to create container runtime".
core::Task<core::Status> stop_deployment(const Cli& cli, StopRequest request, std::ostream& out);

}  // namespace korvan::cli
