#pragma once
// The image configuration document of an OCI image (the blob its manifest's
// `config` descriptor names) and the runtime defaults it carries under
// "config": command, environment, working directory, user and the rest.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/json_reader.hpp"

namespace korvan::registry {

// The "config" member of an image configuration. Every member is optional and
// JSON null counts as absent; absent and empty differ.
struct ImageConfig {
  std::optional<std::vector<std::string>> entrypoint;  // "Entrypoint"
  std::optional<std::vector<std::string>> cmd;         // "Cmd"
  std::optional<std::string> working_dir;              // "WorkingDir"
  std::optional<std::vector<std::string>> env;         // "Env"
  std::optional<std::string> user;                    // "User"
  std::optional<std::map<std::string, core::JsonValue>> exposed_ports;  // "ExposedPorts"
  std::optional<std::map<std::string, core::JsonValue>> volumes;        // "Volumes"
  std::optional<std::map<std::string, std::string>> labels;             // "Labels"
  std::optional<std::string> stop_signal;              // "StopSignal"

  // Entrypoint followed by Cmd; either alone when the other is absent;
  // nothing when both are. A present empty list counts as present.
  std::optional<std::vector<std::string>> full_command() const;

  bool operator==(const ImageConfig&) const = default;
};

// The whole document; only "config" is read, every other member is skipped.
struct OciImageConfigRoot {
  std::optional<ImageConfig> config;
};

// Reads one image configuration document. Failures carry the JSON reader's
// message with line and column; the records are named "struct
// OciImageConfigRoot" and "struct ImageConfig".
core::Result<OciImageConfigRoot> parse_image_config_document(std::string_view text);

}  // namespace korvan::registry
