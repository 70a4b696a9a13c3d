#include "registry/src/persistent_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <chrono>

#include "registry/src/blob_cache_contract.hpp"
#include "registry/src/errors.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

// A second, independent connection to the cache's database, as another
// process (or damage at rest) would see it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    KORVAN_CHECK(sqlite3_open(path.c_str(), &db_) == SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
    sqlite3_free(msg);
  }
  void store(const std::string& key, ByteView data) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_,
                                 "INSERT OR REPLACE INTO blobs VALUES (?, ?, ?, 0, 0)", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 3, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  // The first column of the first row as text ("" when there is none).
  std::string text(const std::string& sql, int column = 0) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, column) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
    sqlite3_finalize(s);
    return out;
  }
  std::int64_t integer(const std::string& sql) { return std::stoll(text(sql)); }

 private:
  sqlite3* db_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(
    Persistent, BlobCacheContract,
    ::testing::Values(BlobCacheContractParam{
        "Persistent",
        [](const std::filesystem::path& scratch) -> BlobCacheSharedPtr {
          auto c = PersistentBlobCache::open_blocking(scratch / "cache" / "blobs.sqlite");
          EXPECT_TRUE(c.has_value()) << c.error().flat();
          return c.has_value() ? BlobCacheSharedPtr(*c) : nullptr;
        },
        [](BlobCache& cache, const std::string& key, ByteView data) {
          RawDb(static_cast<PersistentBlobCache&>(cache).database_path()).store(key, data);
        }}),
    blob_cache_contract_name);

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bytes blob(std::size_t n, char fill) { return Bytes(n, static_cast<std::uint8_t>(fill)); }
std::string key_of(const Bytes& b) { return compute_sha256_digest(b); }

class PersistentCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<PersistentBlobCache> open(std::uint64_t max = kDefaultMaxCacheSize) {
    auto c = PersistentBlobCache::open_blocking(dir_ / "blobs.sqlite", max);
    EXPECT_TRUE(c.has_value()) << c.error().flat();
    return c.has_value() ? *c : nullptr;
  }
  korvan::testing::TempDir dir_;
};

TEST_F(PersistentCacheTest, OpeningChoosesTheFileAndKeepsRows) {
  // A directory gets "blob_cache.sqlite" inside it.
  std::filesystem::create_directories(dir_ / "as-dir");
  auto in_dir = PersistentBlobCache::open_blocking(dir_ / "as-dir");
  ASSERT_TRUE(in_dir.has_value()) << in_dir.error().flat();
  EXPECT_EQ((*in_dir)->database_path(), dir_ / "as-dir" / "blob_cache.sqlite");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "as-dir" / "blob_cache.sqlite"));

  // A file path of any name is used as is, its missing parents created.
  auto nested = PersistentBlobCache::open_blocking(dir_ / "a" / "b" / "blobs.redb");
  ASSERT_TRUE(nested.has_value()) << nested.error().flat();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "a" / "b" / "blobs.redb"));

  Bytes data = blob(1234, 'x');
  ASSERT_TRUE((*nested)->put_blocking(key_of(data), data).has_value());
  nested->reset();
  auto again = PersistentBlobCache::open_blocking(dir_ / "a" / "b" / "blobs.redb");
  ASSERT_TRUE(again.has_value());
  auto got = (*again)->get_blocking(key_of(data));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, data);

  RawDb raw(dir_ / "a" / "b" / "blobs.redb");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'blobs'"),
            "CREATE TABLE blobs (\n"
            "    digest TEXT PRIMARY KEY NOT NULL,\n"
            "    data BLOB NOT NULL,\n"
            "    size_bytes INTEGER NOT NULL,\n"
            "    created_at INTEGER NOT NULL,\n"
            "    last_accessed INTEGER NOT NULL\n"
            ")");
  EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'idx_blobs_last_accessed'"),
            "CREATE INDEX idx_blobs_last_accessed ON blobs(last_accessed)");
  EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
  // The size check and the eviction order never read the blobs themselves.
  for (const char* q : {"SELECT SUM(size_bytes) FROM blobs",
                        "SELECT digest, size_bytes FROM blobs ORDER BY last_accessed ASC"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(raw.text(std::string("EXPLAIN QUERY PLAN ") + q, 3), "SCAN blobs USING COVERING INDEX idx_blobs_lru_size");
  }
}

TEST_F(PersistentCacheTest, OpeningFailures) {
  korvan::testing::write_file(dir_ / "plain-file", "not a directory");
  korvan::testing::write_file(dir_ / "garbage.sqlite", std::string(4096, 'G'));
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string message;
    Errc code;
  };
  std::vector<Case> cases = {
      {"parent below a regular file", dir_ / "plain-file" / "sub" / "db.sqlite",
       "IO error: Not a directory (os error 20)", Errc::CacheIo},
      {"file that is no database", dir_ / "garbage.sqlite",
       "database error: failed to open database: file is not a database (code 26)", Errc::CacheDatabase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PersistentBlobCache::open_blocking(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().has(c.code));
  }
}

TEST_F(PersistentCacheTest, TimestampsFollowPutsAndGetsButNotContains) {
  auto cache = open();
  ASSERT_TRUE(cache);
  Bytes data = blob(10, 't');
  std::string key = key_of(data);
  auto before = now_s();
  ASSERT_TRUE(cache->put_blocking(key, data).has_value());
  RawDb raw(cache->database_path());
  auto where = " FROM blobs WHERE digest = '" + key + "'";
  EXPECT_GE(raw.integer("SELECT created_at" + where), before);
  EXPECT_EQ(raw.integer("SELECT size_bytes" + where), 10);
  EXPECT_EQ(raw.integer("SELECT created_at" + where), raw.integer("SELECT last_accessed" + where));

  raw.exec("UPDATE blobs SET last_accessed = 5, created_at = 5");
  ASSERT_TRUE(*cache->contains_blocking(key));
  EXPECT_EQ(raw.integer("SELECT last_accessed" + where), 5);
  ASSERT_TRUE(cache->get_blocking(key)->has_value());
  EXPECT_GE(raw.integer("SELECT last_accessed" + where), before);
  EXPECT_EQ(raw.integer("SELECT created_at" + where), 5);
  // A miss changes nothing.
  ASSERT_FALSE(cache->get_blocking(key_of(blob(1, 'z')))->has_value());
  EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM blobs"), 1);
}

TEST_F(PersistentCacheTest, EvictsOldestRowsDownToNinetyPercent) {
  struct Case {
    const char* name;
    std::vector<std::size_t> existing;  // sizes, oldest first
    std::size_t incoming;
    std::vector<bool> kept;  // per existing row
    bool incoming_kept;
  };
  // Limit 1000 bytes: the target after eviction is 900.
  std::vector<Case> cases = {
      {"exactly at the limit evicts nothing", {400, 300}, 300, {true, true}, true},
      {"one byte over frees oldest rows only", {400, 300}, 301, {false, true}, true},
      {"whole rows go until enough is freed", {100, 100, 300, 300}, 250, {false, false, true, true}, true},
      {"a blob above the target takes every row with it", {200, 100}, 950, {false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir dir;
    auto opened = PersistentBlobCache::open_blocking(dir / "c.sqlite", 1000);
    ASSERT_TRUE(opened.has_value());
    auto cache = *opened;
    RawDb raw(cache->database_path());
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.existing.size(); ++i) {
      Bytes b = blob(c.existing[i], static_cast<char>('a' + i));
      keys.push_back(key_of(b));
      ASSERT_TRUE(cache->put_blocking(keys.back(), b).has_value());
      // Distinct ages, oldest first, all older than the incoming row.
      raw.exec("UPDATE blobs SET last_accessed = " + std::to_string(100 + i) + " WHERE digest = '" + keys.back() +
               "'");
    }
    Bytes in = blob(c.incoming, 'Z');
    auto r = cache->put_blocking(key_of(in), in);
    ASSERT_TRUE(r.has_value()) << r.error().flat();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(*cache->contains_blocking(keys[i]), c.kept[i]);
    }
    EXPECT_EQ(*cache->contains_blocking(key_of(in)), c.incoming_kept);
  }
}

TEST_F(PersistentCacheTest, BlobOverTheDatabaseLimitFailsClearly) {
  auto cache = open();
  ASSERT_TRUE(cache);
  ASSERT_GT(cache->max_blob_size(), 100u * 1024 * 1024);
  // Address space only: the size check comes before anything reads the bytes.
  std::size_t n = cache->max_blob_size() + 1;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string key = "sha256:" + std::string(64, '0');
  auto r = cache->put_blocking(key, ByteView(static_cast<const std::uint8_t*>(p), n));
  munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has(Errc::CacheDatabase));
  EXPECT_EQ(r.error().message(), "database error: failed to insert blob: " + key + " is " + std::to_string(n) +
                                     " bytes, more than the " + std::to_string(n - 1) +
                                     " bytes the database accepts in one value");
}

}  // namespace
}  // namespace korvan::registry
