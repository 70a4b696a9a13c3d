#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Task<core::Status> run_stop(const StopArgs& args, const Cli& cli) {
  co_return not_available("stop");
}

}  // namespace korvan::cli
