#include "bin/runtime/src/dispatch.hpp"

#include <unistd.h>

#include <optional>
#include <variant>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "core/src/state_dir.hpp"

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

// How each command uses the state directory: not at all, or it reads or
// writes there. One overload per alternative and no catch-all, so a new
// command cannot be added without saying which. Commands that write make
// the directory themselves, through core::open_state_dir, once their own
// checks (spec, privileges) have passed; here every one of them has what
// exists checked before its first access.
struct StateDirUse {
  const Cli& cli;
  using Use = std::optional<core::StateDirAccess>;
  static constexpr Use kNone = std::nullopt;
  static constexpr Use kExisting = core::StateDirAccess::Existing;
  // The container back-ends of the in-process runtimes keep their state
  // there; Docker keeps its own.
  Use runtime() const { return cli.runtime == RuntimeKind::Docker ? kNone : kExisting; }
  Use operator()(const DeployArgs& a) const { return a.dry_run ? kNone : kExisting; }
  Use operator()(const JoinArgs&) const { return kExisting; }
  Use operator()(const ServeArgs&) const { return kNone; }
  Use operator()(const StatusArgs&) const { return runtime(); }
  Use operator()(const ValidateArgs&) const { return kNone; }
  Use operator()(const LogsArgs&) const { return kExisting; }
  Use operator()(const StopArgs&) const { return kExisting; }
  Use operator()(const UpArgs&) const { return kExisting; }
  Use operator()(const DownArgs&) const { return kExisting; }
  // A build works in buildah's storage and its context; it keeps nothing in
  // the state directory.
  Use operator()(const BuildArgs&) const { return kNone; }
  Use operator()(const RuntimesArgs&) const { return kNone; }
  Use operator()(const TokenCommands&) const { return kNone; }
  Use operator()(const SpecCommands&) const { return kNone; }
  // Nodes keep their identity in their own data directory.
  Use operator()(const NodeCommands&) const { return kNone; }
  Use operator()(const ExportArgs&) const { return kExisting; }
  Use operator()(const ImportArgs&) const { return kExisting; }
  Use operator()(const WasmCommands& c) const {
    // Only a push keeps anything there (its cache directory).
    return std::holds_alternative<WasmPushArgs>(c) ? kExisting : kNone;
  }
  Use operator()(const TunnelCommands&) const { return kNone; }
  Use operator()(const ManagerCommands&) const { return runtime(); }
  Use operator()(const PullArgs&) const { return kExisting; }
};

}  // namespace

std::optional<core::StateDirAccess> state_dir_access(const Cli& cli) {
  return std::visit(StateDirUse{cli}, cli.command);
}

core::Task<core::Status> run(Cli cli) {
  // Before the command touches anything there: a state directory another
  // user could have steered is refused, naming what is wrong.
  if (auto access = state_dir_access(cli)) {
    // The commands that need root say so first, as they would themselves.
    if (std::holds_alternative<DeployArgs>(cli.command) || std::holds_alternative<UpArgs>(cli.command) ||
        std::holds_alternative<DownArgs>(cli.command) || std::holds_alternative<StopArgs>(cli.command))
      if (auto allowed = co_await check_privileges(cli, command_path(cli.command), ::geteuid()); !allowed)
        co_return allowed;
    if (std::holds_alternative<DeployArgs>(cli.command) || std::holds_alternative<UpArgs>(cli.command) ||
        std::holds_alternative<DownArgs>(cli.command))
      if (auto mounted = check_cgroup_hierarchy(cli, command_path(cli.command)); !mounted) co_return mounted;
    if (auto opened = co_await core::run_blocking([&cli, &access] { return core::open_state_dir(cli.state_dir, *access); });
        !opened)
      co_return std::move(opened).error().with_context("Failed to open the state directory " + cli.state_dir.string());
  }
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
