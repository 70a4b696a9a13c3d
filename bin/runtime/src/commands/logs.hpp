#pragma once
// The logs command: a service's replica logs, read through the container
// back-end the global options choose (the same --runtime and --state-dir as
// the deploy), so the replicas of a deployment run by another process are
// found by their names.

#include <ostream>

#include "agent/src/runtime.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// The replicas of `args.service` in `args.deployment` (only the one `instance`
// names when given: a replica number, "{service}-rep-{n}" or the container
// name), in replica order.
core::Task<core::Result<std::vector<agent::ContainerId>>> replicas_for_logs(agent::Runtime& runtime,
                                                                            const LogsArgs& args);

// Writes the last `args.lines` lines of each replica's output (0: all), under
// a "==> {container name} <==" line when there are several replicas. Fails
// when the deployment has no such service or instance running.
core::Task<core::Status> show_logs(agent::Runtime& runtime, const LogsArgs& args, std::ostream& out);

}  // namespace korvan::cli
