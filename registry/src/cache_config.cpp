#include "registry/src/cache_config.hpp"
#include "registry/src/s3_cache.hpp"

#include <cstdlib>
#include <utility>

#include "core/src/utf8.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/persistent_cache.hpp"

namespace korvan::registry {

namespace {


std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !core::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

core::Result<CacheConfig> CacheConfig::from_env() { return from_env(process_env); }

core::Result<CacheConfig> CacheConfig::from_env(const EnvLookup& lookup) {
  // Only ASCII letters can take part in the three accepted names, so ASCII
  // lower-casing decides exactly as full Unicode lower-casing would.
  std::string type = lower_ascii(lookup("KORVAN_CACHE_TYPE").value_or("persistent"));
  if (type == "memory") return CacheConfig{MemoryCacheConfig{}};
  if (type == "persistent") {
    std::filesystem::path dir = lookup("KORVAN_CACHE_DIR").value_or(kDefaultCacheDir);
    return CacheConfig{PersistentCacheConfig{dir / kEnvCacheFileName}};
  }
  if (type == "s3") {
    auto bucket = lookup("KORVAN_S3_BUCKET");
    if (!bucket) return CacheError::database("KORVAN_S3_BUCKET environment variable is required for S3 cache");
    S3CacheConfig s3;
    s3.bucket = std::move(*bucket);
    s3.region = lookup("KORVAN_S3_REGION");
    s3.endpoint = lookup("KORVAN_S3_ENDPOINT");
    if (auto prefix = lookup("KORVAN_S3_PREFIX")) s3.prefix = std::move(*prefix);
    auto path_style = lookup("KORVAN_S3_PATH_STYLE");
    s3.path_style = path_style && (*path_style == "1" || lower_ascii(*path_style) == "true");
    return CacheConfig{std::move(s3)};
  }
  return CacheError::database("unknown cache type '" + type + "', expected 'memory', 'persistent', or 's3'");
}

core::Task<core::Result<BlobCacheSharedPtr>> build_cache(const CacheConfig& config) {
  if (std::holds_alternative<MemoryCacheConfig>(config.kind))
    co_return BlobCacheSharedPtr(std::make_shared<MemoryBlobCache>(kDefaultMaxCacheSize));
  if (const auto* p = std::get_if<PersistentCacheConfig>(&config.kind)) {
    auto cache = co_await PersistentBlobCache::open(p->path, kDefaultMaxCacheSize);
    if (!cache) co_return std::move(cache).error();
    co_return BlobCacheSharedPtr(std::move(*cache));
  }
  // No request is sent while the S3 cache is built; wrong settings show on
  // its first operation.
  const auto& s3 = std::get<S3CacheConfig>(config.kind);
  co_return BlobCacheSharedPtr(std::make_shared<S3BlobCache>(s3, S3ClientSettings::from_env(s3)));
}

}  // namespace korvan::registry
