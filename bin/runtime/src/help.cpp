#include "bin/runtime/src/help.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvan::cli {

namespace {

constexpr std::string_view kHelpIndent = "          ";  // ten blanks: long-help bodies

struct Row {
  std::string left;
  std::string help;                     // one line
  std::vector<std::string> long_lines;  // long help body, already split
};

std::string placeholder(const ArgDef& a) { return "<" + a.value_name() + ">"; }

std::string positional_display(const ArgDef& a) {
  std::string name = a.value_name();
  if (a.kind == ArgKind::List) return "[" + name + "]...";
  return a.required ? "<" + name + ">" : "[" + name + "]";
}

// The option column: "-s, --service <SERVICE>", "    --dry-run", "-v, --verbose...".
std::string option_left(const ArgDef& a) {
  std::string out;
  if (a.short_name) {
    out += '-';
    out += a.short_name;
    if (!a.long_name.empty()) out += ", ";
  } else {
    out += "    ";
  }
  if (!a.long_name.empty()) out += "--" + a.long_name;
  if (a.takes_value()) out += " " + placeholder(a);
  if (a.kind == ArgKind::Count) out += "...";
  return out;
}

std::string possible_value_list(const ArgDef& a) {
  std::string out;
  for (const auto& pv : a.possible_values) {
    if (!out.empty()) out += ", ";
    out += pv.value;
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Row arg_row(const ArgDef& a, bool positional_form) {
  Row r;
  r.left = positional_form ? positional_display(a) : option_left(a);
  // Short form: everything on one line.
  r.help = a.help;
  if (a.default_value) r.help += fmt::format(" [default: {}]", *a.default_value);
  if (!a.env.empty()) r.help += fmt::format(" [env: {}]", a.env);
  if (!a.possible_values.empty()) r.help += fmt::format(" [possible values: {}]", possible_value_list(a));
  // Long form: help, long help, possible values, then env and default.
  r.long_lines.push_back(a.help);
  if (!a.long_help.empty()) {
    r.long_lines.emplace_back();
    for (auto& l : split_lines(a.long_help)) r.long_lines.push_back(std::move(l));
  }
  if (!a.possible_values.empty()) {
    r.long_lines.emplace_back();
    r.long_lines.push_back("Possible values:");
    size_t w = 0;
    for (const auto& pv : a.possible_values) w = std::max(w, pv.value.size() + 1);
    for (const auto& pv : a.possible_values)
      r.long_lines.push_back(fmt::format("- {:<{}} {}", pv.value + ":", w, pv.help));
  }
  std::string tail;
  if (!a.env.empty()) tail += fmt::format("[env: {}]", a.env);
  if (a.default_value) tail += fmt::format("{}[default: {}]", tail.empty() ? "" : " ", *a.default_value);
  if (!tail.empty()) {
    r.long_lines.emplace_back();
    r.long_lines.push_back(tail);
  }
  return r;
}

Row simple_row(std::string left, std::string help) {
  Row r;
  r.left = std::move(left);
  r.help = help;
  r.long_lines.push_back(std::move(help));
  return r;
}

void render_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    HelpKind kind) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (kind == HelpKind::Short) {
    size_t w = 0;
    for (const auto& r : rows) w = std::max(w, r.left.size());
    for (const auto& r : rows) {
      std::string line = fmt::format("  {:<{}}  {}", r.left, w, r.help);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
    return;
  }
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out += "\n";
    first = false;
    out += "  " + r.left + "\n";
    for (const auto& l : r.long_lines) {
      if (l.empty()) {
        out += "\n";
      } else {
        out += std::string(kHelpIndent) + l + "\n";
      }
    }
  }
}

std::string command_names(const CommandPath& path) {
  std::string out(kProgramName);
  for (size_t i = 1; i < path.size(); ++i) out += " " + path[i]->name;
  return out;
}

}  // namespace

std::string arg_display(const ArgDef& a) {
  if (a.positional) return positional_display(a);
  std::string out = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
  if (a.takes_value()) out += " " + placeholder(a);
  return out;
}

std::string render_usage(const CommandPath& path) {
  const CommandDef& c = *path.back();
  std::string out = command_names(path) + " [OPTIONS]";
  for (const auto& a : c.args)
    if (!a.positional && a.required) out += " " + arg_display(a);
  for (const auto& a : c.args)
    if (a.positional) out += " " + positional_display(a);
  if (c.is_group()) out += " <COMMAND>";
  return out;
}

std::string render_help(const CommandPath& path, HelpKind kind) {
  const CommandDef& c = *path.back();
  std::string out;
  out += (kind == HelpKind::Long && !c.long_about.empty()) ? c.long_about : c.about;
  out += "\n\nUsage: " + render_usage(path) + "\n";

  std::vector<Row> commands;
  for (const auto& s : c.subcommands) commands.push_back(simple_row(s.name, s.about));
  render_section(out, "Commands", commands, kind == HelpKind::Long ? HelpKind::Short : kind);

  std::vector<Row> positionals, options;
  for (const auto& a : c.args) {
    if (a.positional) {
      positionals.push_back(arg_row(a, true));
    } else {
      options.push_back(arg_row(a, false));
    }
  }
  options.push_back(simple_row("-h, --help", kind == HelpKind::Short
                                                 ? "Print help (see more with '--help')"
                                                 : "Print help (see a summary with '-h')"));
  options.push_back(simple_row(c.long_version_flag ? "-V, --version" : "-V", "Print version"));
  render_section(out, "Arguments", positionals, kind);
  render_section(out, "Options", options, kind);
  return out;
}

std::string render_usage_error(std::string_view message, const CommandPath& path) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     render_usage(path));
}

std::string render_version() { return fmt::format("{} {}\n", kProgramName, kProgramVersion); }

}  // namespace korvan::cli
