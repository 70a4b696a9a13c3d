#include "registry/src/persistent_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include "registry/src/blob_cache_contract.hpp"
#include "registry/src/errors.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::registry::persistent_cache_test {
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

// Deploys starting together in one state directory open one new cache at
// the same moment: every opener gets it (switching a new database to WAL is
// a lock SQLite does not always wait for).
TEST_F(PersistentCacheTest, OpenersOfOneNewCacheAtOnceAllSucceed) {
  constexpr int kOpeners = 4;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const auto path = dir_ / std::to_string(round) / "blobs.redb";
    std::latch start(kOpeners);
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto c = PersistentBlobCache::open_blocking(path);
        if (!c) failures[i] = c.error().flat();
      });
    for (auto& t : openers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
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

TEST_F(PersistentCacheTest, ValueOverTheDatabaseLimitFailsClearly) {
  auto cache = open();
  ASSERT_TRUE(cache);
  ASSERT_GT(cache->max_blob_size(), 100u * 1024 * 1024);
  // Address space only: the size check comes before anything reads the bytes.
  // Only manifests are stored inline at such sizes; blobs go to files.
  std::size_t n = cache->max_blob_size() + 1;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string key = "manifest:registry.local/huge:v1";
  auto r = cache->put_blocking(key, ByteView(static_cast<const std::uint8_t*>(p), n));
  munmap(p, n);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().has(Errc::CacheDatabase));
  EXPECT_EQ(r.error().message(), "database error: failed to insert blob: " + key + " is " + std::to_string(n) +
                                     " bytes, more than the " + std::to_string(n - 1) +
                                     " bytes the database accepts in one value");
}


// Pseudo-random bytes, so blobs of equal size differ and compress nowhere.
Bytes noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using korvan::testing::dir_entries;

TEST_F(PersistentCacheTest, LargeBlobsLiveInFilesBesideTheDatabase) {
  auto cache = open();
  ASSERT_TRUE(cache);
  RawDb raw(cache->database_path());
  constexpr std::size_t kLimit = PersistentBlobCache::kInlineLimit;
  EXPECT_EQ(cache->blob_directory(), dir_ / "blobs.sqlite.blobs" / "sha256");
  struct Case {
    const char* name;
    std::size_t size;
    bool manifest;
    bool in_file;
    bool in_pieces = false;  // through begin_put, 64 KiB at a time
  };
  std::vector<Case> cases = {
      {"blob at the limit stays inline", kLimit, false, false},
      {"blob one byte over the limit", kLimit + 1, false, true},
      {"larger blob", 3 * kLimit + 17, false, true},
      {"manifest over the limit stays inline", 2 * kLimit, true, false},
      {"blob at the limit in pieces stays inline", kLimit, false, false, true},
      {"larger blob in pieces goes to its file", 3 * kLimit + 5, false, true, true},
  };
  std::uint64_t seed = 1;
  std::int64_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = noise(c.size, seed++);
    std::string key = c.manifest ? "manifest:app:" + std::to_string(seed) : key_of(data);
    if (c.in_pieces) {
      auto put = core::block_on(cache->begin_put(key));
      ASSERT_TRUE(put.has_value()) << put.error().flat();
      for (std::size_t at = 0; at < data.size(); at += 64 * 1024) {
        const std::size_t n = std::min<std::size_t>(64 * 1024, data.size() - at);
        ASSERT_TRUE((*put)->write(std::string_view(reinterpret_cast<const char*>(data.data()) + at, n)).has_value());
      }
      EXPECT_FALSE(*cache->contains_blocking(key)) << "nothing is stored before the commit";
      ASSERT_TRUE(core::block_on((*put)->commit()).has_value());
    } else {
      ASSERT_TRUE(cache->put_blocking(key, data).has_value());
    }
    if (!c.manifest) {
      // Opened as a file only when it lives in one, with the same bytes.
      auto opened = cache->open_blob_blocking(key);
      ASSERT_TRUE(opened.has_value()) << opened.error().flat();
      ASSERT_EQ(opened->has_value(), c.in_file);
      if (c.in_file) {
        std::string content(data.size() + 1, '\0');
        EXPECT_EQ(::pread((*opened)->get(), content.data(), content.size(), 0),
                  static_cast<ssize_t>(data.size()));
        content.resize(data.size());
        EXPECT_EQ(content, std::string(data.begin(), data.end()));
      }
    }
    total += static_cast<std::int64_t>(c.size);
    auto where = " FROM blobs WHERE digest = '" + key + "'";
    EXPECT_EQ(raw.integer("SELECT size_bytes" + where), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(raw.integer("SELECT length(data)" + where), c.in_file ? 0 : static_cast<std::int64_t>(c.size));
    if (!c.manifest) {
      ASSERT_EQ(std::filesystem::exists(cache->blob_file(key)), c.in_file);
      if (c.in_file) {
        EXPECT_EQ(read_file(cache->blob_file(key)), std::string(data.begin(), data.end()));
      }
    }
    // Read back by a fresh cache too, which has to hash the file.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      if (pass == 1) cache->forget_verified_files_for_test();
      auto got = cache->get_blocking(key);
      ASSERT_TRUE(got.has_value()) << got.error().flat();
      ASSERT_TRUE(got->has_value());
      EXPECT_TRUE(**got == data);
    }
  }
  // File-backed sizes count in the size sum, and nothing but blobs and no
  // temporary file is left in the directory.
  EXPECT_EQ(raw.integer("SELECT SUM(size_bytes) FROM blobs"), total);
  EXPECT_EQ(dir_entries(cache->blob_directory()).size(), 3u);
}

TEST_F(PersistentCacheTest, EvictionDeletesBlobFiles) {
  // Limit 5 MiB, target 4.5 MiB: a third 2 MiB blob pushes the oldest out.
  auto cache = open(5 << 20);
  ASSERT_TRUE(cache);
  RawDb raw(cache->database_path());
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    Bytes b = noise(2 << 20, 100 + i);
    keys.push_back(key_of(b));
    ASSERT_TRUE(cache->put_blocking(keys.back(), b).has_value());
    raw.exec("UPDATE blobs SET last_accessed = " + std::to_string(10 + i) + " WHERE digest = '" + keys.back() + "'");
  }
  EXPECT_FALSE(*cache->contains_blocking(keys[0]));
  EXPECT_FALSE(std::filesystem::exists(cache->blob_file(keys[0])));
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(*cache->contains_blocking(keys[i]));
    EXPECT_TRUE(std::filesystem::exists(cache->blob_file(keys[i])));
  }
}

TEST_F(PersistentCacheTest, BlobsBeyondTheDatabaseValueLimitAreCached) {
  // A layer larger than the largest value SQLite takes (about 1 GB) is stored
  // as a file, while an inline value of the same size is refused.
  auto cache = open();
  ASSERT_TRUE(cache);
  cache->set_max_blob_size_for_test(PersistentBlobCache::kInlineLimit + 1000);
  Bytes data = noise(3 << 20, 7);
  ASSERT_TRUE(cache->put_blocking(key_of(data), data).has_value());
  auto got = cache->get_blocking(key_of(data));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_TRUE(**got == data);
  auto manifest = cache->put_blocking("manifest:big", data);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_TRUE(manifest.error().has(Errc::CacheDatabase));
}

TEST_F(PersistentCacheTest, DamagedOrMissingFilesAreNeverServed) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& file)> damage;
    bool forget;        // as a new process: nothing verified yet
    bool is_error;      // Corrupted; otherwise a plain miss
    std::string text;   // part of the error message
  };
  std::vector<Case> cases = {
      {"missing file is a miss", [](const auto& f) { std::filesystem::remove(f); }, false, false, ""},
      {"truncated file", [](const auto& f) { std::filesystem::resize_file(f, 1000); }, false, true,
       "holds 1000 bytes, not 2097152"},
      {"longer file", [](const auto& f) { std::ofstream(f, std::ios::app) << "x"; }, false, true,
       "holds 2097153 bytes, not 2097152"},
      {"one byte flipped in place", [](const auto& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(12345);
         io.put('\x5a');
       }, true, true, "does not match its digest"},
      // Written right after the put: too fresh to have been trusted, so even
      // this cache hashes it again.
      {"flipped by another writer right after the put", [](const auto& f) {
         std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
         io.seekp((2 << 20) - 1);
         io.put('\x5a');
       }, false, true, "does not match its digest"},
      {"replaced by another file", [](const auto& f) {
         auto other = f.string() + ".other";
         std::ofstream(other, std::ios::binary) << std::string(2 << 20, 'q');
         std::filesystem::rename(other, f);
       }, false, true, "does not match its digest"},
  };
  std::uint64_t seed = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir dir;
    auto opened = PersistentBlobCache::open_blocking(dir / "c.sqlite");
    ASSERT_TRUE(opened.has_value());
    auto cache = *opened;
    Bytes data = noise(2 << 20, seed++);
    std::string key = key_of(data);
    // The same for a read of the whole blob and for its file opened to be
    // read in pieces.
    for (bool as_file : {false, true}) {
      SCOPED_TRACE(as_file ? "opened as a file" : "read whole");
      ASSERT_TRUE(cache->put_blocking(key, data).has_value());
      c.damage(cache->blob_file(key));
      if (c.forget) cache->forget_verified_files_for_test();
      core::Result<bool> present = true;
      core::Status failed = core::ok();
      if (as_file) {
        auto got = cache->open_blob_blocking(key);
        if (!got) failed = std::move(got).error();
        else present = got->has_value();
      } else {
        auto got = cache->get_blocking(key);
        if (!got) failed = std::move(got).error();
        else present = got->has_value();
      }
      if (c.is_error) {
        ASSERT_FALSE(failed.has_value());
        EXPECT_TRUE(failed.error().has(Errc::CacheCorrupted));
        EXPECT_NE(failed.error().message().find(key), std::string::npos) << failed.error().message();
        EXPECT_NE(failed.error().message().find(c.text), std::string::npos) << failed.error().message();
      } else {
        ASSERT_TRUE(failed.has_value()) << failed.error().flat();
        EXPECT_FALSE(*present);
      }
      // Row and file are gone either way; a new put heals the entry.
      EXPECT_FALSE(*cache->contains_blocking(key));
      EXPECT_FALSE(std::filesystem::exists(cache->blob_file(key)));
    }
    ASSERT_TRUE(cache->put_blocking(key, data).has_value());
    auto again = cache->get_blocking(key);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_TRUE(**again == data);
  }
}

TEST_F(PersistentCacheTest, AVerifiedFileIsHashedAgainOnceReplaced) {
  auto cache = open();
  ASSERT_TRUE(cache);
  cache->trust_fresh_files_for_test();
  Bytes data = noise(2 << 20, 60);
  std::string key = key_of(data);
  ASSERT_TRUE(cache->put_blocking(key, data).has_value());
  ASSERT_TRUE(cache->get_blocking(key)->has_value());  // hashed and now trusted
  ASSERT_TRUE(cache->get_blocking(key)->has_value());
  auto file = cache->blob_file(key);
  auto other = file.string() + ".other";
  std::ofstream(other, std::ios::binary) << std::string(2 << 20, 'q');
  std::filesystem::rename(other, file);
  auto got = cache->get_blocking(key);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().has(Errc::CacheCorrupted));
}

TEST_F(PersistentCacheTest, ConcurrentPutsAndGetsOfFileBackedBlobs) {
  // Threads write the same blob at once (each through its own temporary
  // file) and their own ones, reading every one back while others write.
  auto cache = open();
  ASSERT_TRUE(cache);
  const Bytes shared = noise(2 << 20, 70);
  constexpr int kThreads = 4;
  std::vector<Bytes> own;
  for (int t = 0; t < kThreads; ++t) own.push_back(noise((1 << 20) + 4096 * (t + 1), 71 + t));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const Bytes* b : {&shared, static_cast<const Bytes*>(&own[t])}) {
          if (!cache->put_blocking(key_of(*b), *b)) ++failures;
          auto got = cache->get_blocking(key_of(*b));
          if (!got || !got->has_value() || **got != *b) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Only the blobs themselves are left: no temporary file survives.
  EXPECT_EQ(dir_entries(cache->blob_directory()).size(), static_cast<std::size_t>(kThreads + 1));
}

TEST_F(PersistentCacheTest, RowsWithInlineDataFromOlderDatabasesStayReadable) {
  // A database written before files existed holds large blobs inline; they
  // are served, checked, and evicted as before, beside file-backed rows.
  Bytes old_large = noise((1 << 20) + 4096, 9);
  Bytes old_small = noise(500, 10);
  {
    auto cache = open();
    ASSERT_TRUE(cache);
  }
  {
    RawDb raw(dir_ / "blobs.sqlite");
    raw.store(key_of(old_large), old_large);
    raw.store(key_of(old_small), old_small);
  }
  auto cache = open();
  ASSERT_TRUE(cache);
  Bytes fresh = noise((1 << 20) + 8192, 11);
  ASSERT_TRUE(cache->put_blocking(key_of(fresh), fresh).has_value());
  for (const Bytes* b : {&old_large, &old_small, &fresh}) {
    auto got = cache->get_blocking(key_of(*b));
    ASSERT_TRUE(got.has_value() && got->has_value()) << (got ? "miss" : got.error().flat());
    EXPECT_TRUE(**got == *b);
  }
  EXPECT_FALSE(std::filesystem::exists(cache->blob_file(key_of(old_large))));
  // A new put of an old inline blob moves it to a file.
  ASSERT_TRUE(cache->put_blocking(key_of(old_large), old_large).has_value());
  EXPECT_TRUE(std::filesystem::exists(cache->blob_file(key_of(old_large))));
  RawDb raw(dir_ / "blobs.sqlite");
  EXPECT_EQ(raw.integer("SELECT length(data) FROM blobs WHERE digest = '" + key_of(old_large) + "'"), 0);
}

TEST_F(PersistentCacheTest, WriterKilledMidBlobLeavesNoFileUnderTheDigestName) {
  Bytes data = noise(4 << 20, 12);
  std::string key = key_of(data);
  {
    auto cache = open();  // creates the database before the child uses it
    ASSERT_TRUE(cache);
  }
  // The child's file-size limit kills it (SIGXFSZ) in the middle of writing
  // the blob, as a crash or power loss would stop it.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    auto c = PersistentBlobCache::open_blocking(dir_ / "blobs.sqlite");
    if (!c) ::_exit(3);
    // Keep the database itself writable below the limit: only the blob's
    // write crosses it.
    rlimit fsize{1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &fsize);
    (void)(*c)->put_blocking(key, data);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  const auto left = dir_entries(dir_ / "blobs.sqlite.blobs" / "sha256");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".tmp-" + key.substr(7) + "-")) << left[0];

  auto cache = open();
  ASSERT_TRUE(cache);
  EXPECT_FALSE(std::filesystem::exists(cache->blob_file(key)));
  auto got = cache->get_blocking(key);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // The half-written temporary file went with the opening: its writer, who
  // held it locked, is gone.
  EXPECT_TRUE(dir_entries(cache->blob_directory()).empty());
  // And the blob can be stored now.
  ASSERT_TRUE(cache->put_blocking(key, data).has_value());
  EXPECT_TRUE(std::filesystem::exists(cache->blob_file(key)));
}

// Opening the cache removes the temporary files whose writer is gone, by
// their writer's lock, and leaves those of living writers alone: another
// process, another cache of this process, or a writer of an earlier version
// (which locked nothing) whose process still runs.
TEST_F(PersistentCacheTest, OpeningRemovesOnlyTheTemporaryFilesOfWritersThatAreGone) {
  KORVAN_REQUIRE(korvan::testing::have_program("flock"), "flock (util-linux)");
  const Bytes data = noise(3 * PersistentBlobCache::kInlineLimit, 21);
  const std::string key = key_of(data);
  auto writer = open();
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->put_blocking(key_of(noise(2 * PersistentBlobCache::kInlineLimit, 22)),
                                   noise(2 * PersistentBlobCache::kInlineLimit, 22)).has_value());
  const std::filesystem::path blobs = writer->blob_directory();
  const std::string hex = key.substr(7);
  auto put = core::block_on(writer->begin_put(key));
  ASSERT_TRUE(put.has_value()) << put.error().flat();
  ASSERT_TRUE((*put)->write(std::string_view(reinterpret_cast<const char*>(data.data()), 1 << 20)).has_value());
  std::string in_progress;
  for (const auto& name : dir_entries(blobs))
    if (name.starts_with(".tmp-")) in_progress = name;
  ASSERT_FALSE(in_progress.empty());

  // An ended process's pid, for a file of an earlier version's writer.
  auto ended = korvan::testing::TestProcess::start({"true"}, {}, dir_ / "ended.log");
  ASSERT_TRUE(korvan::testing::wait_until([&] { return !ended->running(); }, std::chrono::seconds(30)));
  const std::string gone_pid = std::to_string(ended->pid());
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    std::string name;
    enum { Unlocked, HeldByLiveProcess, HeldByKilledProcess } writer;
    bool day_old;
    bool kept;
  };
  const std::vector<Case> cases = {
      {".tmp-" + hex + "-Live01", Case::HeldByLiveProcess, false, true},
      {".tmp-" + hex + "-Kill01", Case::HeldByKilledProcess, false, false},
      {".tmp-" + hex + "-Idle01", Case::Unlocked, false, false},
      {".tmp-" + hex + "-" + gone_pid + "-0", Case::Unlocked, false, false},  // an earlier version's, ended
      {".tmp-" + hex + "-" + own_pid + "-1", Case::Unlocked, false, true},    // an earlier version's, running
      {".tmp-" + hex + "-" + own_pid + "-2", Case::Unlocked, true, false},    // ... for a day: stuck
      {".tmp-odd", Case::Unlocked, false, true},
      {".tmp-odd-old", Case::Unlocked, true, false},
      {"notes.tmp-" + hex, Case::Unlocked, true, true},
  };
  std::vector<std::unique_ptr<korvan::testing::TestProcess>> holders;
  for (const auto& c : cases) {
    korvan::testing::write_file(blobs / c.name, "part of a blob");
    if (c.writer != Case::Unlocked) holders.push_back(korvan::testing::start_lock_holder(blobs / c.name, dir_ / "holder.log"));
    if (c.writer == Case::HeldByKilledProcess) {
      ASSERT_EQ(::kill(holders.back()->pid(), SIGKILL), 0);
      holders.back()->stop();
    }
    if (c.day_old)
      std::filesystem::last_write_time(blobs / c.name,
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(25));
  }

  auto second = open();
  ASSERT_TRUE(second);
  std::vector<std::string> expected = {in_progress, key_of(noise(2 * PersistentBlobCache::kInlineLimit, 22)).substr(7)};
  for (const auto& c : cases)
    if (c.kept) expected.push_back(c.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir_entries(blobs), expected);

  // The writer of this process goes on undisturbed.
  ASSERT_TRUE((*put)->write(std::string_view(reinterpret_cast<const char*>(data.data()) + (1 << 20),
                                             data.size() - (1 << 20)))
                  .has_value());
  ASSERT_TRUE(core::block_on((*put)->commit()).has_value());
  auto got = second->get_blocking(key);
  ASSERT_TRUE(got.has_value()) << got.error().flat();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(**got == data);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Blob files, their temporary files and their directories are only ours,
// whatever the umask.
TEST_F(PersistentCacheTest, BlobFilesAreOnlyOursWhateverTheUmask) {
  const mode_t old = ::umask(0);
  auto cache = open();
  ASSERT_TRUE(cache);
  const Bytes whole = noise(2 * PersistentBlobCache::kInlineLimit, 31);
  const Bytes pieces = noise(2 * PersistentBlobCache::kInlineLimit, 32);
  const bool stored = cache->put_blocking(key_of(whole), whole).has_value();
  auto put = core::block_on(cache->begin_put(key_of(pieces)));
  ::umask(old);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(put.has_value()) << put.error().flat();
  ASSERT_TRUE((*put)->write(std::string_view(reinterpret_cast<const char*>(pieces.data()), pieces.size())).has_value());
  std::size_t temps = 0;
  for (const auto& name : dir_entries(cache->blob_directory()))
    if (name.starts_with(".tmp-") && ++temps) EXPECT_EQ(mode_of(cache->blob_directory() / name), 0600u) << name;
  EXPECT_EQ(temps, 1u);
  ASSERT_TRUE(core::block_on((*put)->commit()).has_value());
  EXPECT_EQ(mode_of(cache->blob_directory().parent_path()), 0700u);
  EXPECT_EQ(mode_of(cache->blob_directory()), 0700u);
  EXPECT_EQ(mode_of(cache->blob_file(key_of(whole))), 0600u);
  EXPECT_EQ(mode_of(cache->blob_file(key_of(pieces))), 0600u);
  EXPECT_EQ(dir_entries(cache->blob_directory()).size(), 2u);
}

}  // namespace
}  // namespace korvan::registry::persistent_cache_test
