#include "init-actions/src/s3.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "core/src/process.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace korvan::init_actions {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "korvan_init_actions::actions";

// How much of a pulled object is held in memory before it goes to its file.
constexpr std::size_t kPullBuffer = 1u << 20;

std::string os_error(int err) { return core::Error::from_errno(err).message(); }

// The category text of a failed request.
std::string category(const core::Error& error) {
  switch (static_cast<core::HttpErrc>(error.find(core::http_category()).value())) {
    case core::HttpErrc::InvalidUrl: return "failed to construct request";
    case core::HttpErrc::Timeout: return "request has timed out";
    case core::HttpErrc::Resolve:
    case core::HttpErrc::Connect:
    case core::HttpErrc::Tls:
    case core::HttpErrc::NotTls:
    case core::HttpErrc::Io: return "dispatch failure";
    case core::HttpErrc::Protocol:
    case core::HttpErrc::BodyTooLarge:
    case core::HttpErrc::TooManyRedirects:
    case core::HttpErrc::BadRedirect:
    case core::HttpErrc::Aborted: return "response error";
  }
  return "dispatch failure";
}

std::string response_category(const core::Result<core::HttpResponse>& resp) {
  if (!resp) return category(resp.error());
  return "service error";
}

core::Task<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The instant `limit` from now, or the clock's last instant when the limit
// reaches past it (a limit of centuries means no limit, not a deadline that
// wrapped into the past).
std::chrono::steady_clock::time_point deadline_after(core::Duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto span = std::chrono::duration_cast<Clock::duration>(limit.to_chrono());
  return span >= Clock::time_point::max() - now ? Clock::time_point::max() : now + span;
}

std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) out += kHex[v & 15];
  return out;
}

// The file being downloaded: a temporary file beside the destination, renamed
// over it only once every byte is on disk.
class PullFile {
 public:
  explicit PullFile(fs::path destination) : destination_(std::move(destination)) {}
  PullFile(const PullFile&) = delete;
  PullFile& operator=(const PullFile&) = delete;
  ~PullFile() { discard(); }

  // Creates the parent directories and the temporary file; "reason" on failure.
  std::optional<std::string> open() {
    if (fd_.valid()) return std::nullopt;
    fs::path parent = destination_.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return "failed to create destination directory: " + os_error(ec.value());
    }
    fs::path name = destination_.filename();
    if (name.empty() || name == "." || name == "..") return "failed to create file: " + os_error(EISDIR);
    temp_ = (parent.empty() ? fs::path(".") : parent) / ("." + name.string() + ".pull-" + random_suffix());
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      temp_.clear();
      return "failed to create file: " + os_error(err);
    }
    fd_.reset(fd);
    return std::nullopt;
  }

  std::optional<std::string> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return "failed to write file: " + os_error(errno);
      }
      if (n == 0) return "failed to write file: failed to write whole buffer";
      data.remove_prefix(static_cast<std::size_t>(n));
      bytes_ += static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }

  // Syncs the data and puts the file in place of the destination.
  std::optional<std::string> commit() {
    if (::fsync(fd_.get()) != 0) return "failed to write file: " + os_error(errno);
    fd_.reset();
    if (::rename(temp_.c_str(), destination_.c_str()) != 0) return "failed to create file: " + os_error(errno);
    temp_.clear();
    return std::nullopt;
  }

  std::uint64_t bytes() const { return bytes_; }

 private:
  void discard() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  fs::path destination_;
  fs::path temp_;
  core::UniqueFd fd_;
  std::uint64_t bytes_ = 0;
};

core::Result<std::string> read_whole_file(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno);
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

enum class EntryKind { File, Directory, Other };

struct Entry {
  EntryKind kind = EntryKind::Other;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What `path` is, following symbolic links.
Entry examine(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {EntryKind::File, st.st_dev, st.st_ino};
  if (S_ISDIR(st.st_mode)) return {EntryKind::Directory, st.st_dev, st.st_ino};
  return {};
}

bool is_within(const fs::path& inner, const fs::path& root) {
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *i != *r) return false;
  }
  return true;
}

struct ListedEntry {
  std::string name;
};

// The directory's entries, in listing order; an error text on failure.
std::variant<std::vector<ListedEntry>, std::string> list_directory(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return "failed to read directory: " + os_error(errno);
  std::vector<ListedEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return "failed to read directory entry: " + os_error(err);
      return entries;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name)});
  }
}

class Pusher {
 public:
  Pusher(const S3Push& action, std::shared_ptr<core::S3Client> client) : action_(action), client_(std::move(client)) {}

  core::Task<ActionStatus> push_file(fs::path path, std::string key) {
    KORVAN_INFO(kTarget, "pushing file to S3",
                {{"bucket", action_.bucket}, {"key", key}, {"source", core::lossy_utf8(path.native())}});
    auto data = co_await core::run_blocking([&path] { return read_whole_file(path); });
    if (!data) co_return InitActionError::s3_failed(action_.bucket, key, "failed to read file: " + data.error().message());
    auto req = client_->object_request("PUT", action_.bucket, key, std::move(*data));
    if (!req) co_return InitActionError::s3_failed(action_.bucket, key, "put_object failed: failed to construct request");
    const auto deadline = deadline_after(action_.timeout);
    auto outcome = co_await core::on_own_strand(client_->send(std::move(*req)) || sleep_until(deadline));
    if (outcome.index() == 1) co_return InitActionError::timeout(action_.timeout);
    auto& resp = std::get<0>(outcome);
    if (!resp || resp->status / 100 != 2)
      co_return InitActionError::s3_failed(action_.bucket, key, "put_object failed: " + response_category(resp));
    KORVAN_INFO(kTarget, "S3 push complete", {{"bucket", action_.bucket}, {"key", key}});
    co_return std::nullopt;
  }

  // `dir` is the canonical path of a directory inside the root; `open_dirs`
  // holds the directories being walked above it.
  core::Task<ActionStatus> push_directory(fs::path dir, std::string prefix, Entry self) {
    if (!open_dirs_.insert({self.dev, self.ino}).second) co_return std::nullopt;
    auto listed = co_await core::run_blocking([&dir] { return list_directory(dir); });
    if (auto* failure = std::get_if<std::string>(&listed)) {
      open_dirs_.erase({self.dev, self.ino});
      co_return InitActionError::s3_failed(action_.bucket, prefix, *failure);
    }
    for (const auto& entry : std::get<0>(listed)) {
      fs::path path = dir / entry.name;
      std::string key = s3_entry_key(prefix, entry.name);
      struct stat lst;
      if (::lstat(path.c_str(), &lst) != 0) continue;  // gone since the listing
      if (S_ISLNK(lst.st_mode)) {
        std::error_code ec;
        fs::path target = fs::canonical(path, ec);
        if (ec || !is_within(target, root_)) continue;  // broken, or leading out of the tree
        path = target;
      }
      Entry kind = examine(path);
      ActionStatus result;
      if (kind.kind == EntryKind::File) result = co_await push_file(path, key);
      else if (kind.kind == EntryKind::Directory) result = co_await push_directory(path, key, kind);
      if (result) {
        open_dirs_.erase({self.dev, self.ino});
        co_return result;
      }
    }
    open_dirs_.erase({self.dev, self.ino});
    co_return std::nullopt;
  }

  void set_root(fs::path root) { root_ = std::move(root); }

 private:
  const S3Push& action_;
  std::shared_ptr<core::S3Client> client_;
  fs::path root_;
  std::set<std::pair<dev_t, ino_t>> open_dirs_;
};

}  // namespace

std::string s3_entry_key(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix) + "/" + core::lossy_utf8(name);
}

std::shared_ptr<core::S3Client> build_s3_client(const std::optional<std::string>& endpoint,
                                                const std::optional<std::string>& region) {
  return std::make_shared<core::S3Client>(core::s3_settings_from_environment(endpoint, region));
}

core::Task<ActionStatus> s3_pull_action(S3Pull action) {
  auto client = build_s3_client(action.endpoint, action.region);
  KORVAN_INFO(kTarget, "pulling from S3",
              {{"bucket", action.bucket}, {"key", action.key}, {"destination", action.destination}});
  auto fail = [&](std::string reason) { return InitActionError::s3_failed(action.bucket, action.key, std::move(reason)); };

  PullFile file{fs::path(action.destination)};
  // The body collects in `pending` and goes to the temporary file whenever
  // kPullBuffer bytes are there, so memory stays flat whatever the object's
  // size. A file fault stops the download; its reason is kept here.
  std::string pending;
  std::optional<std::string> file_failure;
  std::atomic<int> head_status{0};
  const auto deadline = deadline_after(action.timeout);

  // The deadline covers the request up to the answer's head; once the head is
  // in, only the caller's limit ends the download.
  auto head_deadline = [&]() -> core::Task<void> {
    co_await sleep_until(deadline);
    while (head_status.load() != 0) co_await sleep_until(std::chrono::steady_clock::now() + std::chrono::hours(24));
  };

  core::Result<core::HttpResponse> resp = core::Error::make("not sent");
  for (int attempt = 1;; ++attempt) {
    auto req = client->object_request("GET", action.bucket, action.key);
    if (!req) co_return fail("get_object failed: failed to construct request");
    req->max_body_size = std::numeric_limits<std::uint64_t>::max();
    head_status = 0;
    pending.clear();
    req->on_head = [&](int status) { head_status = status; };
    req->body_sink = [&](std::string_view chunk) -> core::Status {
      pending.append(chunk);
      if (pending.size() < kPullBuffer) return core::ok();
      // Called on the request's loop: a buffer's worth of file writes there
      // costs less than a hand-over to the blocking pool per piece.
      file_failure = file.open();
      if (!file_failure) file_failure = file.write(pending);
      pending.clear();
      if (file_failure) return core::Error::make(*file_failure);
      return core::ok();
    };
    auto outcome = co_await core::on_own_strand(client->send(std::move(*req), 1) || head_deadline());
    if (outcome.index() == 1) co_return InitActionError::timeout(action.timeout);
    resp = std::move(std::get<0>(outcome));
    // A failed attempt is repeated only while no part of the object came.
    if (head_status / 100 == 2 || attempt >= core::S3Client::kDefaultAttempts || !core::is_transient_s3_failure(resp))
      break;
    co_await sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(25 << attempt));
  }
  if (file_failure) co_return fail(*file_failure);
  if (!resp) {
    if (head_status / 100 == 2) co_return fail("failed to read body: IO error");
    co_return fail("get_object failed: " + category(resp.error()));
  }
  if (resp->status / 100 != 2) co_return fail("get_object failed: service error");
  auto finished = co_await core::run_blocking([&file, &pending]() -> std::optional<std::string> {
    if (auto failed = file.open()) return failed;
    if (auto failed = file.write(pending)) return failed;
    return file.commit();
  });
  if (finished) co_return fail(*finished);
  KORVAN_INFO(kTarget, "S3 pull complete", {{"bucket", action.bucket}, {"key", action.key}, {"bytes", file.bytes()}});
  co_return std::nullopt;
}

core::Task<ActionStatus> s3_push_action(S3Push action) {
  auto client = build_s3_client(action.endpoint, action.region);
  const fs::path source(action.source);
  Entry kind = examine(source);
  Pusher pusher(action, client);
  if (kind.kind == EntryKind::File) co_return co_await pusher.push_file(source, action.key);
  if (kind.kind == EntryKind::Directory) {
    std::error_code ec;
    fs::path root = fs::canonical(source, ec);
    if (ec) root = fs::absolute(source);
    pusher.set_root(root);
    co_return co_await pusher.push_directory(root, action.key, kind);
  }
  co_return InitActionError::s3_failed(action.bucket, action.key,
                                       "source path '" + action.source + "' does not exist");
}

}  // namespace korvan::init_actions
