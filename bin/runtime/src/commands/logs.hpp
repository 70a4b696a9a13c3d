#pragma once
// The logs command: a service's replica logs, read through the container
// back-end the global options choose (the same --runtime and --state-dir as
// the deploy), so the replicas of a deployment run by another process are
// found by their names, and the logs a back-end keeps of removed replicas
// (after `down`) are found by theirs.

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "agent/src/runtime.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// Whose output `logs` shows.
struct LogSources {
  // Replicas in replica order.
  std::vector<agent::ContainerId> ids;
  // Set when none of the replicas exists any more (`down` removed them):
  // `ids` are those whose output the back-end keeps there.
  std::optional<std::filesystem::path> kept_in;
};

// The replicas of `args.service` in `args.deployment` (only the one `instance`
// names when given: a replica number, "{service}-rep-{n}" or the container
// name), in replica order: those the back-end holds or, when it holds none,
// those whose output it still keeps. Fails when there are neither, naming
// where kept output would be.
core::Task<core::Result<LogSources>> replicas_for_logs(agent::Runtime& runtime, const LogsArgs& args);

// Writes the last `args.lines` lines of each replica's output (0: all), under
// a "==> {container name} <==" line when there are several replicas; the
// output kept of replicas that are gone is shown the same way, with a line on
// `notes` saying so. Fails as replicas_for_logs does.
core::Task<core::Status> show_logs(agent::Runtime& runtime, const LogsArgs& args, std::ostream& out,
                                   std::ostream& notes);

}  // namespace korvan::cli
