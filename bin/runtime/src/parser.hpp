#pragma once
// The command-line parse: process arguments in, either the `Cli` record or the
// way the process has to end right away (help, version, usage error).
//
// Exit statuses: 0 for -h/--help/-V/--version and the `help` command (text on
// standard output); 2 for every usage error and for a missing command or
// subcommand (text on standard error).

#include <string>
#include <variant>
#include <vector>

#include "bin/runtime/src/cli.hpp"

namespace korvan::cli {

struct ParseExit {
  int code = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// `args` are the process arguments without the program name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace korvan::cli
