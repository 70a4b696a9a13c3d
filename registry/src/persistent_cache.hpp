#pragma once
// The SQLite-backed blob cache: one table `blobs` in a write-ahead-logged
// database that outlives the process. Every row records when it was stored and
// last read; after each put the cache checks its total size and, above the
// limit, deletes the least recently used rows until it is back at 90 % of it.
//
// Statements run on a small pool of connections of our own (at most 5; a
// caller waits at most 30 s for one) on the blocking pool, never on an I/O
// thread.
//
// Blobs larger than kInlineLimit live in files instead of the table: one file
// per blob, named by its digest, in the directory "<database file>.blobs/
// sha256/" beside the database. Their row keeps the key, `size_bytes` and the
// times with an empty `data`, so the size sum, the LRU order and `contains`
// work on rows alone; eviction deletes the file with the row. A file is
// written under a temporary name (".tmp-<hex>-XXXXXX", mode 0600 whatever the
// umask, as are the directories, 0700), synced, renamed into place and its
// directory synced, so the digest name never shows a partial blob. Its writer
// holds a lock on the temporary file (core/src/held_temp.hpp) until it is
// done; opening the cache removes the temporary files whose writer is gone (a
// pull killed with SIGKILL) and leaves those of living writers, in this
// process or another, alone. Rows
// written with their data inline (smaller blobs, manifests, and every row of
// databases from before files existed) are read as before. This keeps large
// reads at file speed and lets layers of any size be cached, where SQLite
// refuses values of about 1 GB and more.
//
// A file-backed blob is checked on the way out like an inline one: its size
// always, its digest unless this cache already hashed the very same file
// (same device, inode, size, modification and change time, which any write
// through the file system changes) and its change time was then at least two
// seconds old, so that a later write could not hide within the file system's
// timestamp granularity. A missing file is a miss and drops its row; a file
// of the wrong size or content drops row and file and fails with
// CacheError::Corrupted.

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
  // Blobs (not manifests) larger than this live in files beside the database.
  static constexpr std::uint64_t kInlineLimit = 1 << 20;

  // Opens the database, creating the file, its missing parent directories,
  // the table and its index when absent; existing rows are kept, temporary
  // files of writers that are gone removed. `path` is the database file, or
  // an existing directory to hold "blob_cache.sqlite".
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
  // Blobs larger than kInlineLimit go to their file as the pieces come
  // (under a temporary name, renamed into place at commit); smaller ones are
  // stored inline at commit. The cache must outlive the writer.
  core::Task<core::Result<std::unique_ptr<BlobPut>>> begin_put(std::string key) override;
  // The file of a file-backed blob, checked as `get` checks it.
  core::Task<core::Result<std::optional<core::UniqueFd>>> open_blob(std::string key) override;

  // Blocking forms of the three operations, for benchmarks and callers that
  // are already on the blocking pool.
  core::Result<std::optional<Bytes>> get_blocking(const std::string& key);
  core::Status put_blocking(const std::string& key, ByteView data);
  core::Result<bool> contains_blocking(const std::string& key);
  core::Result<std::optional<core::UniqueFd>> open_blob_blocking(const std::string& key);

  const std::filesystem::path& database_path() const;
  // The directory of file-backed blobs; created by the first such put.
  const std::filesystem::path& blob_directory() const;
  // Where the blob `key` (a valid "sha256:" key, never a manifest key) lives
  // when it is file-backed.
  std::filesystem::path blob_file(std::string_view key) const;
  std::uint64_t max_size() const;
  // The largest value SQLite accepts in one row on this build (about 1 GB on
  // Debian); an inline value (a manifest) above it cannot be stored.
  std::uint64_t max_blob_size() const;

  // Lowers the inline value limit, so tests can cross it with small data.
  void set_max_blob_size_for_test(std::uint64_t limit);
  // Forgets which files were verified, as a new process would.
  void forget_verified_files_for_test();
  // Trusts a verified file however fresh its change time.
  void trust_fresh_files_for_test();

 private:
  struct Impl;
  explicit PersistentBlobCache(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::registry
