#pragma once
// Reading the spec records from a parsed YAML document (no validation).
// Exposed for the readers of single records that other parts of the program
// need (the API's create route reads whole specs through reader.hpp instead).

#include <string>
#include <string_view>

#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::spec {

// Reads `text` as one YAML document into a DeploymentSpec with every default
// filled in. The error's message is the reader's text: the location, the
// message, then " at line L column C" (see core/src/yaml_reader.hpp).
core::Result<DeploymentSpec> decode_deployment_spec(std::string_view text);

}  // namespace korvan::spec
