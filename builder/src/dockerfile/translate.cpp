#include "builder/src/dockerfile/translate.hpp"

#include "builder/src/error.hpp"
#include "builder/src/dockerfile/warnings.hpp"

namespace korvan::builder {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

void StageTranslation::set_base_environment(const std::vector<std::string>& entries) {
  EnvMap env;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  env_ = std::move(env);
}

// "$NAME" and "${NAME}" resolved against the known environment, then every
// "$" doubled: buildah reads "$$" as one literal "$".
std::string StageTranslation::resolve_env_value(std::string_view value) const {
  std::string resolved;
  std::size_t i = 0;
  while (i < value.size()) {
    char c = value[i];
    if (c == '$' && i + 1 < value.size() && value[i + 1] == '$') {
      resolved.push_back('$');  // "$$" is one "$" of text
      i += 2;
      continue;
    }
    if (c == '$' && i + 1 < value.size()) {
      std::size_t start = i + 1;
      bool braced = value[start] == '{';
      if (braced) ++start;
      std::size_t end = start;
      while (end < value.size() && (end == start ? is_name_start(value[end]) : is_name_char(value[end]))) ++end;
      bool ok = end > start && (!braced || (end < value.size() && value[end] == '}'));
      if (ok) {
        auto found = env_->find(std::string(value.substr(start, end - start)));
        if (found != env_->end()) resolved += found->second;
        i = braced ? end + 1 : end;
        continue;
      }
    }
    resolved.push_back(c);
    ++i;
  }
  std::string out;
  for (char c : resolved) {
    out.push_back(c);
    if (c == '$') out.push_back('$');
  }
  return out;
}

core::Result<std::vector<BuildahCommand>> StageTranslation::commands(std::string_view container,
                                                                     const Instruction& instruction) {
  using K = InstructionKind;
  std::vector<BuildahCommand> out;
  switch (instruction.kind()) {
    case K::Run:
      out.push_back(BuildahCommand::run(container, instruction.get<K::Run>(), shell_));
      break;
    case K::Copy:
      out.push_back(BuildahCommand::copy(container, instruction.get<K::Copy>()));
      break;
    case K::Add: {
      const AddInstruction& add = instruction.get<K::Add>();
      if (add.checksum)
        return build_error::invalid_instruction(
            "ADD", "--checksum cannot be verified by buildah; download the file in a RUN step and check its digest there");
      out.push_back(BuildahCommand::add(container, add));
      break;
    }
    case K::Env: {
      // In the order the recipe wrote them: the image's environment lists
      // its variables in the order they were first set.
      const EnvInstruction& env = instruction.get<K::Env>();
      const std::vector<std::string> names = env.names_in_order();
      if (!env_) {
        for (const auto& name : names) out.push_back(BuildahCommand::config_env(container, name, env.vars.at(name)));
        break;
      }
      // Every value of one ENV sees the environment from before it.
      EnvMap next = *env_;
      for (const auto& name : names) {
        std::string escaped = resolve_env_value(env.vars.at(name));
        out.push_back(BuildahCommand::config_env(container, name, escaped));
        std::string plain;
        for (std::size_t k = 0; k < escaped.size(); ++k) {
          plain.push_back(escaped[k]);
          if (escaped[k] == '$') ++k;
        }
        next[name] = std::move(plain);
      }
      env_ = std::move(next);
      break;
    }
    case K::Workdir:
      out.push_back(BuildahCommand::config_workdir(container, instruction.get<K::Workdir>()));
      break;
    case K::Expose:
      out.push_back(BuildahCommand::config_port(container, instruction.get<K::Expose>()));
      break;
    case K::Label:
      for (const auto& [name, value] : instruction.get<K::Label>())
        out.push_back(BuildahCommand::config_label(container, name, value));
      break;
    case K::User:
      out.push_back(BuildahCommand::config_user(container, instruction.get<K::User>()));
      break;
    // A Dockerfile build records the shell form of these under "/bin/sh -c"
    // whatever SHELL says: SHELL changes how the build's own RUN steps run.
    case K::Entrypoint:
      out.push_back(BuildahCommand::config_entrypoint(container, instruction.get<K::Entrypoint>(), default_shell()));
      break;
    case K::Cmd:
      out.push_back(BuildahCommand::config_cmd(container, instruction.get<K::Cmd>(), default_shell()));
      break;
    case K::Volume:
      for (const auto& path : instruction.get<K::Volume>()) out.push_back(BuildahCommand::config_volume(container, path));
      break;
    case K::Shell: {
      const auto& shell = instruction.get<K::Shell>();
      if (shell.empty()) return build_error::invalid_instruction("SHELL", "SHELL requires at least one program");
      out.push_back(BuildahCommand::config_shell(container, shell));
      shell_ = shell;
      break;
    }
    case K::Arg:
      break;
    case K::Stopsignal:
      out.push_back(BuildahCommand::config_stop_signal(container, instruction.get<K::Stopsignal>()));
      break;
    case K::Healthcheck: {
      const HealthcheckInstruction& hc = instruction.get<K::Healthcheck>();
      if (hc.check && hc.check->interval && *hc.check->interval < core::Duration::from_secs(1))
        return build_error::invalid_instruction(
            "HEALTHCHECK", "--interval must be at least 1s, got " + core::debug_duration(*hc.check->interval));
      out.push_back(BuildahCommand::config_healthcheck(container, hc, shell_));
      break;
    }
    case K::Onbuild:
      dockerfile_warning("korvan_builder::buildah", "ONBUILD instruction not supported in buildah conversion", 0);
      break;
  }
  return out;
}

core::Result<std::vector<BuildahCommand>> instruction_to_buildah_commands(std::string_view container,
                                                                          const Instruction& instruction) {
  StageTranslation translation;
  return translation.commands(container, instruction);
}

}  // namespace korvan::builder
