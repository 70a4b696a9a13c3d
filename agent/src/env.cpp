#include "agent/src/env.hpp"

#include <cstdlib>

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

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
      if (found == nullptr || name.empty() || !is_utf8(found)) return env_error::env_var_not_set(name);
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
