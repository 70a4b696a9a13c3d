#include "builder/src/dockerfile/translate.hpp"

#include "builder/src/error.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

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
    case K::Env:
      for (const auto& [name, value] : instruction.get<K::Env>().vars)
        out.push_back(BuildahCommand::config_env(container, name, value));
      break;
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
    case K::Entrypoint:
      out.push_back(BuildahCommand::config_entrypoint(container, instruction.get<K::Entrypoint>(), shell_));
      break;
    case K::Cmd:
      out.push_back(BuildahCommand::config_cmd(container, instruction.get<K::Cmd>(), shell_));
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
      KORVAN_WARN("korvan_builder::buildah", "ONBUILD instruction not supported in buildah conversion");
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
