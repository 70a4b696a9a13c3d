#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Task<core::Status> run_spec(const SpecCommands& args, const Cli& cli) {
  co_return not_available(command_path(Commands(args)));
}

}  // namespace korvan::cli
