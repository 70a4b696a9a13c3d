#include "bin/runtime/src/dispatch.hpp"

#include <unistd.h>

#include <variant>

#include "bin/runtime/src/commands/commands.hpp"

namespace korvan::cli {

namespace {

core::Task<core::Status> ready(core::Status status) { co_return status; }

// One overload per alternative of `Commands`; each returns the arm's task
// without awaiting it, so the visitor itself is not a coroutine.
struct Arms {
  const Cli& cli;
  core::Task<core::Status> operator()(const DeployArgs& a) { return run_deploy(a, cli); }
  core::Task<core::Status> operator()(const JoinArgs& a) { return run_join(a, cli); }
  core::Task<core::Status> operator()(const ServeArgs& a) { return run_serve(a, cli); }
  core::Task<core::Status> operator()(const StatusArgs& a) { return run_status(a, cli); }
  core::Task<core::Status> operator()(const ValidateArgs& a) { return run_validate(a, cli); }
  core::Task<core::Status> operator()(const LogsArgs& a) { return run_logs(a, cli); }
  core::Task<core::Status> operator()(const StopArgs& a) { return run_stop(a, cli); }
  core::Task<core::Status> operator()(const UpArgs& a) { return run_up(a, cli); }
  core::Task<core::Status> operator()(const DownArgs& a) { return run_down(a, cli); }
  core::Task<core::Status> operator()(const BuildArgs& a) { return run_build(a, cli); }
  core::Task<core::Status> operator()(const RuntimesArgs& a) { return run_runtimes(a, cli); }
  core::Task<core::Status> operator()(const TokenCommands& c) { return ready(run_token(c, cli)); }
  core::Task<core::Status> operator()(const SpecCommands& c) { return run_spec(c, cli); }
  core::Task<core::Status> operator()(const NodeCommands& c) { return run_node(c, cli); }
  core::Task<core::Status> operator()(const ExportArgs& a) { return run_export(a, cli); }
  core::Task<core::Status> operator()(const ImportArgs& a) { return run_import(a, cli); }
  core::Task<core::Status> operator()(const WasmCommands& c) { return run_wasm(c, cli); }
  core::Task<core::Status> operator()(const TunnelCommands& c) { return run_tunnel(c, cli); }
  core::Task<core::Status> operator()(const ManagerCommands& c) { return run_manager(c, cli); }
  core::Task<core::Status> operator()(const PullArgs& a) { return run_pull(a, cli); }
};

}  // namespace

core::Task<core::Status> run(Cli cli) {
  co_return co_await std::visit(Arms{cli}, cli.command);
}

DeployMode deploy_mode_for_deploy(const Cli& cli) {
  return cli.detach ? DeployMode::Detach : DeployMode::Foreground;
}

DeployMode deploy_mode_for_up(const Cli& cli) {
  if (cli.background) return DeployMode::Background;
  if (cli.detach) return DeployMode::Detach;
  return DeployMode::Foreground;
}

bool use_terminal_view(const Cli& cli, bool stdout_is_terminal) {
  return !cli.no_tui && stdout_is_terminal;
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace korvan::cli
