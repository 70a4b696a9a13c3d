#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Task<core::Status> run_runtimes(const RuntimesArgs& args, const Cli& cli) {
  co_return not_available("runtimes");
}

}  // namespace korvan::cli
