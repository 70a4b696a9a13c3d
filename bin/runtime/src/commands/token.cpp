#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Status run_token(const TokenCommands& command, const Cli& cli) {
  return not_available(command_path(Commands(command)));
}

}  // namespace korvan::cli
