#pragma once
// The command action ("init.run"): `sh -c {command}` on the host, in the
// program's working directory and with its whole environment (as any child
// of korvan gets it). Standard input is /dev/null: the command runs in a
// process group of its own, where reading the terminal would only stop it.
//
// Exit 0 is success; any other exit gives CommandFailed with the code and
// both outputs (lossy UTF-8, at most 16 MiB each kept); an end by a signal or
// a child that cannot be started gives code -1. At the limit the child's whole
// process group is killed and reaped before Timeout is returned, so a retried
// step never runs beside a leftover of the previous try. A limit of zero
// starts the command and gives Timeout at once, its group killed the same
// way. Dropping the task kills the group the same way.

#include "core/src/async.hpp"
#include "init-actions/src/action.hpp"

namespace korvan::init_actions {

core::Task<ActionStatus> run_command_action(Run action);

}  // namespace korvan::init_actions
