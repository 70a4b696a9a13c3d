#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Task<core::Status> run_join(const JoinArgs& args, const Cli& cli) {
  co_return not_available("join");
}

}  // namespace korvan::cli
