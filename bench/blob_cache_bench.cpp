// Persistent blob cache put/get at 1 KB, 1 MB and 100 MB beside references
// doing the same required work, in the same run, alternating which goes
// first, medians of at least 5 samples:
//
// - every size: a raw sqlite3 loop on the same table and settings that does
//   what the cache must do per operation: the digest check of the bytes on
//   put and on get, the size query after a put and the access-time update
//   after a get. Blobs stay inline in the raw table at every size.
// - 100 MB (a file-backed blob): reading the blob's file into a fresh byte
//   vector, bare and with the digest check; and writing a file the way the
//   cache does (digest, write, fsync, rename, directory fsync).
//
// The cache hashes a file-backed blob on its first get and trusts the same,
// unchanged file afterwards once its change time has settled (2 s), so the
// 100 MB gets are shown both ways: the first get (hashing) and a later one.
//
//   blob_cache_bench [--dir SCRATCH] [--samples N]

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "registry/src/persistent_cache.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;
using korvan::registry::Bytes;
using korvan::registry::compute_sha256_digest;

namespace {

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reference: the same table, settings and statements, driven directly,
// doing the same checks and bookkeeping as the cache.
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
    exec(db_, "CREATE INDEX IF NOT EXISTS idx_size ON blobs(last_accessed, size_bytes, digest)");
    sqlite3_prepare_v2(db_,
                       "INSERT OR REPLACE INTO blobs (digest, data, size_bytes, created_at, last_accessed) VALUES (?, "
                       "?, ?, ?, ?)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT data FROM blobs WHERE digest = ?", -1, &select_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT SUM(size_bytes) FROM blobs", -1, &total_, nullptr);
    sqlite3_prepare_v2(db_, "UPDATE blobs SET last_accessed = ? WHERE digest = ?", -1, &touch_, nullptr);
  }
  ~RawSqlite() {
    for (auto* s : {insert_, select_, total_, touch_}) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  bool put(const std::string& key, const Bytes& data) {
    if (compute_sha256_digest(data) != key) return false;
    auto now = now_s();
    sqlite3_bind_text(insert_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob64(insert_, 2, data.data(), data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(data.size()));
    sqlite3_bind_int64(insert_, 4, now);
    sqlite3_bind_int64(insert_, 5, now);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    ok = ok && sqlite3_step(total_) == SQLITE_ROW && sqlite3_column_int64(total_, 0) > 0;
    sqlite3_reset(total_);
    return ok;
  }
  bool get(const std::string& key, Bytes& out) {
    sqlite3_bind_text(select_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(select_) == SQLITE_ROW;
    if (ok) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select_, 0));
      korvan::registry::ByteView stored(p, static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
      ok = compute_sha256_digest(stored) == key;
      if (ok) out.assign(stored.begin(), stored.end());
    }
    sqlite3_reset(select_);
    sqlite3_bind_int64(touch_, 1, now_s());
    sqlite3_bind_text(touch_, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    ok = ok && sqlite3_step(touch_) == SQLITE_DONE;
    sqlite3_reset(touch_);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* total_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
};

// A whole file into a fresh byte vector, the plain way.
bool read_file(const fs::path& path, Bytes& out, bool check_digest, const std::string& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  ::fstat(fd, &st);
  Bytes buf(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + done, buf.size() - done);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (done != buf.size()) return false;
  if (check_digest && compute_sha256_digest(buf) != key) return false;
  out = std::move(buf);
  return true;
}

// A file written as the cache writes one: digest, temp file, fsync, rename,
// directory fsync.
bool write_file(const fs::path& dir, const std::string& key, const Bytes& data) {
  if (compute_sha256_digest(data) != key) return false;
  fs::path tmp = dir / ".tmp-ref", dest = dir / key.substr(7);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  bool ok = done == data.size() && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), dest.c_str()) == 0;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

// Runs `ours` and `theirs` once each per sample, alternating which goes first.
template <class A, class B>
bool paired(int samples, std::vector<double>& ours_t, std::vector<double>& theirs_t, A ours, B theirs) {
  for (int i = 0; i < samples; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      bool ours_now = (turn == 0) == (i % 2 == 0);
      auto start = Clock::now();
      if (!(ours_now ? ours(i) : theirs(i))) return false;
      (ours_now ? ours_t : theirs_t).push_back(korvan::bench::seconds_since(start));
    }
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "benchmark failed: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path scratch = fs::temp_directory_path() / ("korvan-cache-bench-" + std::to_string(::getpid()));
  int big_samples = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) scratch = argv[++i];
    if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) big_samples = std::max(5, std::atoi(argv[++i]));
  }
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  std::printf("scratch %s; references do the same digest check, size query and access-time update\n",
              scratch.c_str());

  struct Case {
    const char* name;
    std::size_t size;
    int count;
  };
  std::vector<Case> cases = {
      {"1 KB", 1024, 2000}, {"1 MB", 1 << 20, 200}, {"100 MB", 100u << 20, big_samples}};
  std::mt19937_64 rng(7);
  for (const auto& c : cases) {
    const bool big = c.size > korvan::registry::PersistentBlobCache::kInlineLimit;
    Bytes data(c.size);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Each blob differs in its first bytes; keys are computed beforehand.
    auto variant = [&](int i) { std::memcpy(data.data(), &i, std::min(sizeof i, data.size())); };
    std::vector<std::string> keys;
    for (int i = 0; i < c.count; ++i) {
      variant(i);
      keys.push_back(compute_sha256_digest(data));
    }

    fs::path dir = scratch / c.name;
    fs::create_directories(dir / "ref-files");
    auto opened = korvan::registry::PersistentBlobCache::open_blocking(dir / "ours.sqlite");
    if (!opened) return fail(opened.error().flat().c_str());
    auto cache = *opened;
    RawSqlite raw(dir / "raw.sqlite");

    std::vector<double> ours_put, raw_put, ours_get, raw_get;
    bool ok = paired(
        c.count, ours_put, raw_put,
        [&](int i) {
          variant(i);
          return cache->put_blocking(keys[i], data).has_value();
        },
        [&](int i) {
          variant(i);
          return raw.put(keys[i], data);
        });
    if (!ok) return fail("put");
    korvan::bench::report(std::string("cache put ") + c.name, korvan::bench::median(ours_put),
                          "raw sqlite3, same work", korvan::bench::median(raw_put));
    if (big) {
      std::vector<double> ours_t, file_t;
      ok = paired(
          c.count, ours_t, file_t,
          [&](int i) {
            variant(i);
            return cache->put_blocking(keys[i], data).has_value();
          },
          [&](int i) {
            variant(i);
            return write_file(dir / "ref-files", keys[i], data);
          });
      if (!ok) return fail("file put");
      korvan::bench::report(std::string("cache put ") + c.name, korvan::bench::median(ours_t),
                            "sha256+write+fsync+rename", korvan::bench::median(file_t));
      // Let the files' change times settle, so a verified get is trusted later.
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    }

    Bytes out;
    auto ours_get_fn = [&](int i) {
      auto got = cache->get_blocking(keys[i]);
      return got && got->has_value();
    };
    ok = paired(c.count, ours_get, raw_get, ours_get_fn, [&](int i) { return raw.get(keys[i], out); });
    if (!ok) return fail("get");
    korvan::bench::report(std::string(big ? "cache first get " : "cache get ") + c.name,
                          korvan::bench::median(ours_get), "raw sqlite3, same work", korvan::bench::median(raw_get));
    if (big) {
      // The first gets above hashed and verified every file; these are
      // served by size check alone.
      auto file = [&](int i) { return cache->blob_file(keys[i]); };
      std::vector<double> ours_t, file_t;
      ok = paired(c.count, ours_t, file_t, ours_get_fn,
                  [&](int i) { return read_file(file(i), out, false, keys[i]); });
      if (!ok) return fail("file get");
      korvan::bench::report(std::string("cache later get ") + c.name, korvan::bench::median(ours_t),
                            "bare file read", korvan::bench::median(file_t));
      auto fresh = korvan::registry::PersistentBlobCache::open_blocking(dir / "ours.sqlite");
      if (!fresh) return fail(fresh.error().flat().c_str());
      ours_t.clear();
      file_t.clear();
      ok = paired(
          c.count, ours_t, file_t,
          [&](int i) {
            auto got = (*fresh)->get_blocking(keys[i]);
            return got && got->has_value();
          },
          [&](int i) { return read_file(file(i), out, true, keys[i]); });
      if (!ok) return fail("file get with digest");
      korvan::bench::report(std::string("cache first get ") + c.name, korvan::bench::median(ours_t),
                            "file read + sha256", korvan::bench::median(file_t));
    }
  }
  fs::remove_all(scratch);
  return 0;
}
