#include "agent/src/env.hpp"

#include <cstdlib>

#include "core/src/utf8.hpp"

namespace korvan::agent {

namespace {

class EnvCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "env"; }
  std::string message(int ev) const override {
    switch (static_cast<EnvErrc>(ev)) {
      case EnvErrc::EnvVarNotSet: return "environment variable not set";
      case EnvErrc::SecretNotFound: return "secret not found";
      case EnvErrc::SecretResolution: return "secret resolution error";
    }
    return "environment error";
  }
};

constexpr std::string_view kEnvPrefix = "$E:";


}  // namespace

const std::error_category& env_category() {
  static const EnvCategory category;
  return category;
}

std::error_code make_error_code(EnvErrc e) { return {static_cast<int>(e), env_category()}; }

namespace env_error {
core::Error env_var_not_set(std::string_view name) {
  const std::string n(name);
  return core::Error::make("environment variable '" + n + "' referenced by $E:" + n + " is not set",
                           make_error_code(EnvErrc::EnvVarNotSet));
}
core::Error secret_not_found(std::string_view name) {
  const std::string n(name);
  return core::Error::make("secret '" + n + "' referenced by $S:" + n + " was not found",
                           make_error_code(EnvErrc::SecretNotFound));
}
core::Error secret_resolution(std::string_view text) {
  return core::Error::make("secret resolution error: " + std::string(text),
                           make_error_code(EnvErrc::SecretResolution));
}
}  // namespace env_error

core::Result<ResolvedEnv> resolve_env_value(const std::unordered_map<std::string, std::string>& env) {
  ResolvedEnv out;
  out.vars.reserve(env.size());
  for (const auto& [key, value] : env) {
    std::string resolved;
    if (value.size() >= kEnvPrefix.size() && value.compare(0, kEnvPrefix.size(), kEnvPrefix) == 0) {
      const std::string name = value.substr(kEnvPrefix.size());
      // A name with a NUL byte cannot name any variable.
      const char* found = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
      if (found == nullptr || name.empty() || !core::is_valid_utf8(found)) return env_error::env_var_not_set(name);
      resolved = found;
      if (resolved.empty()) out.warnings.push_back("environment variable '" + name + "' is set but empty");
    } else {
      resolved = value;
    }
    out.vars.push_back(key + "=" + resolved);
  }
  return out;
}

}  // namespace korvan::agent
