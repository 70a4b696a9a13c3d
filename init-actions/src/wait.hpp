#pragma once
// The wait actions: poll until a TCP connection opens ("init.wait_tcp") or an
// HTTP GET is answered with the expected status ("init.wait_http").
//
// One attempt, then a pause of `interval`, then the next, until an attempt
// succeeds or `timeout` has passed since the start. The first attempt always
// runs; the limit is checked after a failed attempt, before the pause. Each
// attempt is bounded by the time left before the limit (a first attempt with
// no time left gets one second), so a connect to an address that never
// answers cannot outlive the action's limit. Errors of single attempts are
// dropped; only the final time-out is reported, naming the configured limit.
// Neither action logs.

#include <functional>

#include "core/src/async.hpp"
#include "init-actions/src/action.hpp"

namespace korvan::init_actions {

struct WaitHooks {
  // Called after every failed attempt, before the limit check and the pause.
  std::function<void()> after_failed_attempt;
  // Asked first, on every attempt, for the host waited for.
  HostLookup lookup;
};

// Host names are looked up anew on every attempt (through `lookup`, then the
// host's resolver); every address the lookup gives is tried in turn.
// TcpFailed, reason "timeout after {timeout}".
core::Task<ActionStatus> wait_tcp_action(WaitTcp action, WaitHooks hooks = {});

// Each GET has 5 seconds for connecting, sending and the answer; redirects
// are followed; the body is not looked at. A URL host that `lookup` knows is
// replaced by its first address. HttpFailed, reason
// "timeout after {timeout}".
core::Task<ActionStatus> wait_http_action(WaitHttp action, WaitHooks hooks = {});

}  // namespace korvan::init_actions
