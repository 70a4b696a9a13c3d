#include "registry/src/cache.hpp"

#include <utility>

#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {
constexpr std::string_view kTarget = "korvan_registry::cache";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

namespace {

// The default piecewise put: the pieces gather in memory, then one put.
class GatheredPut final : public BlobPut {
 public:
  GatheredPut(BlobCache& cache, std::string key) : cache_(cache), key_(std::move(key)) {}
  core::Status write(std::string_view piece) override {
    data_.insert(data_.end(), piece.begin(), piece.end());
    return core::ok();
  }
  core::Task<core::Status> commit() override {
    const ByteView data(data_);
    co_return co_await cache_.put(key_, data);
  }

 private:
  BlobCache& cache_;
  std::string key_;
  Bytes data_;
};

}  // namespace

core::Task<core::Result<std::unique_ptr<BlobPut>>> BlobCache::begin_put(std::string key) {
  if (auto valid = validate_cache_key(key); !valid) co_return std::move(valid).error();
  if (is_manifest_key(key)) co_return CacheError::invalid_digest("only blobs are stored piece by piece");
  co_return std::unique_ptr<BlobPut>(std::make_unique<GatheredPut>(*this, std::move(key)));
}

core::Task<core::Result<std::optional<core::UniqueFd>>> BlobCache::open_blob(std::string key) {
  if (auto valid = validate_cache_key(key); !valid) co_return std::move(valid).error();
  co_return std::optional<core::UniqueFd>();
}

core::Status validate_cache_key(std::string_view key) {
  if (key.starts_with(kManifestKeyPrefix)) return core::ok();
  if (key.starts_with(kBlobKeyPrefix)) {
    if (key.size() != kBlobKeyPrefix.size() + 64)
      return CacheError::invalid_digest("sha256 digest must be 64 hex characters");
    for (char c : key.substr(kBlobKeyPrefix.size()))
      if (!is_hex_digit(c)) return CacheError::invalid_digest("digest must contain only hex characters");
    return core::ok();
  }
  return CacheError::invalid_digest("digest must start with sha256: or manifest:");
}

bool is_manifest_key(std::string_view key) { return key.starts_with(kManifestKeyPrefix); }

std::string compute_sha256_digest(ByteView data) { return core::sha256_digest(data); }

core::Status check_put_digest(std::string_view key, ByteView data) {
  if (is_manifest_key(key)) return core::ok();
  std::string digest = compute_sha256_digest(data);
  if (digest != key)
    return CacheError::corrupted("digest mismatch: expected " + std::string(key) + ", got " + digest);
  return core::ok();
}

core::Status check_read_digest(std::string_view key, ByteView data) {
  if (is_manifest_key(key)) return core::ok();
  std::string digest = compute_sha256_digest(data);
  // Keys may carry upper-case digits; compare the hex part case-insensitively
  // so a valid blob stored under such a key is not reported as damaged.
  bool same = digest.size() == key.size();
  for (std::size_t i = 0; same && i < key.size(); ++i) {
    char a = key[i];
    if (a >= 'A' && a <= 'F') a = static_cast<char>(a - 'A' + 'a');
    same = a == digest[i];
  }
  if (!same)
    return CacheError::corrupted("stored data of " + std::string(key) + " does not match its digest (got " +
                                 digest + "); the entry was dropped");
  return core::ok();
}

MemoryBlobCache::MemoryBlobCache(std::uint64_t max_size) : max_size_(max_size) {}

core::Task<core::Result<std::optional<Bytes>>> MemoryBlobCache::get(std::string key) {
  if (auto st = validate_cache_key(key); !st) co_return std::move(st).error();
  Value value;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) co_return std::optional<Bytes>();
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    value = it->second.data;
  }
  if (auto st = check_read_digest(key, *value); !st) {
    drop_if_same(key, value);
    KORVAN_WARN(kTarget, "Dropped a cached blob that no longer matches its digest", {{"key", key}});
    co_return std::move(st).error();
  }
  co_return std::optional<Bytes>(Bytes(*value));
}

core::Task<core::Status> MemoryBlobCache::put(std::string key, ByteView data) {
  if (auto st = validate_cache_key(key); !st) co_return st;
  if (auto st = check_put_digest(key, data); !st) co_return st;
  auto value = std::make_shared<const Bytes>(data.begin(), data.end());
  std::vector<Value> released;  // freed after the lock is released
  std::size_t evicted = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      total_ -= it->second.data->size();
      released.push_back(std::move(it->second.data));
      it->second.data = std::move(value);
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      total_ += it->second.data->size();
    } else {
      lru_.push_front(key);
      total_ += value->size();
      entries_.emplace(std::move(key), Entry{std::move(value), lru_.begin()});
    }
    while (total_ > max_size_ && !lru_.empty()) {
      auto victim = entries_.find(lru_.back());
      total_ -= victim->second.data->size();
      released.push_back(std::move(victim->second.data));
      entries_.erase(victim);
      lru_.pop_back();
      ++evicted;
    }
  }
  if (evicted > 0) KORVAN_DEBUG(kTarget, "Evicted least recently used blobs", {{"count", evicted}});
  co_return core::ok();
}

core::Task<core::Result<bool>> MemoryBlobCache::contains(std::string key) {
  if (auto st = validate_cache_key(key); !st) co_return std::move(st).error();
  bool found;
  {
    std::lock_guard lock(mu_);
    found = entries_.contains(key);
  }
  co_return found;
}

std::uint64_t MemoryBlobCache::total_size() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t MemoryBlobCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void MemoryBlobCache::clear() {
  std::unordered_map<std::string, Entry> old;
  {
    std::lock_guard lock(mu_);
    old.swap(entries_);
    lru_.clear();
    total_ = 0;
  }
}

void MemoryBlobCache::store_unchecked_for_test(const std::string& key, ByteView data) {
  std::lock_guard lock(mu_);
  auto value = std::make_shared<const Bytes>(data.begin(), data.end());
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    lru_.push_front(key);
    it = entries_.emplace(key, Entry{nullptr, lru_.begin()}).first;
  } else {
    total_ -= it->second.data->size();
  }
  total_ += value->size();
  it->second.data = std::move(value);
}

void MemoryBlobCache::drop_if_same(const std::string& key, const Value& expected) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.data != expected) return;
  total_ -= it->second.data->size();
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

}  // namespace korvan::registry
