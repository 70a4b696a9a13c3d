#pragma once
// The command tree of the program as data: every command, subcommand and
// argument with its help texts, value names, defaults and types. The parser
// (parser.cpp) drives CLI11 from it, the help printer (help.cpp) renders it, and
// the conversion (convert.cpp) fills the records of cli.hpp from what was
// parsed against it. No parser types here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::cli {

enum class ArgKind {
  Text,   // any UTF-8 text
  Path,   // a file-system path, kept exactly as typed
  Flag,   // no value: absent false, present true
  Count,  // no value: each occurrence adds one, saturating at 255
  List,   // one text per occurrence, kept in order, never split at commas
  U16,    // unsigned decimal within the width
  U32,
  U64,
  Enum,   // one of `possible_values`, compared exactly
};

struct PossibleValue {
  std::string value;
  std::string help;
};

struct ArgDef {
  std::string id;           // identifier; also the record field's name
  char short_name = 0;      // 0: none
  std::string long_name;    // empty: none
  bool positional = false;  // positionals take values in declaration order
  ArgKind kind = ArgKind::Text;
  std::optional<std::string> default_value;
  bool required = false;
  std::string help;
  std::string long_help;  // further paragraphs shown by --help only
  std::string env;        // environment fallback; its value is never shown
  std::vector<PossibleValue> possible_values;
  // Accepted after command names too and shared across levels.
  bool global = false;

  bool takes_value() const { return kind != ArgKind::Flag && kind != ArgKind::Count; }
  // The placeholder of usage and help: the identifier in upper case.
  std::string value_name() const;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // empty: --help shows `about`
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  // The parser's own `help` subcommand of a group.
  bool is_help_command = false;
  // False where a command's own option owns the long name --version; the
  // program version is then printed only through -V.
  bool long_version_flag = true;

  bool is_group() const { return !subcommands.empty(); }
  const CommandDef* find_subcommand(std::string_view sub_name) const;
  const ArgDef* find_arg(std::string_view arg_id) const;
};

inline constexpr std::string_view kProgramName = "korvan-runtime";
inline constexpr std::string_view kProgramVersion = "0.1.0";

// The whole tree, built once; global switches already copied into every
// command below the top level, and every group ending in its `help` command.
const CommandDef& program_definition();

}  // namespace korvan::cli
