#pragma once
// Reading a DeploymentSpec from JSON: the form a leader's API hands to a
// joining worker. The same records, keys and defaults as the YAML reading, in
// keyed (object) or positional (array) form per record, with the strict rules
// of the core JSON reader. No validation rule is applied: the values are taken
// as given.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/json_reader.hpp"
#include "spec/src/types.hpp"

namespace korvan::spec {

// A failure of the JSON reading: message plus line and column, displayed as
// "<message> at line L column C".
using JsonReadError = core::JsonError;

// The whole text as one spec; only whitespace may follow it.
core::JsonResult<DeploymentSpec> read_deployment_spec_json(std::string_view text);

// Pieces for callers that read a spec's parts out of a larger document; each
// takes the reader positioned before the value.
core::JsonResult<std::unordered_map<std::string, ServiceSpec>> read_service_map_json(core::JsonSource& source);
core::JsonResult<ServiceSpec> read_service_spec_json(core::JsonSource& source);
core::JsonResult<std::unordered_map<std::string, TunnelDefinition>> read_tunnel_map_json(core::JsonSource& source);
core::JsonResult<TunnelDefinition> read_tunnel_definition_json(core::JsonSource& source);
core::JsonResult<ApiSpec> read_api_spec_json(core::JsonSource& source);
// An init step's `with`: any JSON under each name; a repeated name keeps the later value.
core::JsonResult<std::map<std::string, GenericValue>> read_generic_value_map_json(core::JsonSource& source);

}  // namespace korvan::spec
