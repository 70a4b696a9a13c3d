#pragma once
// Conversion of a parse result (matches.hpp) into the command records of
// cli.hpp. It applies no defaults and interprets no value: the parser has
// already supplied the defaults and typed every value. Its three errors guard
// against definitions and records that disagree; on real input they cannot
// happen:
//   "a subcommand is required but one was not provided"
//   "the subcommand '{name}' wasn't recognized"
//   "the following required argument was not provided: {id}"
// Each conversion moves the values it uses out of the parse result.

#include "bin/runtime/src/cli.hpp"
#include "bin/runtime/src/matches.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// The whole command line: the global options, then the chosen command.
core::Result<Cli> cli_from_matches(ArgMatches& matches);

core::Result<WasmCommands> wasm_command_from_matches(ArgMatches& matches);
core::Result<SpecCommands> spec_command_from_matches(ArgMatches& matches);
core::Result<NodeCommands> node_command_from_matches(ArgMatches& matches);
core::Result<TunnelCommands> tunnel_command_from_matches(ArgMatches& matches);
core::Result<TokenCommands> token_command_from_matches(ArgMatches& matches);
core::Result<ManagerCommands> manager_command_from_matches(ArgMatches& matches);

}  // namespace korvan::cli
