#include "builder/src/buildah/command.hpp"

#include <utility>

#include "core/src/yaml_reader.hpp"

namespace korvan::builder {

namespace {

// The arguments as texts may show them: the value after "--creds" keeps its
// user name and loses its password.
std::vector<std::string> masked_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != "--creds") continue;
    auto& v = out[i + 1];
    auto colon = v.find(':');
    v = colon == std::string::npos ? std::string(kPasswordMask)
                                   : v.substr(0, colon + 1) + std::string(kPasswordMask);
  }
  // "--creds=user:password" is the other way to spell it.
  for (auto& a : out) {
    if (a.rfind("--creds=", 0) != 0) continue;
    auto colon = a.find(':');
    a = colon == std::string::npos ? "--creds=" + std::string(kPasswordMask)
                                   : a.substr(0, colon + 1) + std::string(kPasswordMask);
  }
  return out;
}

}  // namespace

BuildahCommand BuildahCommand::make(std::string subcommand) {
  BuildahCommand c;
  c.args.push_back(std::move(subcommand));
  return c;
}

BuildahCommand BuildahCommand::rm(std::string container) {
  BuildahCommand c = make("rm");
  c.args.push_back(std::move(container));
  return c;
}

BuildahCommand BuildahCommand::tag(std::string image, std::string tag) {
  BuildahCommand c = make("tag");
  c.args.push_back(std::move(image));
  c.args.push_back(std::move(tag));
  return c;
}

BuildahCommand BuildahCommand::commit(std::string container, std::string image,
                                      const std::optional<std::string>& format, bool squash) {
  BuildahCommand c = make("commit");
  if (format) {
    c.args.push_back("--format");
    c.args.push_back(*format);
  }
  if (squash) c.args.push_back("--squash");
  c.args.push_back(std::move(container));
  c.args.push_back(std::move(image));
  return c;
}

std::string BuildahCommand::to_command_string() const {
  std::string out = program;
  for (const auto& a : masked_args(args)) {
    out += ' ';
    if (a.find_first_of(" \"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string BuildahCommand::debug_text() const {
  namespace y = core::yaml;
  std::string out = "BuildahCommand { program: " + y::quote_debug(program) + ", args: [";
  auto shown = masked_args(args);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i) out += ", ";
    out += y::quote_debug(shown[i]);
  }
  out += "], env: {";
  bool first = true;
  for (const auto& [k, v] : env) {
    if (!first) out += ", ";
    first = false;
    out += y::quote_debug(k) + ": " + y::quote_debug(v);
  }
  out += "} }";
  return out;
}

}  // namespace korvan::builder
