#pragma once
// The command arms run by the dispatcher (dispatch.cpp), one per top-level
// command, each defined in its own file in this folder:
//
//   deploy.cpp  join.cpp    serve.cpp  status.cpp  validate.cpp  logs.cpp
//   stop.cpp    up.cpp      down.cpp   build.cpp   runtimes.cpp  token.cpp
//   spec.cpp    node.cpp    export.cpp import.cpp  wasm.cpp      tunnel.cpp
//   manager.cpp pull.cpp
//
// Every arm gets its command's record and the whole `Cli` (for the global
// options). Both are owned by the dispatcher's coroutine frame, which awaits the
// arm to completion, so an arm may keep the references for its whole run; a task
// it spawns to outlive the arm must copy what it needs.
//
// An arm returns success or one error whose chain of causes the entry point
// prints. An arm whose subsystem is not part of the program yet returns
// not_available() (errors.hpp).

#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

core::Task<core::Status> run_deploy(const DeployArgs& args, const Cli& cli);
core::Task<core::Status> run_join(const JoinArgs& args, const Cli& cli);
core::Task<core::Status> run_serve(const ServeArgs& args, const Cli& cli);
core::Task<core::Status> run_status(const StatusArgs& args, const Cli& cli);
core::Task<core::Status> run_validate(const ValidateArgs& args, const Cli& cli);
core::Task<core::Status> run_logs(const LogsArgs& args, const Cli& cli);
core::Task<core::Status> run_stop(const StopArgs& args, const Cli& cli);
core::Task<core::Status> run_up(const UpArgs& args, const Cli& cli);
core::Task<core::Status> run_down(const DownArgs& args, const Cli& cli);
core::Task<core::Status> run_build(const BuildArgs& args, const Cli& cli);
core::Task<core::Status> run_runtimes(const RuntimesArgs& args, const Cli& cli);
// The token tools are synchronous: the arm returns their result at once.
core::Status run_token(const TokenCommands& command, const Cli& cli);
core::Task<core::Status> run_spec(const SpecCommands& command, const Cli& cli);
core::Task<core::Status> run_node(const NodeCommands& command, const Cli& cli);
core::Task<core::Status> run_export(const ExportArgs& args, const Cli& cli);
core::Task<core::Status> run_import(const ImportArgs& args, const Cli& cli);
core::Task<core::Status> run_wasm(const WasmCommands& command, const Cli& cli);
core::Task<core::Status> run_tunnel(const TunnelCommands& command, const Cli& cli);
core::Task<core::Status> run_manager(const ManagerCommands& command, const Cli& cli);
core::Task<core::Status> run_pull(const PullArgs& args, const Cli& cli);

}  // namespace korvan::cli
