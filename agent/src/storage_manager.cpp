#include "agent/src/storage_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent/src/oci_files.hpp"
#include "agent/src/runtime.hpp"
#include "core/src/file_read.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/writable_dir.hpp"
#include "observability/src/log.hpp"
#include "spec/src/validate.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvan_agent::storage_manager";

core::Error io_error(std::string detail) { return core::Error::make("IO error: " + detail); }

core::Error io_error(const std::error_code& ec) {
  return io_error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Creates `dir` and its missing parents with mode 0755 whatever the umask (a
// volume is what its containers make of it; its content is theirs, no other
// host user's). An existing one is left as its containers left it.
core::Status make_dirs(const fs::path& dir) {
  if (auto made = core::make_dirs_with_mode(dir, 0755); !made) return io_error(made.error().flat());
  return core::ok();
}

// The volume directory itself (and any missing parent) is private to this
// user: what services keep is nobody else's to list or read. Containers
// reach their volumes through mounts, which need no way through it.
core::Status make_private_dir(const fs::path& dir) {
  if (auto made = core::ensure_private_dir(dir); !made) return io_error(made.error().frames().back().message);
  return core::ok();
}

// A value that goes into the s3fs command line: no option separators, no
// blanks or control characters, and no leading '-' (after the '/' characters
// a prefix may start with, when `prefix`).
bool is_safe_s3_word(std::string_view text, bool prefix = false) {
  if (!prefix && text.empty()) return false;
  for (unsigned char c : text)
    if (c == ',' || c <= ' ' || c == 0x7f) return false;
  if (prefix)
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text.empty() || text.front() != '-';
}

bool has_dot_dot_component(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

std::string anonymous_volume_name(std::string_view target) {
  while (!target.empty() && target.front() == '/') target.remove_prefix(1);
  // '/' becomes '_'; a '_' or '%' of the target itself is percent-escaped, so
  // that /data/db and /data_db never share a key (and thus a directory).
  std::string key = "_anon_";
  for (char c : target) {
    if (c == '/') key += '_';
    else if (c == '_') key += "%5F";
    else if (c == '%') key += "%25";
    else key += c;
  }
  return key;
}

core::Result<StorageManager> StorageManager::create(fs::path volume_dir) {
  KORVAN_TRY(make_private_dir(volume_dir));
  return StorageManager(std::move(volume_dir));
}

StorageManager StorageManager::inspecting(fs::path volume_dir) { return StorageManager(std::move(volume_dir)); }

core::Result<fs::path> StorageManager::ensure_volume(std::string_view name) {
  if (!spec::is_volume_name(name)) return core::Error::make("Invalid volume name: " + std::string(name));
  fs::path path = volume_dir_ / std::string(name);
  if (auto it = volumes_.find(std::string(name)); it != volumes_.end()) return it->second.path;
  KORVAN_TRY(make_dirs(path));
  volumes_[std::string(name)] = VolumeInfo{std::string(name), path, {}, false};
  return path;
}

core::Status StorageManager::attach_volume(std::string_view name, std::string_view container_id) {
  auto it = volumes_.find(std::string(name));
  if (it == volumes_.end()) return core::Error::make("Volume '" + std::string(name) + "' not found");
  it->second.users.insert(std::string(container_id));
  return core::ok();
}

fs::path StorageManager::anonymous_volumes_of(std::string_view container_id) const {
  return volume_dir_ / "_anon" / std::string(container_id);
}

core::Result<fs::path> StorageManager::ensure_anonymous_volume(std::string_view container_id,
                                                               std::string_view target) {
  // The container id becomes part of a path: it must be one plain component.
  if (!is_safe_container_name(container_id))
    return io_error("invalid container id '" + lossy_utf8(container_id) + "'");
  const fs::path replica_dir = anonymous_volumes_of(container_id);
  // A key never holds '_' after its "_anon_" (the target's own are escaped),
  // so the hashed form of a key too long for a file name meets no other key.
  std::string key = anonymous_volume_name(target);
  if (key.size() > 200) key = "_anon__" + core::sha256_hex(key);
  const fs::path path = replica_dir / key;
  if (record_) {
    const core::CreatedThing thing{core::CreatedThing::Kind::Volume, replica_dir.string(), 0, 0};
    if (auto noted = record_->will_create(thing); !noted) return io_error(noted.error().flat());
  }
  // A link planted where the directory goes (by a container of a volume
  // above, say) is never followed: the volume must be a real directory.
  struct stat st {};
  if (::lstat(replica_dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return io_error("anonymous volume directory " + replica_dir.string() + " is not a directory");
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return io_error("anonymous volume " + path.string() + " is not a directory");
  KORVAN_TRY(make_dirs(path));
  volumes_[key + "@" + std::string(container_id)] = VolumeInfo{key, path, {std::string(container_id)}, true};
  return path;
}

core::Status StorageManager::remove_anonymous_volumes(std::string_view container_id) {
  for (auto it = volumes_.begin(); it != volumes_.end();) {
    if (it->second.anonymous && it->second.users.count(std::string(container_id))) it = volumes_.erase(it);
    else ++it;
  }
  if (!is_safe_container_name(container_id)) return core::ok();
  const fs::path replica_dir = anonymous_volumes_of(container_id);
  struct stat st {};
  if (::lstat(replica_dir.c_str(), &st) == 0) {
    auto removed = remove_tree(replica_dir);
    if (!removed) return io_error(removed.error().flat());
  }
  if (record_) record_->removed({core::CreatedThing::Kind::Volume, replica_dir.string(), 0, 0});
  // Made by an older version: "{container}-" and a 26-character ULID.
  const std::string prefix = std::string(container_id) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(volume_dir_ / "_anon", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 26 || name.compare(0, prefix.size(), prefix) != 0) continue;
    auto removed = remove_tree(it->path());
    if (!removed) return io_error(removed.error().flat());
  }
  return core::ok();
}

std::string s3_volume_key(std::string_view bucket, const std::optional<std::string>& prefix,
                          const std::optional<std::string>& endpoint) {
  auto field = [](const std::optional<std::string>& value) {
    return value ? std::to_string(value->size()) + ":" + *value : std::string("-");
  };
  return "_s3_" + std::to_string(bucket.size()) + ":" + std::string(bucket) + "," + field(prefix) + "," +
         field(endpoint);
}

std::string s3_mount_name(std::string_view bucket, const std::optional<std::string>& prefix,
                          const std::optional<std::string>& endpoint) {
  return std::string(bucket) + "-" + core::sha256_hex(s3_volume_key(bucket, prefix, endpoint)).substr(0, 32);
}

core::Result<fs::path> StorageManager::mount_s3(std::string_view bucket, const std::optional<std::string>& prefix,
                                                const std::optional<std::string>& endpoint,
                                                std::string_view container_id) {
  // Spec text must not steer the mount point out of s3mounts or add options
  // to the s3fs command line (its options are one comma-separated word, and
  // an argument with a leading '-' would be read as an option).
  if (!is_safe_s3_word(bucket) || bucket.find_first_of("/:") != std::string_view::npos || bucket == "." ||
      bucket == "..")
    return io_error("invalid S3 bucket name '" + lossy_utf8(bucket) + "'");
  if (prefix && (!is_safe_s3_word(*prefix, true) || has_dot_dot_component(*prefix)))
    return io_error("invalid S3 prefix '" + lossy_utf8(*prefix) + "'");
  if (endpoint && !is_safe_s3_word(*endpoint))
    return io_error("invalid S3 endpoint '" + lossy_utf8(*endpoint) + "'");

  // One deployment's mounts are its own: a container of another deployment
  // (handled by this manager or another process's) mounts the bucket anew.
  const auto owner = parse_container_name(container_id);
  const std::string deployment = owner ? owner->deployment : std::string();
  const std::string key = deployment.empty() ? s3_volume_key(bucket, prefix, endpoint)
                                             : deployment + "/" + s3_volume_key(bucket, prefix, endpoint);
  if (auto it = s3_mounts_.find(key); it != s3_mounts_.end()) {
    it->second.users.insert(std::string(container_id));
    return it->second.mount_path;
  }
  fs::path mounts = volume_dir_ / "s3mounts";
  KORVAN_TRY(make_dirs(mounts));
  // The mounts allow other users (containers run as any uid), so the host
  // side is closed instead: no other host user may walk into s3mounts.
  if (::chmod(mounts.c_str(), 0700) != 0) return io_error(std::error_code(errno, std::system_category()));
  fs::path mount_path = (deployment.empty() ? mounts : mounts / deployment) / s3_mount_name(bucket, prefix, endpoint);
  KORVAN_TRY(make_dirs(mount_path));
  const core::CreatedThing thing{core::CreatedThing::Kind::Mount, mount_path.string(), 0, 0};
  if (record_) {
    if (auto noted = record_->will_create(thing); !noted) return io_error(noted.error().flat());
  }

  std::string source(bucket);
  if (prefix) {
    std::string_view p = *prefix;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    source += ":/";
    source += p;
  }
  std::string options = "allow_other,mp_umask=022";
  if (endpoint) options += ",url=" + *endpoint + ",use_path_request_style";
  KORVAN_INFO(kTarget, "mounting S3 bucket via s3fs",
              {{"bucket", bucket}, {"prefix", prefix.value_or("")}, {"mount_path", path_text(mount_path)}});
  core::ProcessOptions proc;
  proc.argv = {s3fs_program_, source, mount_path.string(), "-o", options};
  auto out = core::run_process_sync(proc);
  if (!out || !out->success()) {
    // Nothing was mounted, though a half-started daemon may be; either way
    // the record keeps the mount until it is certainly gone.
    if (record_ && unmount_s3(mount_path)) record_->removed(thing);
  }
  if (!out) {
    auto causes = out.error().causes();
    return io_error("failed to execute s3fs: " + (causes.empty() ? out.error().message() : causes.back()));
  }
  if (!out->success()) return io_error("s3fs mount failed: " + lossy_utf8(out->err));
  s3_mounts_[key] = S3MountInfo{{std::string(container_id)}, std::string(bucket), prefix, mount_path, endpoint};
  return mount_path;
}

core::Status StorageManager::release_s3_mounts(std::string_view container_id) {
  core::Status first = core::ok();
  for (auto it = s3_mounts_.begin(); it != s3_mounts_.end();) {
    auto& info = it->second;
    info.users.erase(std::string(container_id));
    if (!info.users.empty()) {
      ++it;
      continue;
    }
    KORVAN_INFO(kTarget, "unmounting S3 bucket", {{"bucket", info.bucket}, {"mount_path", path_text(info.mount_path)}});
    auto unmounted = unmount_s3(info.mount_path);
    if (!unmounted) {
      // Kept, without users: the next removal or the record's clean-up tries again.
      if (first) first = std::move(unmounted);
      ++it;
      continue;
    }
    if (record_) record_->removed({core::CreatedThing::Kind::Mount, info.mount_path.string(), 0, 0});
    it = s3_mounts_.erase(it);
  }
  return first;
}

namespace {

// The s3fs processes whose command line names `mount_path` as the mount
// point (the third word, as `mount_s3` runs it).
std::vector<pid_t> s3fs_serving(const fs::path& mount_path) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto text = core::read_file(it->path() / "cmdline", 1 << 16);
    if (!text) continue;
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < text->size();) {
      auto nul = text->find('\0', start);
      if (nul == std::string::npos) nul = text->size();
      argv.push_back(text->substr(start, nul - start));
      start = nul + 1;
    }
    if (argv.size() < 3 || fs::path(argv[0]).filename().string().rfind("s3fs", 0) != 0) continue;
    if (argv[2] == mount_path.string()) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Waits up to `ms` for the process behind `pidfd` to end.
bool ends_within(int pidfd, int ms) {
  pollfd pfd{pidfd, POLLIN, 0};
  int rc;
  do rc = ::poll(&pfd, 1, ms);
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// Lets `pid` end by itself, else signals it: SIGTERM, then SIGKILL.
core::Status end_daemon(pid_t pid, const fs::path& mount_path) {
  const int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (raw < 0) {
    if (errno == ESRCH) return core::ok();
    return core::Error::from_errno(errno, "Failed to open process " + std::to_string(pid));
  }
  core::UniqueFd pidfd(raw);
  // Held through the pidfd from here: still the daemon, or gone.
  const auto serving = s3fs_serving(mount_path);
  if (std::find(serving.begin(), serving.end(), pid) == serving.end()) return core::ok();
  if (ends_within(pidfd.get(), 3000)) return core::ok();
  for (int sig : {SIGTERM, SIGKILL}) {
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) != 0) {
      if (errno == ESRCH) return core::ok();
      return core::Error::from_errno(errno, "Failed to signal process " + std::to_string(pid));
    }
    if (ends_within(pidfd.get(), 3000)) return core::ok();
  }
  return core::Error::make("Failed to end s3fs process " + std::to_string(pid));
}

}  // namespace

core::Status unmount_s3(const fs::path& mount_path) {
  const auto daemons = s3fs_serving(mount_path);
  if (::umount2(mount_path.c_str(), UMOUNT_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == EBUSY) {
      // Still in use by a process outside the containers: it loses the
      // bucket now, the kernel lets go once it is done.
      if (::umount2(mount_path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0)
        return io_error("failed to unmount " + path_text(mount_path) + ": " + std::strerror(errno));
    } else if (err != EINVAL && err != ENOENT) {
      // EINVAL: not a mount point (never mounted, or unmounted already).
      return io_error("failed to unmount " + path_text(mount_path) + ": " + std::strerror(err));
    }
  }
  for (pid_t pid : daemons) KORVAN_TRY(end_daemon(pid, mount_path));
  // Only an empty directory goes: never what a mount still shows.
  if (::rmdir(mount_path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EBUSY)
    return io_error("failed to remove " + path_text(mount_path) + ": " + std::strerror(errno));
  // A deployment's directory of mount points goes with its last one.
  if (mount_path.parent_path().parent_path().filename() == "s3mounts") (void)::rmdir(mount_path.parent_path().c_str());
  return core::ok();
}

}  // namespace korvan::agent
