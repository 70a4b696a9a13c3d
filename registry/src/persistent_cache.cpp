#include "registry/src/persistent_cache.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kTarget = "korvan_registry::persistent_cache";
constexpr int kMaxConnections = 5;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS blobs (\n"
    "    digest TEXT PRIMARY KEY NOT NULL,\n"
    "    data BLOB NOT NULL,\n"
    "    size_bytes INTEGER NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    last_accessed INTEGER NOT NULL\n"
    ")";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_blobs_last_accessed ON blobs(last_accessed)";
// SQLite stores `size_bytes` and `last_accessed` after the blob, so reading
// them from the table walks every overflow page of every row: the size check
// after each put would read the whole cache. This covering index answers the
// size sum and the eviction order without touching the blobs.
constexpr const char* kCreateSizeIndex =
    "CREATE INDEX IF NOT EXISTS idx_blobs_lru_size ON blobs(last_accessed, size_bytes, digest)";

enum Stmt { kRead, kTouch, kStore, kTotal, kCandidates, kEvict, kExists, kStmtCount };
constexpr std::array<const char*, kStmtCount> kSql = {
    "SELECT data FROM blobs WHERE digest = ?",
    "UPDATE blobs SET last_accessed = ? WHERE digest = ?",
    "INSERT OR REPLACE INTO blobs (digest, data, size_bytes, created_at, last_accessed)\n"
    "VALUES (?, ?, ?, ?, ?)",
    "SELECT SUM(size_bytes) FROM blobs",
    "SELECT digest, size_bytes FROM blobs ORDER BY last_accessed ASC",
    "DELETE FROM blobs WHERE digest = ?",
    "SELECT EXISTS(SELECT 1 FROM blobs WHERE digest = ?)",
};

std::int64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

// The path as the log shows it: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One pooled connection with its prepared statements.
struct Connection {
  sqlite3* db = nullptr;
  std::array<sqlite3_stmt*, kStmtCount> stmts{};

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto* s : stmts) sqlite3_finalize(s);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  std::string last_error() const {
    return std::string(sqlite3_errmsg(db)) + " (code " + std::to_string(sqlite3_extended_errcode(db)) + ")";
  }

  // A prepared statement, reset and unbound when the guard ends.
  core::Result<sqlite3_stmt*> stmt(Stmt id) {
    if (stmts[id] == nullptr) {
      if (sqlite3_prepare_v3(db, kSql[id], -1, SQLITE_PREPARE_PERSISTENT, &stmts[id], nullptr) != SQLITE_OK) {
        stmts[id] = nullptr;
        return core::Error::make(last_error());
      }
    }
    return stmts[id];
  }

  core::Status exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg != nullptr ? msg : sqlite3_errstr(sqlite3_extended_errcode(db));
      sqlite3_free(msg);
      return core::Error::make(text + " (code " + std::to_string(sqlite3_extended_errcode(db)) + ")");
    }
    return core::ok();
  }
};

// Resets a statement after use so it releases its read snapshot and bindings.
class StmtUse {
 public:
  explicit StmtUse(sqlite3_stmt* s) : s_(s) {}
  ~StmtUse() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtUse(const StmtUse&) = delete;
  StmtUse& operator=(const StmtUse&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

core::Result<std::unique_ptr<Connection>> open_connection(const std::string& path) {
  auto conn = std::make_unique<Connection>();
  // Each connection is used by one thread at a time (the pool hands it out
  // exclusively), so SQLite's per-connection mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &conn->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = conn->db != nullptr ? conn->last_error()
                                           : std::string(sqlite3_errstr(rc)) + " (code " + std::to_string(rc) + ")";
    return core::Error::make(text);
  }
  sqlite3_extended_result_codes(conn->db, 1);
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000", "PRAGMA synchronous = NORMAL"})
    KORVAN_TRY(conn->exec(pragma));
  return conn;
}

class Pool;

class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  ~Lease();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// At most kMaxConnections connections, opened on demand and kept for reuse.
class Pool {
 public:
  explicit Pool(std::string path) : path_(std::move(path)) {}

  core::Result<Lease> acquire() {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + kAcquireTimeout;
    while (idle_.empty() && open_ >= kMaxConnections) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= kMaxConnections)
        return core::Error::make("pool timed out while waiting for an open connection");
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    ++open_;
    lock.unlock();
    auto conn = open_connection(path_);
    if (!conn) {
      std::lock_guard relock(mu_);
      --open_;
      cv_.notify_one();
      return std::move(conn).error();
    }
    return Lease(this, std::move(*conn));
  }

  // Takes a connection opened outside the pool (the one that created the
  // schema) as one of its own.
  void adopt(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    release(std::move(conn));
  }

  void release(std::unique_ptr<Connection> conn) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(conn));
    }
    cv_.notify_one();
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
};

Lease::~Lease() {
  if (conn_) pool_->release(std::move(conn_));
}

core::Error db_error(std::string_view what, const core::Error& cause) {
  return CacheError::database(std::string(what) + cause.flat());
}

core::Error db_error(std::string_view what, const Connection& conn) {
  return CacheError::database(std::string(what) + conn.last_error());
}

}  // namespace

struct PersistentBlobCache::Impl {
  std::filesystem::path path;
  std::uint64_t max_size;
  std::uint64_t max_blob_size;
  Pool pool;

  Impl(std::filesystem::path p, std::uint64_t max, std::uint64_t max_blob)
      : path(std::move(p)), max_size(max), max_blob_size(max_blob), pool(path.string()) {}

  // Deletes one row; used for eviction and for dropping damaged data.
  core::Status evict(Connection& conn, const std::string& digest) {
    auto st = conn.stmt(kEvict);
    if (!st) return db_error("failed to delete blob: ", st.error());
    StmtUse use(*st);
    sqlite3_bind_text(*st, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
    if (sqlite3_step(*st) != SQLITE_DONE) return db_error("failed to delete blob: ", conn);
    return core::ok();
  }
};

PersistentBlobCache::PersistentBlobCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersistentBlobCache::~PersistentBlobCache() = default;

const std::filesystem::path& PersistentBlobCache::database_path() const { return impl_->path; }
std::uint64_t PersistentBlobCache::max_size() const { return impl_->max_size; }
std::uint64_t PersistentBlobCache::max_blob_size() const { return impl_->max_blob_size; }

core::Task<core::Result<std::shared_ptr<PersistentBlobCache>>> PersistentBlobCache::open(
    std::filesystem::path path, std::uint64_t max_size) {
  co_return co_await core::run_blocking([&] { return open_blocking(path, max_size); });
}

core::Result<std::shared_ptr<PersistentBlobCache>> PersistentBlobCache::open_blocking(
    const std::filesystem::path& path, std::uint64_t max_size) {
  std::error_code ec;
  std::filesystem::path db_path = path;
  if (std::filesystem::is_directory(path, ec)) db_path = path / kDirectoryFileName;

  if (db_path.has_parent_path()) {
    std::filesystem::create_directories(db_path.parent_path(), ec);
    if (ec) return CacheError::io(core::Error::from_errno(ec.value()));
  }

  auto first = open_connection(db_path.string());
  if (!first) return db_error("failed to open database: ", first.error());
  if (auto st = (*first)->exec(kCreateTable); !st) return db_error("failed to create blobs table: ", st.error());
  if (auto st = (*first)->exec(kCreateIndex); !st) return db_error("failed to create index: ", st.error());
  if (auto st = (*first)->exec(kCreateSizeIndex); !st) return db_error("failed to create index: ", st.error());

  // A row holds the key and a few integers beside the data; keep a margin so
  // a blob that passes this limit also fits the row.
  std::uint64_t row_limit = static_cast<std::uint64_t>(sqlite3_limit((*first)->db, SQLITE_LIMIT_LENGTH, -1));
  std::uint64_t max_blob = row_limit > 1024 ? row_limit - 1024 : 0;

  auto impl = std::make_unique<Impl>(db_path, max_size, max_blob);
  impl->pool.adopt(std::move(*first));
  KORVAN_INFO(kTarget, "Opened persistent blob cache at " + quoted(db_path.string()));
  return std::shared_ptr<PersistentBlobCache>(new PersistentBlobCache(std::move(impl)));
}

core::Task<core::Result<std::optional<Bytes>>> PersistentBlobCache::get(std::string key) {
  co_return co_await core::run_blocking([&] { return get_blocking(key); });
}

core::Task<core::Status> PersistentBlobCache::put(std::string key, ByteView data) {
  co_return co_await core::run_blocking([&] { return put_blocking(key, data); });
}

core::Task<core::Result<bool>> PersistentBlobCache::contains(std::string key) {
  co_return co_await core::run_blocking([&] { return contains_blocking(key); });
}

core::Result<std::optional<Bytes>> PersistentBlobCache::get_blocking(const std::string& key) {
  KORVAN_TRY(validate_cache_key(key));
  auto lease = impl_->pool.acquire();
  if (!lease) return db_error("failed to get blob: ", lease.error());
  Connection& conn = **lease;
  Bytes out;
  {
    auto st = conn.stmt(kRead);
    if (!st) return db_error("failed to get blob: ", st.error());
    StmtUse use(*st);
    sqlite3_bind_text(*st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_DONE) return std::optional<Bytes>();
    if (rc != SQLITE_ROW) return db_error("failed to get blob: ", conn);
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(*st, 0));
    int n = sqlite3_column_bytes(*st, 0);
    if (p == nullptr && n > 0) return db_error("failed to get blob: ", conn);
    ByteView stored(p, static_cast<std::size_t>(n));
    // Check before copying: damaged data at rest is dropped, never served.
    if (auto ok = check_read_digest(key, stored); !ok) {
      sqlite3_reset(*st);
      (void)impl_->evict(conn, key);
      KORVAN_WARN(kTarget, "Dropped a cached blob that no longer matches its digest", {{"key", key}});
      return std::move(ok).error();
    }
    out.assign(stored.begin(), stored.end());
  }
  // Marking the row as used is best effort: a failure changes nothing for the caller.
  if (auto st = conn.stmt(kTouch)) {
    StmtUse use(*st);
    sqlite3_bind_int64(*st, 1, now_seconds());
    sqlite3_bind_text(*st, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    (void)sqlite3_step(*st);
  }
  return std::optional<Bytes>(std::move(out));
}

core::Status PersistentBlobCache::put_blocking(const std::string& key, ByteView data) {
  KORVAN_TRY(validate_cache_key(key));
  // Checked before hashing: a blob SQLite cannot hold fails at once, naming
  // itself and the limit rather than surfacing as a generic "too big".
  if (data.size() > impl_->max_blob_size) {
    return CacheError::database("failed to insert blob: " + key + " is " + std::to_string(data.size()) +
                                " bytes, more than the " + std::to_string(impl_->max_blob_size) +
                                " bytes the database accepts in one value");
  }
  KORVAN_TRY(check_put_digest(key, data));
  auto lease = impl_->pool.acquire();
  if (!lease) return db_error("failed to insert blob: ", lease.error());
  Connection& conn = **lease;
  const std::int64_t now = now_seconds();
  {
    auto st = conn.stmt(kStore);
    if (!st) return db_error("failed to insert blob: ", st.error());
    StmtUse use(*st);
    sqlite3_bind_text(*st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    // A zero-length blob must still bind as a blob, not as NULL.
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob64(*st, 2, data.empty() ? &kEmpty : data.data(), data.size(), SQLITE_STATIC);
    sqlite3_bind_int64(*st, 3, static_cast<std::int64_t>(data.size()));
    sqlite3_bind_int64(*st, 4, now);
    sqlite3_bind_int64(*st, 5, now);
    if (sqlite3_step(*st) != SQLITE_DONE) return db_error("failed to insert blob: ", conn);
  }
  KORVAN_DEBUG(kTarget, "Stored blob " + key + " (" + std::to_string(data.size()) + " bytes)");

  std::uint64_t total = 0;
  {
    auto st = conn.stmt(kTotal);
    if (!st) return db_error("failed to get cache size: ", st.error());
    StmtUse use(*st);
    if (sqlite3_step(*st) != SQLITE_ROW) return db_error("failed to get cache size: ", conn);
    if (sqlite3_column_type(*st, 0) != SQLITE_NULL) {
      auto v = sqlite3_column_int64(*st, 0);
      total = v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
  }
  if (total <= impl_->max_size) return core::ok();

  // 90 % of the limit, truncated towards zero and clamped to the unsigned range.
  double target_d = static_cast<double>(impl_->max_size) * 0.9;
  std::uint64_t target = target_d <= 0 ? 0
                         : target_d >= 18446744073709551615.0 ? UINT64_MAX
                                                             : static_cast<std::uint64_t>(target_d);
  std::uint64_t to_evict = total > target ? total - target : 0;
  KORVAN_INFO(kTarget, "Cache size " + std::to_string(total) + " exceeds limit " + std::to_string(impl_->max_size) +
                           ", evicting " + std::to_string(to_evict) + " bytes");

  std::vector<std::string> selected;
  std::uint64_t freed = 0;
  {
    auto st = conn.stmt(kCandidates);
    if (!st) return db_error("failed to get blobs for eviction: ", st.error());
    StmtUse use(*st);
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    int rc;
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
      const auto* d = reinterpret_cast<const char*>(sqlite3_column_text(*st, 0));
      int dn = sqlite3_column_bytes(*st, 0);
      auto size = sqlite3_column_int64(*st, 1);
      rows.emplace_back(std::string(d != nullptr ? d : "", static_cast<std::size_t>(dn)),
                        size < 0 ? 0 : static_cast<std::uint64_t>(size));
    }
    if (rc != SQLITE_DONE) return db_error("failed to get blobs for eviction: ", conn);
    for (auto& [digest, size] : rows) {
      if (freed >= to_evict) break;
      selected.push_back(std::move(digest));
      freed += size;
    }
  }
  for (const auto& digest : selected) KORVAN_TRY(impl_->evict(conn, digest));
  KORVAN_INFO(kTarget, "Evicted " + std::to_string(selected.size()) + " blobs (" + std::to_string(freed) +
                           " bytes) from cache");
  return core::ok();
}

core::Result<bool> PersistentBlobCache::contains_blocking(const std::string& key) {
  KORVAN_TRY(validate_cache_key(key));
  auto lease = impl_->pool.acquire();
  if (!lease) return db_error("failed to check blob: ", lease.error());
  Connection& conn = **lease;
  auto st = conn.stmt(kExists);
  if (!st) return db_error("failed to check blob: ", st.error());
  StmtUse use(*st);
  sqlite3_bind_text(*st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (sqlite3_step(*st) != SQLITE_ROW) return db_error("failed to check blob: ", conn);
  return sqlite3_column_int64(*st, 0) != 0;
}

}  // namespace korvan::registry
