#pragma once
// The one entry through which deployment spec text becomes a validated
// DeploymentSpec: read strictly (unknown, repeated and missing keys refused,
// every default filled in), then the field rules, then the whole-spec checks.
// Pure: reads no file, keeps no state, safe to call from any thread.

#include <string_view>
#include <variant>

#include "core/src/error.hpp"
#include "spec/src/errors.hpp"
#include "spec/src/types.hpp"

namespace korvan::spec {

// The spec or the first failure as a structured SpecError.
std::variant<DeploymentSpec, SpecError> read_and_validate_spec(std::string_view text);

// Same, with the failure as an error chain (SpecError::to_error()).
core::Result<DeploymentSpec> parse_and_validate_spec(std::string_view text);

// Reading only: the records with their defaults, without any validation.
// Failures are always the YamlError kind.
std::variant<DeploymentSpec, SpecError> read_spec(std::string_view text);

}  // namespace korvan::spec
