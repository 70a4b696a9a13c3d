#pragma once
// The SQLite-backed blob cache: one table `blobs` in a write-ahead-logged
// database that outlives the process. Every row records when it was stored and
// last read; after each put the cache checks its total size and, above the
// limit, deletes the least recently used rows until it is back at 90 % of it.
//
// Statements run on a small pool of connections of our own (at most 5; a
// caller waits at most 30 s for one) on the blocking pool, never on an I/O
// thread.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/cache.hpp"

namespace korvan::registry {

class PersistentBlobCache final : public BlobCache {
 public:
  // The database file name used when the configured path is a directory.
  static constexpr const char* kDirectoryFileName = "blob_cache.sqlite";

  // Opens the database, creating the file, its missing parent directories,
  // the table and its index when absent; existing rows are kept. `path` is the
  // database file, or an existing directory to hold "blob_cache.sqlite".
  static core::Task<core::Result<std::shared_ptr<PersistentBlobCache>>> open(
      std::filesystem::path path, std::uint64_t max_size = kDefaultMaxCacheSize);
  // The same, for callers already on the blocking pool.
  static core::Result<std::shared_ptr<PersistentBlobCache>> open_blocking(
      const std::filesystem::path& path, std::uint64_t max_size = kDefaultMaxCacheSize);

  ~PersistentBlobCache() override;

  // BlobCache
  core::Task<core::Result<std::optional<Bytes>>> get(std::string key) override;
  core::Task<core::Status> put(std::string key, ByteView data) override;
  core::Task<core::Result<bool>> contains(std::string key) override;

  // Blocking forms of the three operations, for benchmarks and callers that
  // are already on the blocking pool.
  core::Result<std::optional<Bytes>> get_blocking(const std::string& key);
  core::Status put_blocking(const std::string& key, ByteView data);
  core::Result<bool> contains_blocking(const std::string& key);

  const std::filesystem::path& database_path() const;
  std::uint64_t max_size() const;
  // The largest value SQLite accepts in one row on this build (about 1 GB on
  // Debian); a blob above it cannot be stored.
  std::uint64_t max_blob_size() const;

 private:
  struct Impl;
  explicit PersistentBlobCache(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::registry
