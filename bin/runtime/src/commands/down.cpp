#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

core::Task<core::Status> run_down(const DownArgs& args, const Cli& cli) {
  co_return not_available("down");
}

}  // namespace korvan::cli
