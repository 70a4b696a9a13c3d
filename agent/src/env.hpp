#pragma once
// Environment references in a service's `env`: a value "$E:<name>" is
// replaced by the agent's own environment variable <name>. Every other value,
// "$S:" secret references included, is passed on as written.
//
// Every back-end (OCI, Docker, WebAssembly) resolves the environment when it
// builds a container, so a replica sees the same values whichever runs it.

#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

enum class EnvErrc { EnvVarNotSet = 1, SecretNotFound, SecretResolution };
const std::error_category& env_category();
std::error_code make_error_code(EnvErrc e);

namespace env_error {
// "environment variable '{name}' referenced by $E:{name} is not set"
core::Error env_var_not_set(std::string_view name);
// "secret '{name}' referenced by $S:{name} was not found"
core::Error secret_not_found(std::string_view name);
// "secret resolution error: {text}"
core::Error secret_resolution(std::string_view text);
}  // namespace env_error

struct ResolvedEnv {
  std::vector<std::string> vars;      // "KEY=VALUE", one per map entry
  std::vector<std::string> warnings;  // one per reference to an empty variable
};

// Resolves the map against this process's environment. The first reference
// (in the map's order) to a variable that is unset or not valid UTF-8 fails
// with EnvVarNotSet; a variable set to the empty text gives a warning and an
// empty value.
core::Result<ResolvedEnv> resolve_env_value(const std::unordered_map<std::string, std::string>& env);

}  // namespace korvan::agent

template <>
struct std::is_error_code_enum<korvan::agent::EnvErrc> : std::true_type {};
