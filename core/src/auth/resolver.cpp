#include "core/src/auth/resolver.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/src/base64.hpp"
#include "core/src/json_reader.hpp"

namespace korvan::core::auth {

namespace fs = std::filesystem;

namespace {

const JsonRecord<AuthEntry>& entry_record() {
  static const JsonRecord<AuthEntry> record(
      "struct AuthEntry",
      {
          json_optional_field("auth", &AuthEntry::auth),
          json_optional_field("username", &AuthEntry::username),
          json_optional_field("password", &AuthEntry::password),
      },
      JsonUnknownKeys::Skip);
  return record;
}

const JsonRecord<DockerConfigAuth>& config_record() {
  static const JsonRecord<DockerConfigAuth> record(
      "struct DockerConfigAuth",
      {
          json_default("auths", &DockerConfigAuth::auths, std::map<std::string, AuthEntry>{},
                       json_map<std::map<std::string, AuthEntry>>(
                           [](JsonSource& s) { return entry_record().read(s); })),
      },
      JsonUnknownKeys::Skip);
  return record;
}

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

Result<DockerConfigAuth> load_docker_config(const fs::path& path) {
  // No metadata (typically no file): nothing configured, not a failure.
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return DockerConfigAuth{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::make("Failed to read Docker config: cannot open " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error::make("Failed to read Docker config: read error on " + path.string());
  auto parsed = json_read_text(ss.str(), config_record().reader());
  if (!parsed) return Error::make("Failed to parse Docker config: " + parsed.error().display());
  return std::move(parsed).value();
}

Result<DockerConfigAuth> load_default_docker_config() {
  // DOCKER_CONFIG names the directory that holds config.json, as the docker
  // client reads it; it replaces the home directory's ~/.docker entirely.
  if (auto dir = env_value("DOCKER_CONFIG"); dir && !dir->empty()) {
    return load_docker_config(fs::path(*dir) / "config.json");
  }
  std::string home;
  if (auto h = env_value("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return Error::make("Cannot determine home directory");
  return load_docker_config(fs::path(home) / ".docker" / "config.json");
}

std::optional<BasicCredentials> decode_auth_entry(const AuthEntry& entry) {
  if (entry.username && entry.password) return BasicCredentials{*entry.username, Secret(*entry.password)};
  if (!entry.auth) return std::nullopt;
  auto decoded = base64_decode(*entry.auth);
  if (!decoded) return std::nullopt;
  // The decoded text must be UTF-8; a user name never holds ':'.
  const std::string& text = *decoded;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return std::nullopt;
    i += n;
  }
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{text.substr(0, colon), Secret(text.substr(colon + 1))};
}

std::optional<BasicCredentials> docker_config_credentials(const DockerConfigAuth& config,
                                                          std::string_view host) {
  std::vector<std::string> keys = {std::string(host), "https://" + std::string(host)};
  if (host == kDefaultRegistry || host == kDefaultRegistryApiHost) {
    keys.emplace_back(kDefaultRegistryLegacyKey);
  }
  for (const auto& key : keys) {
    auto it = config.auths.find(key);
    // The first key present decides, even when its entry decodes to nothing.
    if (it != config.auths.end()) return decode_auth_entry(it->second);
  }
  return std::nullopt;
}

std::string registry_host_of(std::string_view image) {
  std::string_view name = image.substr(0, image.find('@'));
  auto slash = name.find('/');
  if (slash == std::string_view::npos) return std::string(kDefaultRegistry);
  std::string_view first = name.substr(0, slash);
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
      first == "localhost") {
    return std::string(first);
  }
  return std::string(kDefaultRegistry);
}

AuthResolver::AuthResolver(AuthConfig config) : config_(std::move(config)) {
  bool needs_docker_config = config_.default_source.kind == AuthSource::Kind::DockerConfig;
  for (const auto& o : config_.registries) {
    by_host_[o.registry] = o.source;  // later entries win
    if (o.source.kind == AuthSource::Kind::DockerConfig) needs_docker_config = true;
  }
  if (!needs_docker_config) return;
  auto loaded = config_.docker_config_path ? load_docker_config(*config_.docker_config_path)
                                           : load_default_docker_config();
  if (loaded) docker_config_ = std::move(*loaded);
  else load_error_ = loaded.error().flat();
}

std::optional<BasicCredentials> AuthResolver::resolve_for_image(std::string_view image) const {
  std::string host = registry_host_of(image);
  auto it = by_host_.find(host);
  return resolve_source(it != by_host_.end() ? it->second : config_.default_source, host);
}

std::optional<BasicCredentials> AuthResolver::resolve_source(const AuthSource& source,
                                                             std::string_view host) const {
  switch (source.kind) {
    case AuthSource::Kind::Anonymous: return std::nullopt;
    case AuthSource::Kind::Basic: return BasicCredentials{source.username, source.password};
    case AuthSource::Kind::DockerConfig:
      if (!docker_config_) return std::nullopt;
      return docker_config_credentials(*docker_config_, host);
    case AuthSource::Kind::Environment: {
      std::string user = env_value(source.username_var).value_or("");
      std::string password = env_value(source.password_var).value_or("");
      if (user.empty() || password.empty()) return std::nullopt;
      return BasicCredentials{user, Secret(password)};
    }
  }
  return std::nullopt;
}

}  // namespace korvan::core::auth
