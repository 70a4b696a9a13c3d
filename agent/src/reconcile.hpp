#pragma once
// Ending containers the service manager may not (or no longer) track.
//
// `stop_and_remove_container` is the one way the agent takes a replica's
// container away: a container already gone counts as stopped, and a stop that
// fails is followed by the back-end's forced removal (which kills what still
// runs) instead of giving up, so a replica is never dropped from a record while
// its container lives on untracked.
//
// `reconcile_deployment` is what a deploy runs before it creates replicas and
// what `stop`/`down` run: it finds every container of the deployment the
// back-end holds, from an earlier run or from another process, and ends them
// all within one stop period.
// Both run on the caller's executor and take the runtime by reference; keep it
// alive until the task completes.

#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/async.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

// Stops `id` within about `timeout` and removes it. Succeeds when the
// container is gone afterwards (also when it was gone before); fails with the
// removal's error, after the stop's error was logged, when it may remain.
core::Task<core::Status> stop_and_remove_container(Runtime& runtime, ContainerId id, core::Duration timeout);

// The same for several containers that end together, within one stop period
// for all of them (Runtime::stop_containers), then removed one after
// another in the order of `ids`. One status per id, in that order; every
// container is tried whatever happened to the others.
core::Task<std::vector<core::Status>> stop_and_remove_containers(Runtime& runtime, std::vector<ContainerId> ids,
                                                                 core::Duration timeout);

// What one reconcile found and ended.
struct ReconcileOutcome {
  std::vector<ContainerId> found;    // every container of the deployment, sorted
  std::vector<ContainerId> removed;  // those now gone
  core::Status status;               // the first failure met; the others are still tried
};

// Ends every container of `deployment` (a non-empty deployment name) that the
// back-end lists. Fails at once, with nothing ended, when the back-end cannot
// list its containers.
core::Task<core::Result<ReconcileOutcome>> reconcile_deployment(Runtime& runtime, std::string deployment,
                                                                core::Duration timeout);

}  // namespace korvan::agent
