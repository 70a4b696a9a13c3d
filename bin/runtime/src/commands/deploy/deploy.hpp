#pragma once
// The body of `deploy` and `up`: a validated spec in, a running deployment
// out. It brings up the infrastructure (container runtime, overlay network,
// DNS server, proxy manager, container supervisor, optional API server),
// deploys every service in dependency order, waits for the replica counts to
// settle, then returns (background, detach) or stays in the foreground until
// Ctrl+C and tears everything down.
//
// Progress goes to the one consumer behind `events` (the terminal view or the
// plain printer); sends never wait for it. The result is success or one
// error whose chain of causes the entry point prints.
//
// Whatever the run started before it fails or is interrupted, at any stage,
// is taken down again before it returns: replicas, proxy listeners, overlay
// interfaces and addresses. Only a run that completed in background or detach
// mode leaves its containers running (its in-process tasks end with the
// program).

#include <memory>

#include "bin/runtime/src/cli.hpp"
#include "bin/runtime/src/commands/deploy/platform.hpp"
#include "bin/runtime/src/deploy_tui/events.hpp"
#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::cli {

// The terminal view's shutdown request; set once, looked at by the run.
using ViewShutdownRequest = std::shared_ptr<core::AsyncEvent>;

// Deploys on the real machine.
core::Task<core::Status> deploy_services(DeploySender events, const Cli& cli, spec::DeploymentSpec spec,
                                         DeployMode mode, ViewShutdownRequest shutdown_notify);

// The same on a given platform (tests: the mock runtime, shortened waits).
core::Task<core::Status> deploy_services_on(DeployPlatform& platform, DeploySender events, const Cli& cli,
                                            spec::DeploymentSpec spec, DeployMode mode,
                                            ViewShutdownRequest shutdown_notify);

// The body with the progress consumer chosen as the dispatcher does: the
// terminal view when it is available, --no-tui is not given and standard
// output is a terminal, else the plain printer. Waits for the consumer.
core::Task<core::Status> run_deploy_body(const Cli& cli, spec::DeploymentSpec spec, DeployMode mode);

}  // namespace korvan::cli
