#pragma once
// The content-addressed blob cache through which image data flows: layers,
// image configurations, WebAssembly binaries and manifests. One cache is built
// per container runtime (cache_config.hpp) and shared by reference count
// between the runtime, its registry clients and the commands that pull.
//
// Keys come in two forms:
//   "sha256:" + 64 hex digits  the digest of the stored bytes (a blob key);
//   "manifest:" + reference    a manifest as fetched, never checked against the key.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::registry {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline constexpr std::string_view kManifestKeyPrefix = "manifest:";
inline constexpr std::string_view kBlobKeyPrefix = "sha256:";
// The size limit of the memory and persistent caches: 10 GiB.
inline constexpr std::uint64_t kDefaultMaxCacheSize = 10ULL * 1024 * 1024 * 1024;

// A blob being stored piece by piece (BlobCache::begin_put). Nothing is
// stored before commit(); a writer dropped without it leaves nothing behind.
class BlobPut {
 public:
  virtual ~BlobPut() = default;
  // The next piece, in order.
  virtual core::Status write(std::string_view piece) = 0;
  // Stores what was written under the key. Only for bytes known to be exactly
  // the blob the key names: the registry client hashes what it downloads.
  virtual core::Task<core::Status> commit() = 0;
};

// The interface of every cache (memory, SQLite, S3). Contract:
// - every operation first validates the key (validate_cache_key) and fails
//   with CacheError::InvalidDigest without touching anything;
// - `put` of a blob key fails with CacheError::Corrupted ("digest mismatch:
//   expected {key}, got {digest}") before anything is stored when the key is
//   not the digest of the data; manifest keys are stored unchecked;
// - `get` of a blob key checks the bytes it read against the key; a mismatch
//   drops the entry and fails with CacheError::Corrupted, so damaged data is
//   never served;
// - a key that is not stored is no error: `get` yields nothing, `contains`
//   false;
// - all synchronisation is inside the cache: any task or thread may call any
//   operation at any time. Callers must keep `data` of `put` alive until the
//   returned task completes.
class BlobCache {
 public:
  virtual ~BlobCache() = default;

  // A fresh copy of the bytes stored under `key`, or nothing when absent.
  virtual core::Task<core::Result<std::optional<Bytes>>> get(std::string key) = 0;
  // Stores a copy of `data` under `key`, replacing an existing entry.
  virtual core::Task<core::Status> put(std::string key, ByteView data) = 0;
  virtual core::Task<core::Result<bool>> contains(std::string key) = 0;

  // Starts storing the blob `key` ("sha256:" keys only) from pieces. This
  // default gathers them in memory and puts them at commit; a cache that
  // keeps blobs in files writes them there as they come, so a blob of any
  // size passes through in pieces.
  virtual core::Task<core::Result<std::unique_ptr<BlobPut>>> begin_put(std::string key);
  // The bytes stored under the blob key `key` as a file open for reading at
  // its start, when this cache keeps them in a file of its own, checked as
  // `get` checks them; nothing when the key is absent or its bytes are not
  // kept in a file (`get` answers then).
  virtual core::Task<core::Result<std::optional<core::UniqueFd>>> open_blob(std::string key);
};

using BlobCachePtr = std::unique_ptr<BlobCache>;
using BlobCacheSharedPtr = std::shared_ptr<BlobCache>;

// Accepts "manifest:" + anything, or "sha256:" + exactly 64 hex digits (either
// case); anything else is CacheError::InvalidDigest.
core::Status validate_cache_key(std::string_view key);
bool is_manifest_key(std::string_view key);
// "sha256:" + the 64 lowercase hex digits of the data's SHA-256.
std::string compute_sha256_digest(ByteView data);
inline std::string compute_sha256_digest(std::string_view data) { return compute_sha256_digest(as_bytes(data)); }

// The checks every implementation shares. `check_put_digest` guards writes;
// `check_read_digest` guards what a cache is about to hand out. Both pass
// manifest keys unchecked.
core::Status check_put_digest(std::string_view key, ByteView data);
core::Status check_read_digest(std::string_view key, ByteView data);

// The in-process cache: a map from key to bytes with a running size total.
// Above `max_size` the least recently used entries (by put or get) are
// evicted until the total fits again; an entry larger than the whole limit is
// evicted too and the put still succeeds. Guarded by one mutex held only for
// map and list updates; bytes are copied and hashed outside it.
class MemoryBlobCache final : public BlobCache {
 public:
  explicit MemoryBlobCache(std::uint64_t max_size = kDefaultMaxCacheSize);

  // BlobCache
  core::Task<core::Result<std::optional<Bytes>>> get(std::string key) override;
  core::Task<core::Status> put(std::string key, ByteView data) override;
  core::Task<core::Result<bool>> contains(std::string key) override;

  // Sum of the lengths of all stored values (keys not counted).
  std::uint64_t total_size() const;
  std::size_t entry_count() const;
  std::uint64_t max_size() const { return max_size_; }
  void clear();

  // Stores bytes without any check, as damage in memory would.
  void store_unchecked_for_test(const std::string& key, ByteView data);

 private:
  using Value = std::shared_ptr<const Bytes>;
  struct Entry {
    Value data;
    std::list<std::string>::iterator lru;  // position in lru_
  };
  // Drops `key` when it still holds `expected` (another put may have replaced it).
  void drop_if_same(const std::string& key, const Value& expected);

  const std::uint64_t max_size_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently used first
  std::uint64_t total_ = 0;
};

}  // namespace korvan::registry
