#pragma once
// The choice of blob cache, normally read from the environment, and the one
// selector that turns it into a shared cache.
//
//   KORVAN_CACHE_TYPE   "memory" | "persistent" (default) | "s3", case-insensitive
//   KORVAN_CACHE_DIR    directory of "blobs.sqlite" (default "/var/lib/korvan/cache")
//   KORVAN_S3_BUCKET    required for "s3"
//   KORVAN_S3_REGION, KORVAN_S3_ENDPOINT, KORVAN_S3_PREFIX (default "korvan/blobs/"),
//   KORVAN_S3_PATH_STYLE ("1" or any case of "true")

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/cache.hpp"

namespace korvan::registry {

inline constexpr const char* kDefaultCacheDir = "/var/lib/korvan/cache";
inline constexpr const char* kEnvCacheFileName = "blobs.sqlite";
inline constexpr const char* kDefaultS3Prefix = "korvan/blobs/";

struct MemoryCacheConfig {
  bool operator==(const MemoryCacheConfig&) const = default;
};

struct PersistentCacheConfig {
  // The database file, or an existing directory to hold "blob_cache.sqlite".
  std::filesystem::path path;
  bool operator==(const PersistentCacheConfig&) const = default;
};

struct S3CacheConfig {
  std::string bucket;
  // Object keys are the prefix followed by the cache key with ':' turned into
  // '/'; nothing is inserted between them.
  std::string prefix = kDefaultS3Prefix;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  // Only its presence matters: the cache then keeps in-process copies.
  std::optional<std::string> local_cache;
  bool path_style = false;
  bool operator==(const S3CacheConfig&) const = default;
};

struct CacheConfig {
  std::variant<MemoryCacheConfig, PersistentCacheConfig, S3CacheConfig> kind;

  // A variable's value, or nothing when it is unset or not valid UTF-8.
  using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment anew on every call. Failures are
  // CacheError::Database: an unknown cache type, or "s3" without a bucket.
  static core::Result<CacheConfig> from_env();
  static core::Result<CacheConfig> from_env(const EnvLookup& lookup);

  bool operator==(const CacheConfig&) const = default;
};

// Builds a new cache for `config` (nothing is memoised): an empty memory
// cache, or the SQLite cache opened on its file, with the 10 GiB limit.
core::Task<core::Result<BlobCacheSharedPtr>> build_cache(const CacheConfig& config);

}  // namespace korvan::registry
