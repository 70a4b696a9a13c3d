// CLI11 does the tokenising (long and short options, clusters, "=" values,
// positionals, nested subcommands and leftovers); this layer adds what the
// program needs on top: typed and range-checked values with defaults, required
// arguments, the global switches after command names, separate short and long
// help, the `help` command, the version switch, and exit status 2 for every
// usage error. CLI11's header is expensive, so it is included here only.
#include "bin/runtime/src/parser.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "bin/runtime/src/command_defs.hpp"
#include "bin/runtime/src/convert.hpp"
#include "bin/runtime/src/help.hpp"
#include "core/src/utf8.hpp"

namespace korvan::cli {

namespace {

// Thrown from flag callbacks, which CLI11 runs before it checks leftovers, so
// that help and version win over those errors.
struct EarlyExit {
  CommandPath path;
  enum Kind { ShortHelp, LongHelp, Version } kind;
};

// A usage error found by this layer; `path` picks the usage line.
struct UsageError {
  std::string message;
  CommandPath path;
};

// CLI11 names of an argument: "-s,--service" for options, the identifier for
// positionals. Flags get a default value of their own ("--force{...}") so that
// together with disable_flag_override() any "--force=<value>" is refused:
// flags take no value.
std::string cli11_names(const ArgDef& a) {
  if (a.positional) return a.id;
  const std::string sentinel = a.takes_value() ? "" : "{korvan-flag}";
  std::string names;
  if (a.short_name) names += std::string("-") + a.short_name + sentinel;
  if (!a.long_name.empty()) names += (names.empty() ? "--" : ",--") + a.long_name + sentinel;
  return names;
}

// One CLI11 app per command definition, mirroring the tree.
struct Node {
  CommandPath path;
  CLI::App* app = nullptr;
  std::vector<std::pair<const ArgDef*, CLI::Option*>> options;
  std::vector<std::unique_ptr<Node>> subs;
};

// `words`, when given, limits the subcommands built to those it names: see
// parse_command_line().
void build(Node& node, const std::vector<std::string>* words = nullptr) {
  const CommandDef& def = *node.path.back();
  CLI::App& app = *node.app;
  app.set_help_flag();
  app.allow_extras(false);
  // At most one subcommand: a later word that names a sibling command is then
  // a leftover, not a second command.
  app.require_subcommand(0, 1);

  // Help and version first: their callbacks then run before any other.
  // They refuse values ("--help=x") like every flag.
  CommandPath path = node.path;
  app.add_flag_function("-h", [path](std::int64_t) { throw EarlyExit{path, EarlyExit::ShortHelp}; })
      ->disable_flag_override();
  app.add_flag_function("--help",
                        [path](std::int64_t) { throw EarlyExit{path, EarlyExit::LongHelp}; })
      ->disable_flag_override();
  app.add_flag_function(def.long_version_flag ? "-V,--version" : "-V",
                        [path](std::int64_t) { throw EarlyExit{path, EarlyExit::Version}; })
      ->disable_flag_override();

  for (const auto& a : def.args) {
    CLI::Option* opt;
    if (a.takes_value()) {
      opt = app.add_option(cli11_names(a));
      if (a.kind == ArgKind::List && a.positional) {
        // The help command's words: all that remain.
        opt->expected(-1);
      } else {
        // One value per occurrence; repeats are kept and judged below.
        opt->expected(1);
      }
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      opt = app.add_flag(cli11_names(a));
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      opt->disable_flag_override();
    }
    node.options.emplace_back(&a, opt);
  }

  for (const auto& sub : def.subcommands) {
    if (words != nullptr && std::find(words->begin(), words->end(), sub.name) == words->end()) continue;
    auto child = std::make_unique<Node>();
    child->path = node.path;
    child->path.push_back(&sub);
    child->app = app.add_subcommand(sub.name);
    build(*child);
    node.subs.push_back(std::move(child));
  }
}

// The chain of commands CLI11 has matched, from the top.
std::vector<Node*> parsed_chain(Node& top) {
  std::vector<Node*> chain{&top};
  while (true) {
    Node* cur = chain.back();
    auto parsed = cur->app->get_subcommands();
    if (parsed.empty()) break;
    Node* next = nullptr;
    for (auto& s : cur->subs)
      if (s->app == parsed.front()) next = s.get();
    if (!next) break;
    chain.push_back(next);
  }
  return chain;
}

UsageError invalid_value(const ArgDef& a, std::string_view value, std::string_view reason,
                         const CommandPath& path) {
  std::string msg = "invalid value '" + std::string(value) + "' for '" + arg_display(a) + "'";
  if (!reason.empty()) msg += ": " + std::string(reason);
  return {std::move(msg), path};
}

std::uint64_t max_of(ArgKind kind) {
  switch (kind) {
    case ArgKind::U16: return std::numeric_limits<std::uint16_t>::max();
    case ArgKind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

ArgValue typed_value(const ArgDef& a, const std::string& raw, const CommandPath& path) {
  switch (a.kind) {
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64: {
      const std::uint64_t max = max_of(a.kind);
      if (raw.empty()) throw invalid_value(a, raw, "cannot parse integer from empty string", path);
      std::uint64_t n = 0;
      bool too_large = false;
      for (char ch : raw) {
        if (ch < '0' || ch > '9') throw invalid_value(a, raw, "invalid digit found in string", path);
        auto d = static_cast<std::uint64_t>(ch - '0');
        if (n > (max - d) / 10) too_large = true;
        if (!too_large) n = n * 10 + d;
      }
      if (too_large)
        throw invalid_value(a, raw, raw + " is not in 0.." + std::to_string(max) + "", path);
      return n;
    }
    case ArgKind::Enum: {
      for (const auto& pv : a.possible_values)
        if (pv.value == raw) return raw;
      std::string list;
      for (const auto& pv : a.possible_values) list += (list.empty() ? "" : ", ") + pv.value;
      auto err = invalid_value(a, raw, "", path);
      err.message += "\n  [possible values: " + list + "]";
      throw err;
    }
    default:
      return raw;
  }
}

// The parse result of one matched command, values typed and checked, defaults
// and the environment fallback applied; then its subcommand's, recursively.
ArgMatches extract(const std::vector<Node*>& chain, size_t level) {
  const Node& node = *chain[level];
  ArgMatches m;
  std::vector<const ArgDef*> missing;
  for (const auto& [def, opt] : node.options) {
    const ArgDef& a = *def;
    const auto& results = opt->results();
    switch (a.kind) {
      case ArgKind::Flag:
        m.set(a.id, {ArgValue(opt->count() > 0)});
        continue;
      case ArgKind::Count:
        m.set(a.id, {ArgValue(static_cast<std::uint64_t>(opt->count()))});
        continue;
      case ArgKind::List: {
        if (results.empty()) continue;
        std::vector<ArgValue> values;
        for (const auto& r : results) {
          if (!core::is_valid_utf8(r))
            throw invalid_value(a, core::lossy_utf8(r), "invalid UTF-8", node.path);
          values.emplace_back(r);
        }
        m.set(a.id, std::move(values));
        continue;
      }
      default:
        break;
    }
    if (results.size() > 1)
      throw UsageError{"the argument '" + arg_display(a) + "' cannot be used multiple times",
                       node.path};
    std::optional<std::string> raw;
    if (!results.empty()) {
      raw = results.front();
    } else if (!a.env.empty()) {
      // A variable set to the empty text is set: the command decides what an
      // empty value means (an empty signing secret is refused, not ignored).
      if (const char* e = std::getenv(a.env.c_str())) raw = std::string(e);
    }
    if (!raw && a.default_value) raw = *a.default_value;
    if (!raw) {
      if (a.required) missing.push_back(&a);
      continue;
    }
    // Paths may hold any bytes; everything else must be text.
    if (a.kind != ArgKind::Path && !core::is_valid_utf8(*raw)) {
      if (a.kind == ArgKind::Enum) typed_value(a, core::lossy_utf8(*raw), node.path);  // lists the choices
      throw invalid_value(a, core::lossy_utf8(*raw), "invalid UTF-8", node.path);
    }
    m.set(a.id, {typed_value(a, *raw, node.path)});
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const ArgDef* a : missing) msg += "\n  " + arg_display(*a);
    throw UsageError{std::move(msg), node.path};
  }
  if (level + 1 < chain.size())
    m.set_subcommand(chain[level + 1]->path.back()->name, extract(chain, level + 1));
  return m;
}

// The global switches set anywhere along the chain are set at every level
// that has them: written before or after a command name, they mean the same.
void share_global_flags(const std::vector<Node*>& chain, ArgMatches& top) {
  std::set<std::string> global_ids;
  for (const auto& a : chain.front()->path.front()->args)
    if (a.global) global_ids.insert(a.id);
  std::set<std::string> set_ids;
  for (const Node* n : chain)
    for (const auto& [def, opt] : n->options)
      if (def->kind == ArgKind::Flag && global_ids.count(def->id) && opt->count() > 0)
        set_ids.insert(def->id);
  ArgMatches* m = &top;
  for (const Node* n : chain) {
    if (!m) break;
    for (const auto& [def, opt] : n->options)
      if (def->kind == ArgKind::Flag && set_ids.count(def->id)) m->set(def->id, {ArgValue(true)});
    m = m->subcommand();
  }
}

ParseExit usage_exit(const std::string& message, const CommandPath& path) {
  return ParseExit{2, "", render_usage_error(message, path)};
}

// `help [COMMAND]...` inside `group`: the long help of the named command.
ParseExit help_command(const CommandPath& group, const std::vector<std::string>& words) {
  CommandPath path = group;
  for (const auto& w : words) {
    const CommandDef* sub = path.back()->find_subcommand(w);
    if (!sub) return usage_exit("unrecognized subcommand '" + w + "'", path);
    path.push_back(sub);
  }
  return ParseExit{0, render_help(path, HelpKind::Long), ""};
}

// The argument of the matched commands that CLI11 calls `name` ("--tag",
// "-t"), innermost command first.
const ArgDef* find_by_cli11_name(const std::vector<Node*>& chain, std::string_view name) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    for (const auto& [def, opt] : (*it)->options) {
      // Some CLI11 messages name an option without its dashes.
      if (!def->long_name.empty() && (name == "--" + def->long_name || name == def->long_name))
        return def;
      if (def->short_name && name == std::string("-") + def->short_name) return def;
    }
  return nullptr;
}

// CLI11's message, reworded where it names an option by its bare name.
std::string parser_message(const CLI::ParseError& e, const std::vector<Node*>& chain) {
  std::string msg = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    size_t end = msg.find_first_of(": ");
    const ArgDef* a = find_by_cli11_name(chain, msg.substr(0, end));
    if (msg.find("flag override") != std::string::npos) {
      // Not one of ours: the help and version switches.
      std::string bare = msg.substr(0, end);
      std::string shown = a ? arg_display(*a) : (bare.size() == 1 ? "-" : "--") + bare;
      return "unexpected value for '" + shown + "': it takes no value";
    }
    if (a && msg.find("missing") != std::string::npos)
      return "a value is required for '" + arg_display(*a) + "' but none was supplied";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    // A word where a group expects its subcommand names no subcommand.
    const Node& last = *chain.back();
    auto left = last.app->remaining();
    if (last.path.back()->is_group() && !left.empty() &&
        (left.front().empty() || left.front()[0] != '-'))
      return "unrecognized subcommand '" + core::lossy_utf8(left.front()) + "'";
    // CLI11 lists the leftovers last first; name them in the order given.
    if (!left.empty()) {
      std::string words;
      for (const auto& w : left) words += (words.empty() ? "" : " ") + core::lossy_utf8(w);
      return (left.size() > 1 ? "the following arguments were not expected: "
                               : "the following argument was not expected: ") +
             words;
    }
  }
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  // Words that are not UTF-8 may reach CLI11's texts; show them readably.
  return core::lossy_utf8(msg);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  const CommandDef& program = program_definition();
  const CommandPath top_path{&program};
  if (args.empty()) return ParseExit{2, "", render_help(top_path, HelpKind::Short)};

  CLI::App app{program.about, program.name};
  Node top;
  top.path = top_path;
  top.app = &app;
  // Building the whole command tree costs more than all else a short command
  // does at start-up, so only the commands some word names are built. The
  // parse cannot tell: a command is selected only by a word equal to its
  // name, and every command so named is there with its whole subtree. Texts
  // that list the commands come from the definitions, not from the parser.
  build(top, &args);

  // CLI11 consumes its argument vector from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const EarlyExit& e) {
    if (e.kind == EarlyExit::Version) return ParseExit{0, render_version(), ""};
    return ParseExit{0,
                     render_help(e.path, e.kind == EarlyExit::LongHelp ? HelpKind::Long
                                                                       : HelpKind::Short),
                     ""};
  } catch (const CLI::ParseError& e) {
    auto chain = parsed_chain(top);
    return usage_exit(parser_message(e, chain), chain.back()->path);
  } catch (const std::exception& e) {
    // CLI11 lets a few conversion failures escape as standard exceptions; on
    // the command line they are usage errors like any other.
    return usage_exit(std::string("invalid argument: ") + e.what(),
                      parsed_chain(top).back()->path);
  }

  try {
    auto chain = parsed_chain(top);
    ArgMatches matches = extract(chain, 0);
    share_global_flags(chain, matches);

    const Node& last = *chain.back();
    if (last.path.back()->is_help_command) {
      CommandPath group(last.path.begin(), last.path.end() - 1);
      std::vector<std::string> words;
      for (const auto& [def, opt] : last.options)
        if (def->id == "command") words = opt->results();
      return help_command(group, words);
    }
    if (chain.size() == 1) {
      std::string names;
      for (const auto& s : program.subcommands) names += (names.empty() ? "" : ", ") + s.name;
      return usage_exit("a command is required but one was not provided\n  [commands: " + names +
                            "]",
                        top_path);
    }
    // A group without its subcommand shows what it offers.
    if (last.path.back()->is_group())
      return ParseExit{2, "", render_help(last.path, HelpKind::Short)};

    auto cli = cli_from_matches(matches);
    if (!cli) return usage_exit(cli.error().message(), last.path);
    return std::move(*cli);
  } catch (const UsageError& e) {
    return usage_exit(e.message, e.path);
  }
}

}  // namespace korvan::cli
