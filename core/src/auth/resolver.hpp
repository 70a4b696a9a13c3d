#pragma once
// Registry credentials: which user name and password, if any, to present to
// the registry that holds an image. Sources: none, a fixed pair, the Docker
// client configuration file ("auths" of ~/.docker/config.json), or two
// environment variables. The resolver never fails: an unreadable or
// malformed configuration file only makes its answers anonymous.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::core::auth {

struct BasicCredentials {
  std::string username;
  Secret password;
  bool operator==(const BasicCredentials&) const = default;
};

struct AuthSource {
  enum class Kind { Anonymous, Basic, DockerConfig, Environment };
  Kind kind = Kind::DockerConfig;
  std::string username;      // Basic
  Secret password;           // Basic
  std::string username_var;  // Environment
  std::string password_var;  // Environment

  static AuthSource anonymous() { return {Kind::Anonymous, {}, {}, {}, {}}; }
  static AuthSource basic(std::string user, Secret password) {
    return {Kind::Basic, std::move(user), std::move(password), {}, {}};
  }
  static AuthSource docker_config() { return {}; }
  static AuthSource environment(std::string user_var, std::string password_var) {
    return {Kind::Environment, {}, {}, std::move(user_var), std::move(password_var)};
  }
};

struct RegistryAuthOverride {
  std::string registry;  // host as written in references, port included
  AuthSource source;
};

struct AuthConfig {
  AuthSource default_source = AuthSource::docker_config();
  std::vector<RegistryAuthOverride> registries;
  // None: "config.json" in ".docker" of the home directory.
  std::optional<std::filesystem::path> docker_config_path;
};

// One member of "auths".
struct AuthEntry {
  std::optional<std::string> auth;  // base64 of "user:password"
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct DockerConfigAuth {
  std::map<std::string, AuthEntry> auths;
};

// The default public registry: the short host name references resolve to,
// the host its API answers on, and its legacy credential key.
inline constexpr std::string_view kDefaultRegistry = "docker.io";
inline constexpr std::string_view kDefaultRegistryApiHost = "registry-1.docker.io";
inline constexpr std::string_view kDefaultRegistryLegacyKey = "https://index.docker.io/v1/";

// A missing file is an empty configuration; unreadable or malformed files
// fail with "Failed to read Docker config: ..." or "Failed to parse Docker
// config: ..." (the parse message never quotes the file's content).
Result<DockerConfigAuth> load_docker_config(const std::filesystem::path& path);
// Same for "config.json" in the directory DOCKER_CONFIG names when that is set
// and not empty, else for the file in the home directory ($HOME, else the
// account entry); "Cannot determine home directory" without one.
Result<DockerConfigAuth> load_default_docker_config();

std::optional<BasicCredentials> decode_auth_entry(const AuthEntry& entry);
std::optional<BasicCredentials> docker_config_credentials(const DockerConfigAuth& config,
                                                          std::string_view host);

// The registry host of an image reference: its first path component when that
// holds '.' or ':' or is "localhost", else the default public registry.
std::string registry_host_of(std::string_view image);

class AuthResolver {
 public:
  explicit AuthResolver(AuthConfig config);

  // Credentials for the image's registry host, or nothing (anonymous).
  std::optional<BasicCredentials> resolve_for_image(std::string_view image) const;

  // Why the Docker configuration could not be loaded, for the owner to log
  // at debug level; nothing when it loaded or was not needed.
  const std::optional<std::string>& load_error() const { return load_error_; }

 private:
  std::optional<BasicCredentials> resolve_source(const AuthSource& source,
                                                 std::string_view host) const;
  AuthConfig config_;
  std::map<std::string, AuthSource> by_host_;
  std::optional<DockerConfigAuth> docker_config_;
  std::optional<std::string> load_error_;
};

}  // namespace korvan::core::auth
