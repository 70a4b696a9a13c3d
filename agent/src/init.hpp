#pragma once
// The init runner of one replica: runs the service's init steps, in order,
// after the replica's container is created and before it is started. Each
// step runs under its time limit and its `on_failure` policy; by the service's
// `on_init_failure` action the whole list runs once ("fail"), or is repeated
// after a fixed pause ("restart") or an exponential back-off ("backoff").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/duration.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

struct BackoffConfig {
  double multiplier = 2.0;
  core::Duration initial_delay = core::Duration::from_secs(1);
  core::Duration max_delay = core::Duration::from_secs(60);

  // initial_delay × multiplier^n, capped at max_delay (a result that is not a
  // number gives max_delay).
  core::Duration delay(std::uint32_t n) const;
};

// Addresses of a name of the deployment (a service or replica), nothing for
// other names. See init_actions::HostLookup.
using HostLookup = std::function<core::Task<std::vector<IpAddr>>(std::string)>;

// The actions that init steps name in `uses` ("init.wait_tcp", ...).
class InitActions {
 public:
  virtual ~InitActions() = default;
  // Checks the step's action name and parameters. Its failure text is the
  // reason of the InitActionFailed error that ends the pass at once.
  virtual core::Status parse(const spec::InitStep& step) const = 0;
  // Runs the step's action to its end. Dropping the task (the step's time
  // limit) stops the action where it is.
  virtual core::Task<core::Status> execute(const spec::InitStep& step) const = 0;
  // The same, with the deployment's own names: a host the step waits for is
  // asked of `lookup` before the host's resolver.
  virtual core::Task<core::Status> execute_resolving(const spec::InitStep& step, HostLookup lookup) const {
    (void)lookup;
    return execute(step);
  }
};

using InitActionsSharedPtr = std::shared_ptr<const InitActions>;

// The built-in actions: "init.wait_tcp", "init.wait_http", "init.run",
// "init.s3_push" and "init.s3_pull".
InitActionsSharedPtr builtin_init_actions();

struct InitRunner {
  static constexpr std::uint32_t kMaxRetries = 3;
  static constexpr auto kDefaultStepTimeout = core::Duration::from_secs(300);
  static constexpr auto kRestartPause = std::chrono::milliseconds(100);

  ContainerId container_id;
  std::vector<spec::InitStep> steps;
  BackoffConfig backoff;
  std::uint32_t max_retries = kMaxRetries;
  spec::ErrorsSpec error_policy;
  InitActionsSharedPtr actions = builtin_init_actions();
  // Sleeps the pause between passes; a real timer when empty. Tests record
  // the pauses instead of waiting them out.
  std::function<core::Task<void>(std::chrono::nanoseconds)> sleep;
  // The deployment's names, for steps that wait for its services; empty
  // when the replica has none (no service DNS).
  HostLookup lookup;
};

// By the `on_init_failure` action: "fail" runs the steps once, "restart"
// repeats failed runs 100 ms apart, "backoff" after the back-off delays.
core::Task<core::Status> init_runner_entry(const InitRunner& runner);
// One pass over every step.
core::Task<core::Status> run_init_steps(const InitRunner& runner);
// At most max_retries + 1 passes, stopping at the first success; the last
// pass's error otherwise.
core::Task<core::Status> run_init_steps_with_retry(const InitRunner& runner, bool use_backoff);

}  // namespace korvan::agent
