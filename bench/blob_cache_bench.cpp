// Persistent blob cache put/get at 1 KB, 1 MB and 100 MB beside a raw
// sqlite3 insert/select loop with the same schema and settings, in the same
// run. The cache does more per operation (digest checks both ways, the size
// check and LRU bookkeeping); the ratio shows what that costs.
//
//   blob_cache_bench [--dir SCRATCH]

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "registry/src/persistent_cache.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;
using korvan::registry::Bytes;

namespace {

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The reference: the same table, settings and statements, driven directly.
class RawSqlite {
 public:
  explicit RawSqlite(const fs::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    exec(db_, "PRAGMA journal_mode = WAL");
    exec(db_, "PRAGMA busy_timeout = 5000");
    exec(db_, "PRAGMA synchronous = NORMAL");
    exec(db_,
         "CREATE TABLE IF NOT EXISTS blobs (digest TEXT PRIMARY KEY NOT NULL, data BLOB NOT NULL, size_bytes "
         "INTEGER NOT NULL, created_at INTEGER NOT NULL, last_accessed INTEGER NOT NULL)");
    sqlite3_prepare_v2(db_,
                       "INSERT OR REPLACE INTO blobs (digest, data, size_bytes, created_at, last_accessed) VALUES (?, "
                       "?, ?, ?, ?)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT data FROM blobs WHERE digest = ?", -1, &select_, nullptr);
  }
  ~RawSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  bool put(const std::string& key, const Bytes& data) {
    sqlite3_bind_text(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob64(insert_, 2, data.data(), data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(data.size()));
    sqlite3_bind_int64(insert_, 4, 1);
    sqlite3_bind_int64(insert_, 5, 1);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    return ok;
  }
  bool get(const std::string& key, Bytes& out) {
    sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(select_) == SQLITE_ROW;
    if (ok) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 0));
      out.assign(p, p + sqlite3_column_bytes(select_, 0));
    }
    sqlite3_reset(select_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = fs::temp_directory_path() / ("korvan-cache-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) scratch = argv[++i];
  fs::remove_all(scratch);
  fs::create_directories(scratch);

  struct Case {
    const char* name;
    std::size_t size;
    int count;
  };
  std::vector<Case> cases = {{"1 KB", 1024, 2000}, {"1 MB", 1 << 20, 200}, {"100 MB", 100u << 20, 5}};
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    Bytes data(c.size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Each blob differs in its first bytes; keys are computed beforehand.
    auto variant = [&](int i) { std::memcpy(data.data(), &i, std::min(sizeof i, data.size())); };
    std::vector<std::string> keys;
    for (int i = 0; i < c.count; ++i) {
      variant(i);
      keys.push_back(korvan::registry::compute_sha256_digest(data));
    }

    fs::path dir = scratch / c.name;
    fs::create_directories(dir);
    auto opened = korvan::registry::PersistentBlobCache::open_blocking(dir / "ours.sqlite");
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().flat().c_str());
      return 1;
    }
    auto cache = *opened;
    RawSqlite raw(dir / "raw.sqlite");

    std::vector<double> ours_put, raw_put, ours_get, raw_get;
    for (int i = 0; i < c.count; ++i) {
      variant(i);
      auto start = Clock::now();
      if (!cache->put_blocking(keys[i], data)) return 1;
      ours_put.push_back(korvan::bench::seconds_since(start));
      start = Clock::now();
      if (!raw.put(keys[i], data)) return 1;
      raw_put.push_back(korvan::bench::seconds_since(start));
    }
    Bytes out;
    for (int i = 0; i < c.count; ++i) {
      auto start = Clock::now();
      auto got = cache->get_blocking(keys[i]);
      if (!got || !got->has_value()) return 1;
      ours_get.push_back(korvan::bench::seconds_since(start));
      start = Clock::now();
      if (!raw.get(keys[i], out)) return 1;
      raw_get.push_back(korvan::bench::seconds_since(start));
    }
    korvan::bench::report(std::string("sqlite cache put ") + c.name, korvan::bench::median(ours_put),
                          "raw sqlite3 insert", korvan::bench::median(raw_put));
    korvan::bench::report(std::string("sqlite cache get ") + c.name, korvan::bench::median(ours_get),
                          "raw sqlite3 select", korvan::bench::median(raw_get));
  }
  fs::remove_all(scratch);
  return 0;
}
