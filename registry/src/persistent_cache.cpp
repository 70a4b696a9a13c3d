#include "registry/src/persistent_cache.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/held_temp.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kTarget = "korvan_registry::persistent_cache";
constexpr int kMaxConnections = 5;
constexpr auto kAcquireTimeout = std::chrono::seconds(30);
// How long a connection waits for a lock another connection or process holds.
constexpr std::chrono::milliseconds kBusyTimeout(5000);
// A blob's file is written as ".tmp-<digest hex>-XXXXXX" beside its final
// name, under its writer's lock (core/src/held_temp.hpp) until it is renamed
// into place or removed; one whose lock is free is a killed writer's.
constexpr std::string_view kTempPrefix = ".tmp-";
// Earlier versions named theirs ".tmp-<digest hex>-<pid>-<n>" and locked
// nothing: one of those goes once its process has ended, or when it is this
// old (no blob takes this long to write).
constexpr auto kStaleTempAge = std::chrono::hours(24);
// How old a file's change time must be before a verified read of it is
// trusted for later reads (see Impl::is_settled).
constexpr time_t kSettleSeconds = 2;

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

enum Stmt { kRead, kTouch, kStore, kTotal, kCandidates, kEvict, kExists, kFileSize, kStmtCount };
constexpr std::array<const char*, kStmtCount> kSql = {
    "SELECT data FROM blobs WHERE digest = ?",
    "UPDATE blobs SET last_accessed = ? WHERE digest = ?",
    "INSERT OR REPLACE INTO blobs (digest, data, size_bytes, created_at, last_accessed)\n"
    "VALUES (?, ?, ?, ?, ?)",
    "SELECT SUM(size_bytes) FROM blobs",
    "SELECT digest, size_bytes FROM blobs ORDER BY last_accessed ASC",
    "DELETE FROM blobs WHERE digest = ?",
    "SELECT EXISTS(SELECT 1 FROM blobs WHERE digest = ?)",
    // An empty `data` with a non-zero size marks a file-backed blob. Asked
    // only after the read found an empty `data`: behind a large inline value
    // the size lies past every overflow page, which SQLite would walk again
    // on every read.
    "SELECT size_bytes FROM blobs WHERE digest = ?",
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
  // The busy timeout comes first, so that every later step waits for a lock
  // another process holds. Switching a new database to WAL is the exception:
  // SQLite does not always wait for that lock, so two processes opening one
  // new cache at once (two deploys starting together in one state
  // directory) see SQLITE_BUSY; the switch is tried again within the same
  // time limit.
  const std::string busy_timeout = "PRAGMA busy_timeout = " + std::to_string(kBusyTimeout.count());
  KORVAN_TRY(conn->exec(busy_timeout.c_str()));
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  while (true) {
    auto wal = conn->exec("PRAGMA journal_mode = WAL");
    if (wal) break;
    if ((sqlite3_extended_errcode(conn->db) & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return std::move(wal).error();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  KORVAN_TRY(conn->exec("PRAGMA synchronous = NORMAL"));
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

// The size recorded for a row whose content is in a file of its own;
// nothing when the row has gone meanwhile. Called with `kRead` reset.
core::Result<std::optional<std::uint64_t>> recorded_file_size(Connection& conn, const std::string& key) {
  auto sized = conn.stmt(kFileSize);
  if (!sized) return db_error("failed to get blob: ", sized.error());
  StmtUse use(*sized);
  sqlite3_bind_text(*sized, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(*sized);
  if (rc == SQLITE_DONE) return std::optional<std::uint64_t>();
  if (rc != SQLITE_ROW) return db_error("failed to get blob: ", conn);
  const auto size = sqlite3_column_int64(*sized, 0);
  return std::optional<std::uint64_t>(size > 0 ? static_cast<std::uint64_t>(size) : 0);
}

core::Error file_error(std::string what, const std::filesystem::path& path, int err) {
  return CacheError::io(io_error(what + " " + path.string(), err));
}

// What identifies one version of a file: any write, truncation or
// replacement through the file system changes at least one of these (the
// change time cannot be set from user space).
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

core::Status fsync_dir(const std::filesystem::path& dir) {
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return file_error("failed to open directory", dir, errno);
  if (::fsync(fd.get()) != 0) return file_error("failed to sync directory", dir, errno);
  return core::ok();
}

// Creates `dir` when missing and syncs its parent so the new entry survives a
// crash; an existing directory is left alone.
core::Status ensure_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return file_error("failed to set the mode of", dir, errno);
    return fsync_dir(dir.parent_path());
  }
  if (errno == EEXIST) return core::ok();
  return file_error("failed to create directory", dir, errno);
}

core::Status write_all(int fd, const std::uint8_t* p, std::size_t n, const std::filesystem::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, std::min<std::size_t>(n, 1 << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return file_error("failed to write", path, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return core::ok();
}

// Reads exactly out.size() bytes from the start of `fd`, hashing them as they
// arrive when `hash` is given (chunk by chunk, while the chunk is still in
// the processor's cache). False when the file ends early.
core::Result<bool> read_all(int fd, Bytes& out, core::Sha256* hash, const std::filesystem::path& path) {
  constexpr std::size_t kChunk = 1 << 20;
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = std::min(kChunk, out.size() - done);
    ssize_t r = ::pread(fd, out.data() + done, want, static_cast<off_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return file_error("failed to read", path, errno);
    }
    if (r == 0) return false;
    if (hash != nullptr) hash->update(out.data() + done, static_cast<std::size_t>(r));
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Whether the temporary file at `path` may be a killed writer's, as far as
// its name and age tell; for this version's names the sweep asks the lock.
bool may_be_abandoned_temp(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (!name.starts_with(kTempPrefix)) return false;
  std::vector<std::string_view> parts;
  for (std::string_view rest = std::string_view(name).substr(kTempPrefix.size());;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() == 2 && parts[1].size() == 6) return true;
  if (parts.size() == 3 && !parts[1].empty() && parts[1].size() <= 9 &&
      std::all_of(parts[1].begin(), parts[1].end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(parts[1])));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(path, ec);
  return !ec && written < std::filesystem::file_time_type::clock::now() - kStaleTempAge;
}

}  // namespace

struct PersistentBlobCache::Impl {
  std::filesystem::path path;
  std::filesystem::path blob_root;  // "<database>.blobs"
  std::filesystem::path blob_dir;   // blob_root / "sha256"
  std::uint64_t max_size;
  std::atomic<std::uint64_t> max_blob_size;
  Pool pool;
  std::atomic<time_t> settle_seconds{kSettleSeconds};

  // Files this cache wrote or hashed, by key, so a later get of the same,
  // unchanged file skips hashing it again. Guarded by verified_mu; held only
  // for map operations.
  std::mutex verified_mu;
  std::unordered_map<std::string, FileStamp> verified;

  Impl(std::filesystem::path p, std::uint64_t max, std::uint64_t max_blob)
      : path(std::move(p)),
        blob_root(path.string() + ".blobs"),
        blob_dir(blob_root / "sha256"),
        max_size(max),
        max_blob_size(max_blob),
        pool(path.string()) {}

  std::filesystem::path file_of(std::string_view key) const {
    std::string hex(key.substr(kBlobKeyPrefix.size()));
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return blob_dir / hex;
  }

  // File systems stamp times from a coarse clock (a few milliseconds, or a
  // whole second on some), so a write soon after the stamp may leave every
  // time unchanged. A file whose change time lies well before now cannot be
  // written again without its change time moving forward, so only such a
  // file is remembered as verified.
  bool is_settled(const struct stat& st) const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return st.st_ctim.tv_sec + settle_seconds.load() <= now.tv_sec;
  }

  void remember(const std::string& key, const FileStamp& stamp) {
    std::lock_guard lock(verified_mu);
    verified[key] = stamp;
  }
  void forget(const std::string& key) {
    std::lock_guard lock(verified_mu);
    verified.erase(key);
  }
  bool is_verified(const std::string& key, const FileStamp& stamp) {
    std::lock_guard lock(verified_mu);
    auto it = verified.find(key);
    return it != verified.end() && it->second == stamp;
  }

  // Inserts or replaces the row of `key` (`inline_data` empty for a
  // file-backed blob of `size` bytes whose file is in place), then evicts
  // down to 90 % of the limit when the total is above it.
  core::Status record(const std::string& key, ByteView inline_data, std::uint64_t size);

  // Deletes one row and, for a blob key, its file (absent for inline rows);
  // used for eviction and for dropping damaged data. The row goes first: a
  // crash in between leaves an unreferenced file, never a row without one
  // that `contains` would report.
  core::Status evict(Connection& conn, const std::string& digest) {
    {
      auto st = conn.stmt(kEvict);
      if (!st) return db_error("failed to delete blob: ", st.error());
      StmtUse use(*st);
      sqlite3_bind_text(*st, 1, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
      if (sqlite3_step(*st) != SQLITE_DONE) return db_error("failed to delete blob: ", conn);
    }
    if (!is_manifest_key(digest)) remove_file(digest);
    return core::ok();
  }

  void remove_file(const std::string& key) {
    forget(key);
    auto file = file_of(key);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      KORVAN_WARN(kTarget, "Failed to delete a cached blob file",
                  {{"path", file.string()}, {"error", std::string(std::strerror(errno))}});
    }
  }

  // A fresh temporary file for the blob `key` in the blob directory (made
  // when missing), 0600, held under its writer's lock for as long as `fd`
  // stays open.
  core::Result<core::HeldTemp> create_temp_file(const std::string& key) {
    KORVAN_TRY(ensure_dir(blob_root));
    KORVAN_TRY(ensure_dir(blob_dir));
    auto held = core::create_held_temp(blob_dir, std::string(kTempPrefix) + file_of(key).filename().string() + "-",
                                       core::TempKind::File, 0600);
    if (!held) return CacheError::io(std::move(held).error());
    return std::move(*held);
  }

  // Writes the blob's file under a temporary name, syncs it, renames it to
  // its digest name and syncs the directory; the digest name never shows a
  // partial file, and a crash leaves at most a temporary file behind, which
  // the next opening of the cache removes.
  core::Status write_file(const std::string& key, ByteView data) {
    const auto final_path = file_of(key);
    auto temp = KORVAN_TRY(create_temp_file(key));
    auto fail = [&](core::Error e) -> core::Status {
      ::unlink(temp.path.c_str());
      return e;
    };
    if (auto st = write_all(temp.fd.get(), data.data(), data.size(), temp.path); !st) return fail(std::move(st).error());
    if (::fsync(temp.fd.get()) != 0) return fail(file_error("failed to sync", temp.path, errno));
    if (::rename(temp.path.c_str(), final_path.c_str()) != 0)
      return fail(file_error("failed to rename into place", final_path, errno));
    // Not remembered as verified: its change time is too fresh to tell a
    // later write apart (see is_settled); the first get after it settles
    // hashes it once.
    forget(key);
    return fsync_dir(blob_dir);
  }

  // Removes the temporary files whose writer is gone (killed, or crashed):
  // another process sharing the cache may be writing one right now, and
  // holds its lock while it does.
  void remove_abandoned_temp_files() {
    const core::AbandonedTemps temps{core::TempKind::File, may_be_abandoned_temp, {}};
    for (const auto& removed : core::remove_abandoned_temps(blob_dir, temps))
      KORVAN_DEBUG(kTarget, "Removed the temporary file of an interrupted write", {{"path", removed.string()}});
  }

  enum class FileRead { Ok, Missing, Damaged };

  // Reads a file-backed blob of `size` bytes into `out`. Missing: no file
  // under the digest name. Damaged: the file's size or content does not
  // match (`why` says which).
  core::Result<FileRead> read_file(const std::string& key, std::uint64_t size, Bytes& out, std::string& why) {
    const auto file = file_of(key);
    core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));  // a link is never a blob
    if (!fd.valid()) {
      if (errno == ENOENT) return FileRead::Missing;
      return file_error("failed to open", file, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return file_error("failed to inspect", file, errno);
    if (static_cast<std::uint64_t>(st.st_size) != size) {
      why = "stored file of " + key + " holds " + std::to_string(st.st_size) + " bytes, not " +
            std::to_string(size) + "; the entry was dropped";
      return FileRead::Damaged;
    }
    const FileStamp stamp = FileStamp::of(st);
    const bool trusted = is_verified(key, stamp);
    out.resize(size);
    core::Sha256 hash;
    bool complete = KORVAN_TRY(read_all(fd.get(), out, trusted ? nullptr : &hash, file));
    if (!complete) {
      why = "stored file of " + key + " ended before " + std::to_string(size) + " bytes; the entry was dropped";
      return FileRead::Damaged;
    }
    if (!trusted) {
      std::string digest = hash.finish_digest();
      if (auto ok = check_digest_text(key, digest); !ok) {
        why = ok.error().message();
        return FileRead::Damaged;
      }
      if (is_settled(st)) remember(key, stamp);
    }
    return FileRead::Ok;
  }

  static core::Status check_digest_text(const std::string& key, const std::string& digest) {
    bool same = digest.size() == key.size();
    for (std::size_t i = 0; same && i < key.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == digest[i];
    if (!same)
      return core::Error::make("stored data of " + key + " does not match its digest (got " + digest +
                               "); the entry was dropped");
    return core::ok();
  }
};

PersistentBlobCache::PersistentBlobCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PersistentBlobCache::~PersistentBlobCache() = default;

const std::filesystem::path& PersistentBlobCache::database_path() const { return impl_->path; }
const std::filesystem::path& PersistentBlobCache::blob_directory() const { return impl_->blob_dir; }
std::filesystem::path PersistentBlobCache::blob_file(std::string_view key) const { return impl_->file_of(key); }
std::uint64_t PersistentBlobCache::max_size() const { return impl_->max_size; }
std::uint64_t PersistentBlobCache::max_blob_size() const { return impl_->max_blob_size; }
void PersistentBlobCache::set_max_blob_size_for_test(std::uint64_t limit) { impl_->max_blob_size = limit; }
void PersistentBlobCache::trust_fresh_files_for_test() { impl_->settle_seconds = 0; }
void PersistentBlobCache::forget_verified_files_for_test() {
  std::lock_guard lock(impl_->verified_mu);
  impl_->verified.clear();
}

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
    // Private whatever the umask.
    if (auto made = core::make_dirs_with_mode(db_path.parent_path(), 0700); !made) {
      const auto code = made.error().frames().back().code;
      return CacheError::io(code ? core::Error::from_errno(code.value()) : std::move(made).error());
    }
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
  impl->remove_abandoned_temp_files();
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
  std::uint64_t file_size = 0;  // non-zero: the row is file-backed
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
    if (n == 0 && !is_manifest_key(key)) {
      sqlite3_reset(*st);
      const auto size = KORVAN_TRY(recorded_file_size(conn, key));
      if (!size) return std::optional<Bytes>();  // removed in between
      file_size = *size;
    }
    if (file_size == 0) {
      ByteView stored = n == 0 ? ByteView() : ByteView(p, static_cast<std::size_t>(n));
      // Check before copying: damaged data at rest is dropped, never served.
      if (auto ok = check_read_digest(key, stored); !ok) {
        sqlite3_reset(*st);
        (void)impl_->evict(conn, key);
        KORVAN_WARN(kTarget, "Dropped a cached blob that no longer matches its digest", {{"key", key}});
        return std::move(ok).error();
      }
      out.assign(stored.begin(), stored.end());
    }
  }  // the statement is reset here, ending its read snapshot before any file work
  if (file_size > 0) {
    std::string why;
    auto read = impl_->read_file(key, file_size, out, why);
    if (!read) return std::move(read).error().with_context("failed to get blob: " + key);
    if (*read == Impl::FileRead::Missing) {
      // The file is gone (removed by hand, or by an eviction racing a put of
      // the same key): the blob is simply not cached any more.
      (void)impl_->evict(conn, key);
      KORVAN_WARN(kTarget, "Dropped a cached blob whose file is missing", {{"key", key}});
      return std::optional<Bytes>();
    }
    if (*read == Impl::FileRead::Damaged) {
      (void)impl_->evict(conn, key);
      KORVAN_WARN(kTarget, "Dropped a cached blob that no longer matches its digest", {{"key", key}});
      return CacheError::corrupted(why);
    }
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
  const bool file_backed = !is_manifest_key(key) && data.size() > kInlineLimit;
  // Checked before hashing: a value SQLite cannot hold fails at once, naming
  // itself and the limit rather than surfacing as a generic "too big".
  if (!file_backed && data.size() > impl_->max_blob_size) {
    return CacheError::database("failed to insert blob: " + key + " is " + std::to_string(data.size()) +
                                " bytes, more than the " + std::to_string(impl_->max_blob_size) +
                                " bytes the database accepts in one value");
  }
  KORVAN_TRY(check_put_digest(key, data));
  // The file is in place before its row exists, so a row never names a file
  // still being written. Should the row then fail, the file stays: it holds
  // exactly the bytes of its name, and an older row of the same key may
  // still point at it.
  if (file_backed) {
    if (auto st = impl_->write_file(key, data); !st)
      return std::move(st).error().with_context("failed to insert blob: " + key);
  }
  return impl_->record(key, file_backed ? ByteView() : data, data.size());
}

core::Status PersistentBlobCache::Impl::record(const std::string& key, ByteView inline_data, std::uint64_t size) {
  Impl* impl_ = this;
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
    sqlite3_bind_blob64(*st, 2, inline_data.empty() ? &kEmpty : inline_data.data(), inline_data.size(),
                        SQLITE_STATIC);
    sqlite3_bind_int64(*st, 3, static_cast<std::int64_t>(size));
    sqlite3_bind_int64(*st, 4, now);
    sqlite3_bind_int64(*st, 5, now);
    if (sqlite3_step(*st) != SQLITE_DONE) return db_error("failed to insert blob: ", conn);
  }
  KORVAN_DEBUG(kTarget, "Stored blob " + key + " (" + std::to_string(size) + " bytes)");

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

core::Task<core::Result<std::unique_ptr<BlobPut>>> PersistentBlobCache::begin_put(std::string key) {
  // The pieces go to a temporary file of the blob directory as they come,
  // held under the writer's lock until the writer ends; commit renames it
  // into place (or stores a small blob inline).
  class FilePut final : public BlobPut {
   public:
    FilePut(PersistentBlobCache& cache, std::string key, std::filesystem::path temp, core::UniqueFd fd)
        : cache_(cache), key_(std::move(key)), temp_(std::move(temp)), fd_(std::move(fd)) {}
    ~FilePut() override {
      if (!placed_) ::unlink(temp_.c_str());
    }
    core::Status write(std::string_view piece) override {
      KORVAN_TRY(write_all(fd_.get(), reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(), temp_));
      size_ += piece.size();
      return core::ok();
    }
    core::Task<core::Status> commit() override {
      co_return co_await core::run_blocking([this] { return commit_blocking(); });
    }

   private:
    core::Status commit_blocking() {
      Impl& impl = *cache_.impl_;
      if (size_ <= kInlineLimit) {
        Bytes data(size_);
        bool complete = KORVAN_TRY(read_all(fd_.get(), data, nullptr, temp_));
        if (!complete) return file_error("failed to read", temp_, EIO).with_context("failed to insert blob: " + key_);
        return cache_.put_blocking(key_, data);
      }
      const auto final_path = impl.file_of(key_);
      auto fail = [&](core::Error e) -> core::Status {
        return std::move(e).with_context("failed to insert blob: " + key_);
      };
      if (::fsync(fd_.get()) != 0) return fail(file_error("failed to sync", temp_, errno));
      if (::rename(temp_.c_str(), final_path.c_str()) != 0)
        return fail(file_error("failed to rename into place", final_path, errno));
      placed_ = true;
      impl.forget(key_);
      if (auto synced = fsync_dir(impl.blob_dir); !synced) return fail(std::move(synced).error());
      return impl.record(key_, ByteView(), size_);
    }

    PersistentBlobCache& cache_;
    std::string key_;
    std::filesystem::path temp_;
    core::UniqueFd fd_;
    std::uint64_t size_ = 0;
    bool placed_ = false;
  };

  if (auto valid = validate_cache_key(key); !valid) co_return std::move(valid).error();
  if (is_manifest_key(key)) co_return CacheError::invalid_digest("only blobs are stored piece by piece");
  Impl& impl = *impl_;
  auto temp = co_await core::run_blocking([&] { return impl.create_temp_file(key); });
  if (!temp) co_return std::move(temp).error().with_context("failed to insert blob: " + key);
  co_return std::unique_ptr<BlobPut>(
      std::make_unique<FilePut>(*this, std::move(key), std::move(temp->path), std::move(temp->fd)));
}

core::Task<core::Result<std::optional<core::UniqueFd>>> PersistentBlobCache::open_blob(std::string key) {
  co_return co_await core::run_blocking([&] { return open_blob_blocking(key); });
}

core::Result<std::optional<core::UniqueFd>> PersistentBlobCache::open_blob_blocking(const std::string& key) {
  using Opened = std::optional<core::UniqueFd>;
  KORVAN_TRY(validate_cache_key(key));
  if (is_manifest_key(key)) return Opened();
  auto lease = impl_->pool.acquire();
  if (!lease) return db_error("failed to get blob: ", lease.error());
  Connection& conn = **lease;
  std::uint64_t size = 0;
  {
    // Whether the row is file-backed: an empty `data` with a size.
    auto st = conn.stmt(kRead);
    if (!st) return db_error("failed to get blob: ", st.error());
    StmtUse use(*st);
    sqlite3_bind_text(*st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    int rc = sqlite3_step(*st);
    if (rc == SQLITE_DONE) return Opened();
    if (rc != SQLITE_ROW) return db_error("failed to get blob: ", conn);
    if (sqlite3_column_bytes(*st, 0) != 0) return Opened();  // inline: get() reads it
    sqlite3_reset(*st);
    const auto recorded = KORVAN_TRY(recorded_file_size(conn, key));
    if (!recorded || *recorded == 0) return Opened();
    size = *recorded;
  }
  const auto file = impl_->file_of(key);
  auto drop = [&](std::string why) -> core::Result<Opened> {
    (void)impl_->evict(conn, key);
    KORVAN_WARN(kTarget, "Dropped a cached blob that no longer matches its digest", {{"key", key}});
    return CacheError::corrupted(why);
  };
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));  // a link is never a blob
  if (!fd.valid()) {
    if (errno != ENOENT) return file_error("failed to open", file, errno).with_context("failed to get blob: " + key);
    (void)impl_->evict(conn, key);
    KORVAN_WARN(kTarget, "Dropped a cached blob whose file is missing", {{"key", key}});
    return Opened();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return file_error("failed to inspect", file, errno).with_context("failed to get blob: " + key);
  if (static_cast<std::uint64_t>(st.st_size) != size)
    return drop("stored file of " + key + " holds " + std::to_string(st.st_size) + " bytes, not " +
                std::to_string(size) + "; the entry was dropped");
  const FileStamp stamp = FileStamp::of(st);
  if (!impl_->is_verified(key, stamp)) {
    // Hashed here, a piece at a time: the caller reads it as a stream.
    core::Sha256 hash;
    Bytes buf(1 << 20);
    std::uint64_t done = 0;
    while (done < size) {
      ssize_t r = ::pread(fd.get(), buf.data(), std::min<std::uint64_t>(buf.size(), size - done),
                          static_cast<off_t>(done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return file_error("failed to read", file, errno).with_context("failed to get blob: " + key);
      }
      if (r == 0)
        return drop("stored file of " + key + " ended before " + std::to_string(size) +
                    " bytes; the entry was dropped");
      hash.update(buf.data(), static_cast<std::size_t>(r));
      done += static_cast<std::uint64_t>(r);
    }
    if (auto ok = Impl::check_digest_text(key, hash.finish_digest()); !ok) return drop(ok.error().message());
    if (impl_->is_settled(st)) impl_->remember(key, stamp);
  }
  if (auto touch = conn.stmt(kTouch)) {
    StmtUse use(*touch);
    sqlite3_bind_int64(*touch, 1, now_seconds());
    sqlite3_bind_text(*touch, 2, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    (void)sqlite3_step(*touch);
  }
  return Opened(std::move(fd));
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
