#pragma once
// The dispatcher: runs the one command of a parsed command line and returns its
// result unchanged. It prints no error and sets no exit status; the entry point
// (program.cpp) does both.

#include <optional>

#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/state_dir.hpp"

namespace korvan::cli {

// Takes ownership of the command line and awaits exactly one command arm
// (commands/commands.hpp). The record lives in this coroutine's frame until the
// arm has finished.
// Before the arm runs, the state directory is checked (core/src/state_dir.hpp)
// for every command that uses it.
core::Task<core::Status> run(Cli cli);

// Whether and how the command uses the state directory: nothing for those
// that never look there (validate, token, build, ...).
std::optional<core::StateDirAccess> state_dir_access(const Cli& cli);

// `deploy` honours only --detach; --background is for `up`.
DeployMode deploy_mode_for_deploy(const Cli& cli);
// `up`: --background wins over --detach when both are given.
DeployMode deploy_mode_for_up(const Cli& cli);
// The interactive deploy view is used only without --no-tui and when standard
// output is a terminal at the moment of the choice.
bool use_terminal_view(const Cli& cli, bool stdout_is_terminal);
// The operating system's is-a-terminal test on standard output.
bool stdout_is_terminal();

}  // namespace korvan::cli
