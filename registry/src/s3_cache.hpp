#pragma once
// The blob cache in an S3-compatible bucket: each blob or manifest is one
// object under `prefix` + the cache key with ':' turned into '/'. Requests are
// SigV4-signed (core/src/s3_sigv4.hpp) and sent with the shared HTTP client.
// Optionally (local_cache) every blob fetched or stored is also kept in
// process memory, without bound, for the cache's lifetime.
//
// Like every BlobCache, blob keys are verified: a put of data that does not
// hash to its key sends nothing, and an object that does not hash to its key
// is deleted from the bucket and reported as corrupted, never served.

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/src/http_client.hpp"
#include "core/src/s3_client.hpp"
#include "core/src/s3_sigv4.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/cache_config.hpp"

namespace korvan::registry {

// Where the S3 client's settings come from besides S3CacheConfig: the
// standard AWS variables of the process environment.
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN  credentials
//   AWS_REGION, AWS_DEFAULT_REGION                                region when the config has none
// Without credentials requests go unsigned (public buckets).
struct S3ClientSettings : core::S3Settings {
  static S3ClientSettings from_env(const S3CacheConfig& config);
};

// The object key of a cache key: prefix + key with every ':' replaced by '/'.
std::string s3_object_key(const S3CacheConfig& config, std::string_view key);

class S3BlobCache final : public BlobCache {
 public:
  // Builds the cache without contacting the service: wrong credentials or
  // endpoints show on the first operation.
  S3BlobCache(S3CacheConfig config, S3ClientSettings settings,
              core::HttpClientPtr http = core::make_http_client());

  // BlobCache
  core::Task<core::Result<std::optional<Bytes>>> get(std::string key) override;
  core::Task<core::Status> put(std::string key, ByteView data) override;
  core::Task<core::Result<bool>> contains(std::string key) override;

  // The URL of the object behind `key`.
  std::string object_url(std::string_view key) const;
  // A signed request for `key` (tests use it to reach the bucket directly).
  core::Result<core::HttpRequest> signed_request(std::string method, std::string_view key,
                                                 std::string body = {}) const;
  const S3CacheConfig& config() const { return config_; }

 private:
  core::Task<core::Status> delete_object(std::string key);
  std::optional<Bytes> local_get(const std::string& key) const;
  void local_put(const std::string& key, ByteView data);

  S3CacheConfig config_;
  core::S3Client client_;
  bool has_local_;
  mutable std::shared_mutex local_mu_;  // guards local_; never held across a request
  std::unordered_map<std::string, Bytes> local_;
};

}  // namespace korvan::registry
