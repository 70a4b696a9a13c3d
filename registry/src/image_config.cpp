#include "registry/src/image_config.hpp"

namespace korvan::registry {

namespace {

using core::JsonRecord;
using core::JsonUnknownKeys;
using core::json_optional_field;

const JsonRecord<ImageConfig>& image_config_record() {
  static const JsonRecord<ImageConfig> record(
      "struct ImageConfig",
      {
          json_optional_field("Entrypoint", &ImageConfig::entrypoint),
          json_optional_field("Cmd", &ImageConfig::cmd),
          json_optional_field("WorkingDir", &ImageConfig::working_dir),
          json_optional_field("Env", &ImageConfig::env),
          json_optional_field("User", &ImageConfig::user),
          json_optional_field("ExposedPorts", &ImageConfig::exposed_ports),
          json_optional_field("Volumes", &ImageConfig::volumes),
          json_optional_field("Labels", &ImageConfig::labels),
          json_optional_field("StopSignal", &ImageConfig::stop_signal),
      },
      JsonUnknownKeys::Skip);
  return record;
}

const JsonRecord<OciImageConfigRoot>& root_record() {
  static const JsonRecord<OciImageConfigRoot> record(
      "struct OciImageConfigRoot",
      {
          json_optional_field("config", &OciImageConfigRoot::config,
                              core::json_optional([](core::JsonSource& s) {
                                return image_config_record().read(s);
                              })),
      },
      JsonUnknownKeys::Skip);
  return record;
}

}  // namespace

std::optional<std::vector<std::string>> ImageConfig::full_command() const {
  if (!entrypoint && !cmd) return std::nullopt;
  if (!entrypoint) return *cmd;
  if (!cmd) return *entrypoint;
  std::vector<std::string> out = *entrypoint;
  out.insert(out.end(), cmd->begin(), cmd->end());
  return out;
}

core::Result<OciImageConfigRoot> parse_image_config_document(std::string_view text) {
  return core::json_read_text(text, root_record().reader()).to_result();
}

}  // namespace korvan::registry
