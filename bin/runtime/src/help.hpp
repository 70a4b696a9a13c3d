#pragma once
// Help, usage and usage-error texts rendered from the command definitions.
//
// A command path runs from the program's own definition down to the command
// whose help is shown: {program}, {program, wasm}, {program, wasm, push}.

#include <string>
#include <string_view>
#include <vector>

#include "bin/runtime/src/command_defs.hpp"

namespace korvan::cli {

using CommandPath = std::vector<const CommandDef*>;

// Short help (-h): about, usage, one line per command and argument.
// Long help (--help): long about, usage, each argument with its long help,
// possible values with their help texts, and its default on lines of its own.
enum class HelpKind { Short, Long };
std::string render_help(const CommandPath& path, HelpKind kind);

// "korvan-runtime logs [OPTIONS] --deployment <DEPLOYMENT> <SERVICE>"
std::string render_usage(const CommandPath& path);

// "error: <message>\n\nUsage: <usage>\n\nFor more information, try '--help'.\n"
std::string render_usage_error(std::string_view message, const CommandPath& path);

// "korvan-runtime 0.1.0\n"
std::string render_version();

// How an argument is named in messages and help: "--deployment <DEPLOYMENT>",
// "<SERVICE>", "[SPEC_PATH]".
std::string arg_display(const ArgDef& arg);

}  // namespace korvan::cli
