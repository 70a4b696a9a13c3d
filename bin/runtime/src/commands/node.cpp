// `korvan node ...`: the bodies live in commands/node/.

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"

namespace korvan::cli {

core::Task<core::Status> run_node(const NodeCommands& args, const Cli&) {
  const node::NodeEnv env = node::default_node_env();
  co_return co_await node::run_node_command(args, env);
}

}  // namespace korvan::cli
