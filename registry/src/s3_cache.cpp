#include "registry/src/s3_cache.hpp"

#include <cstdlib>
#include <mutex>

#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kLog = "korvan_registry::s3_cache";

using core::Error;
using core::Result;
using core::Status;
using core::Task;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// S3 client failures are I/O errors whose text is the cache's own.
Error s3_failure(std::string_view what, const std::string& detail) {
  return CacheError::io(Error::make(std::string(what) + detail));
}

}  // namespace

S3ClientSettings S3ClientSettings::from_env(const S3CacheConfig& config) {
  S3ClientSettings s;
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret) {
    core::AwsCredentials creds{*id, core::Secret(*secret), std::nullopt};
    if (auto token = env("AWS_SESSION_TOKEN")) creds.session_token = core::Secret(*token);
    s.credentials = std::move(creds);
  }
  if (config.region) s.region = *config.region;
  else s.region = env("AWS_REGION").value_or(env("AWS_DEFAULT_REGION").value_or("us-east-1"));
  s.endpoint = config.endpoint ? *config.endpoint : "https://s3." + s.region + ".amazonaws.com";
  while (!s.endpoint.empty() && s.endpoint.back() == '/') s.endpoint.pop_back();
  s.path_style = config.path_style;
  return s;
}

std::string s3_object_key(const S3CacheConfig& config, std::string_view key) {
  std::string out = config.prefix;
  for (char c : key) out += c == ':' ? '/' : c;
  return out;
}

S3BlobCache::S3BlobCache(S3CacheConfig config, S3ClientSettings settings, core::HttpClientPtr http)
    : config_(std::move(config)),
      client_(std::move(settings), std::move(http)),
      has_local_(config_.local_cache.has_value()) {}

std::string S3BlobCache::object_url(std::string_view key) const {
  return client_.object_url(config_.bucket, s3_object_key(config_, key));
}

Result<core::HttpRequest> S3BlobCache::signed_request(std::string method, std::string_view key,
                                                      std::string body) const {
  auto req = client_.object_request(std::move(method), config_.bucket, s3_object_key(config_, key), std::move(body));
  if (req) req->max_body_size = kDefaultMaxCacheSize;
  return req;
}

std::optional<Bytes> S3BlobCache::local_get(const std::string& key) const {
  if (!has_local_) return std::nullopt;
  std::shared_lock lock(local_mu_);
  auto it = local_.find(key);
  if (it == local_.end()) return std::nullopt;
  return it->second;
}

void S3BlobCache::local_put(const std::string& key, ByteView data) {
  if (!has_local_) return;
  Bytes copy(data.begin(), data.end());
  std::unique_lock lock(local_mu_);
  local_[key] = std::move(copy);
}

Task<Result<std::optional<Bytes>>> S3BlobCache::get(std::string key) {
  auto valid = validate_cache_key(key);
  if (!valid) co_return std::move(valid).error();
  if (auto hit = local_get(key)) {
    KORVAN_DEBUG(kLog, "S3 cache hit (local)", {{"digest", key}});
    co_return std::move(hit);
  }
  auto req = signed_request("GET", key);
  if (!req) co_return s3_failure("S3 get failed: ", req.error().flat());
  auto resp = co_await client_.send(std::move(*req));
  if (!resp) co_return s3_failure("S3 get failed: ", resp.error().flat());
  if (resp->status == 404 && (resp->body.find("<Code>NoSuchKey</Code>") != std::string::npos ||
                              resp->body.empty())) {
    KORVAN_DEBUG(kLog, "S3 cache miss", {{"digest", key}});
    co_return std::optional<Bytes>();
  }
  if (resp->status != 200) co_return s3_failure("S3 get failed: ", core::describe_s3_answer(*resp));
  const std::string& body = resp->body;
  Bytes data(reinterpret_cast<const std::uint8_t*>(body.data()),
             reinterpret_cast<const std::uint8_t*>(body.data()) + body.size());
  if (!is_manifest_key(key)) {
    std::string digest = compute_sha256_digest(ByteView(data));
    if (digest != key) {
      // Damaged content is never served: drop the object so the next pull
      // fetches the blob again from its registry.
      auto dropped = co_await delete_object(key);
      (void)dropped;
      co_return CacheError::corrupted("S3 blob digest mismatch: expected " + key + ", got " + digest);
    }
  }
  local_put(key, ByteView(data));
  KORVAN_DEBUG(kLog, "S3 cache hit (remote)", {{"digest", key}});
  co_return std::optional<Bytes>(std::move(data));
}

Task<Status> S3BlobCache::put(std::string key, ByteView data) {
  auto valid = validate_cache_key(key);
  if (!valid) co_return std::move(valid).error();
  if (!is_manifest_key(key)) {
    std::string digest = compute_sha256_digest(data);
    if (digest != key) {
      co_return CacheError::corrupted("digest mismatch: expected " + key + ", got " + digest);
    }
  }
  auto req = signed_request("PUT", key, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!req) co_return s3_failure("S3 put failed: ", req.error().flat());
  auto resp = co_await client_.send(std::move(*req));
  if (!resp) co_return s3_failure("S3 put failed: ", resp.error().flat());
  if (resp->status != 200) co_return s3_failure("S3 put failed: ", core::describe_s3_answer(*resp));
  local_put(key, data);
  KORVAN_DEBUG(kLog, "stored blob in S3", {{"digest", key}, {"bucket", config_.bucket}});
  co_return core::ok();
}

Task<Result<bool>> S3BlobCache::contains(std::string key) {
  auto valid = validate_cache_key(key);
  if (!valid) co_return std::move(valid).error();
  if (has_local_) {
    std::shared_lock lock(local_mu_);
    if (local_.count(key)) co_return true;
  }
  auto req = signed_request("HEAD", key);
  if (!req) co_return s3_failure("S3 head failed: ", req.error().flat());
  auto resp = co_await client_.send(std::move(*req));
  if (!resp) co_return s3_failure("S3 head failed: ", resp.error().flat());
  if (resp->status == 200) co_return true;
  if (resp->status == 404) co_return false;
  co_return s3_failure("S3 head failed: ", core::describe_s3_answer(*resp));
}

Task<Status> S3BlobCache::delete_object(std::string key) {
  {
    std::unique_lock lock(local_mu_);
    local_.erase(key);
  }
  auto req = signed_request("DELETE", key);
  if (!req) co_return s3_failure("S3 delete failed: ", req.error().flat());
  auto resp = co_await client_.send(std::move(*req));
  if (!resp) co_return s3_failure("S3 delete failed: ", resp.error().flat());
  if (resp->status != 204 && resp->status != 200 && resp->status != 404) {
    co_return s3_failure("S3 delete failed: ", core::describe_s3_answer(*resp));
  }
  co_return core::ok();
}

}  // namespace korvan::registry
