#include "agent/src/image_roots.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "agent/src/oci_files.hpp"
#include "core/src/file_lock.hpp"
#include "core/src/file_read.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "core/src/trusted_path.hpp"
#include "observability/src/log.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "korvan_agent::image_roots";

bool is_directory_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes `path` a directory (no error when it is one) with `mode`, whatever
// the umask.
core::Status make_dir(const fs::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) {
    if (::chmod(path.c_str(), mode) != 0) return core::Error::from_errno(errno, "failed to set the mode of " + path_text(path));
    return core::ok();
  }
  if (errno == EEXIST && is_directory_no_follow(path)) return core::ok();
  return core::Error::from_errno(errno, "failed to create " + path_text(path));
}

// The overlay's own option parser splits at ',' and ':' and reads '\' as an
// escape: a path holding one of them cannot be named safely.
bool fits_overlay_option(const fs::path& path) {
  const std::string& s = path.native();
  return !s.empty() && s.front() == '/' && s.find_first_of(",:\\") == std::string::npos;
}

// Whether overlay mounts take "volatile" (Linux 5.10): no sync of the upper
// file system, also none at unmount, which would otherwise flush the whole
// file system the bundles live on each time a container goes. Set by the
// probe.
std::atomic<bool> g_volatile{true};

core::Status mount_overlay(const fs::path& lower, const fs::path& upper, const fs::path& work, const fs::path& target,
                           bool is_volatile) {
  for (const fs::path* p : {&lower, &upper, &work})
    if (!fits_overlay_option(*p))
      return core::Error::make("the path " + path_text(*p) + " cannot be used in an overlay mount");
  std::string options = "lowerdir=" + lower.native() + ",upperdir=" + upper.native() + ",workdir=" + work.native();
  if (is_volatile) options += ",volatile";
  if (::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) != 0)
    return core::Error::from_errno(errno, "failed to mount the overlay at " + path_text(target));
  return core::ok();
}

// This boot of the host, so that a record can tell whether the host has
// restarted since it was written; empty when unknown.
std::string boot_id() {
  auto text = core::read_file("/proc/sys/kernel/random/boot_id", 128);
  if (!text) return "";
  std::string id = *text;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Unmounts `target` while it is a mount point (a mount made twice goes
// twice); a busy one is detached.
core::Status unmount_all(const fs::path& target) {
  for (int i = 0; i < 8; ++i) {
    if (::umount2(target.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
    if (errno == EINVAL || errno == ENOENT) return core::ok();  // not (or no longer) a mount point
    if (errno == EBUSY && ::umount2(target.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) == 0) continue;
    return core::Error::from_errno(errno, "failed to unmount " + path_text(target));
  }
  return core::ok();
}

// Whether `path` is the root of a mount: on another device than its parent,
// or (a bind mount of the same file system) marked so by statx.
bool is_mount_point(const fs::path& path) {
  struct statx here{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &here) != 0) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
  if (here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
  struct statx parent{};
  if (::statx(AT_FDCWD, path.parent_path().c_str(), 0, STATX_BASIC_STATS, &parent) != 0) return false;
  return here.stx_dev_major != parent.stx_dev_major || here.stx_dev_minor != parent.stx_dev_minor;
}

// Flushes the file system holding `path`, then the directory entry itself.
void sync_tree(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::syncfs(fd);
  ::close(fd);
}

void sync_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Writes a bundle's small record. Not synced: it outlives only a clean
// restart of the host in any case, and a container is made anew after one.
core::Status write_record(const fs::path& path, const std::string& text) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return core::Error::from_errno(errno, "failed to write " + path_text(path));
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return core::Error::from_errno(errno, "failed to write " + path_text(path));
  return core::ok();
}

std::string temp_prefix(const std::string& key) { return ".tmp-" + key + "-"; }

}  // namespace

std::optional<std::string> image_root_key(const std::vector<LayerIdentity>& layers) {
  if (layers.empty()) return std::nullopt;
  std::string text;
  for (const auto& l : layers) {
    if (!core::is_sha256_digest(l.digest)) return std::nullopt;
    // The media type decides how the bytes are read; a newline in it could
    // make two lists read alike, so it may not hold one.
    if (l.media_type.find('\n') != std::string::npos) return std::nullopt;
    text += l.digest;
    text += ' ';
    text += l.media_type;
    text += '\n';
  }
  return core::sha256_hex(text);
}

ImageRoots::ImageRoots(fs::path dir) : dir_(std::move(dir)) {}

std::optional<fs::path> ImageRoots::find(const std::string& key) const {
  fs::path root = dir_ / key;
  if (is_directory_no_follow(root)) return root;
  return std::nullopt;
}

core::Result<fs::path> ImageRoots::ensure_blocking(const std::string& key,
                                                   const std::vector<registry::Layer>& layers) const {
  if (key.size() != 64 || key.find_first_not_of("0123456789abcdef") != std::string::npos)
    return core::Error::make("invalid image root name '" + key + "'");
  if (auto found = find(key)) return *found;
  {
    if (auto made = core::make_dirs_with_mode(dir_, 0700); !made)
      return std::move(made).error().with_context("failed to create " + path_text(dir_));
  }
  // The holder unpacks a whole image, which may take minutes: a longer
  // bound than for the small state files' locks.
  core::LockWait wait;
  wait.limit = std::max(wait.limit, core::Duration::from_secs(900));
  wait.on_wait = [](const std::string& line) {
    KORVAN_INFO(kTarget, "Waiting for another unpacking of the same image", {{"lock", line}});
  };
  auto lock = core::FileLock::take(dir_ / ("." + key + ".lock"), wait);
  if (!lock) return std::move(lock).error();
  // Another thread or process may have finished it while this one waited.
  if (auto found = find(key)) return *found;

  // What a killed unpack of this root left: nobody else can be writing it
  // while the lock is held.
  {
    std::error_code ec;
    const std::string prefix = temp_prefix(key);
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().native().rfind(prefix, 0) == 0) (void)remove_tree(it->path());
    }
  }

  const fs::path temp = dir_ / (temp_prefix(key) + std::to_string(::getpid()));
  KORVAN_DEBUG(kTarget, "unpacking a shared image root", {{"root", path_text(dir_ / key)}, {"layers", layers.size()}});
  registry::LayerUnpacker unpacker(temp);
  if (auto unpacked = unpacker.unpack_layers_blocking(layers); !unpacked) {
    (void)remove_tree(temp);
    return std::move(unpacked).error();
  }
  // On disk before it gets the name that says it is complete.
  sync_tree(temp);
  const fs::path root = dir_ / key;
  if (::rename(temp.c_str(), root.c_str()) != 0) {
    int err = errno;
    (void)remove_tree(temp);
    return core::Error::from_errno(err, "failed to move the unpacked image into " + path_text(root));
  }
  sync_dir(dir_);
  return root;
}

bool overlay_roots_supported(const fs::path& bundle_dir) {
  static std::mutex mu;
  static std::map<std::string, bool> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(bundle_dir.native()); it != known.end()) return it->second;

  static std::atomic<unsigned> counter{0};
  const fs::path probe =
      bundle_dir / (".overlay-probe-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  bool works = false;
  std::string why;
  if (!fits_overlay_option(probe)) {
    why = "the bundle directory's path cannot be used in an overlay mount";
  } else {
    std::error_code ec;
    fs::create_directories(probe / "lower", ec);
    if (!ec) fs::create_directories(probe / "upper", ec);
    if (!ec) fs::create_directories(probe / "work", ec);
    if (!ec) fs::create_directories(probe / "merged", ec);
    if (ec) {
      why = "failed to create " + path_text(probe) + ": " + ec.message();
    } else {
      // Volatile first; a kernel without it refuses the option.
      for (bool is_volatile : {true, false}) {
        auto mounted = mount_overlay(probe / "lower", probe / "upper", probe / "work", probe / "merged", is_volatile);
        if (!mounted) {
          why = mounted.error().flat();
          continue;
        }
        works = unmount_all(probe / "merged").has_value();
        g_volatile = is_volatile;
        break;
      }
    }
    (void)remove_tree(probe);
  }
  if (!works)
    KORVAN_INFO(kTarget, "overlay mounts are unavailable: each container unpacks its image into its own bundle",
                {{"bundle_dir", path_text(bundle_dir)}, {"reason", why}});
  known[bundle_dir.native()] = works;
  return works;
}

core::Status mount_container_root(const fs::path& lower, const fs::path& bundle) {
  const fs::path upper = bundle / "upper";
  const fs::path work = bundle / "work";
  const fs::path target = bundle / "rootfs";
  struct stat below;
  if (::stat(lower.c_str(), &below) != 0)
    return core::Error::from_errno(errno, "failed to inspect the image root " + path_text(lower));
  KORVAN_TRY(make_dir(upper, 0755));
  KORVAN_TRY(make_dir(work, 0700));
  KORVAN_TRY(make_dir(target, 0755));
  // The merged root takes its owner and mode from the upper directory.
  if (::chown(upper.c_str(), below.st_uid, below.st_gid) != 0 && ::geteuid() == 0)
    return core::Error::from_errno(errno, "failed to set the owner of " + path_text(upper));
  if (::chmod(upper.c_str(), below.st_mode & 07777) != 0)
    return core::Error::from_errno(errno, "failed to set the mode of " + path_text(upper));
  // Recorded before mounting: a mount never goes unrecorded.
  auto mount_as = [&](bool is_volatile) -> core::Status {
    KORVAN_TRY(write_record(bundle / "rootfs.lower",
                            lower.native() + "\n" + (is_volatile ? "volatile " + boot_id() : "durable") + "\n"));
    return mount_overlay(lower, upper, work, target, is_volatile);
  };
  if (g_volatile.load()) {
    auto mounted = mount_as(true);
    if (mounted || mounted.error().code() != std::error_code(EINVAL, std::system_category())) return mounted;
    g_volatile = false;  // a kernel before 5.10
  }
  return mount_as(false);
}

core::Status remount_container_root(const fs::path& bundle) {
  const fs::path record = bundle / "rootfs.lower";
  auto text = core::read_file(record, 64 * 1024, true);
  if (!text) return core::ok();  // unpacked into the bundle: nothing to mount
  // "{lower}\n" then "volatile {boot id}\n" or "durable\n".
  const std::size_t end = text->find('\n');
  const std::string lower = text->substr(0, end);
  std::string mode = end == std::string::npos ? "" : text->substr(end + 1);
  while (!mode.empty() && mode.back() == '\n') mode.pop_back();
  const fs::path target = bundle / "rootfs";
  if (is_mount_point(target)) return core::ok();
  if (!is_directory_no_follow(lower))
    return core::Error::make("the image root " + lower + " of " + path_text(bundle) + " is gone");
  const bool is_volatile = mode.rfind("volatile", 0) == 0;
  if (is_volatile) {
    // A volatile upper directory is whole only if the host has not gone
    // down since it was written; the kernel refuses it until its marker is
    // removed. After a restart the container starts over from its image.
    const fs::path marker = bundle / "work" / "work" / "incompat" / "volatile";
    if (mode != "volatile " + boot_id()) {
      KORVAN_WARN(kTarget, "the host restarted since the container's root file system was mounted: "
                           "its changes to the image are dropped",
                  {{"bundle", path_text(bundle)}});
      KORVAN_TRY(remove_tree(bundle / "upper"));
      KORVAN_TRY(remove_tree(bundle / "work"));
      return mount_container_root(lower, bundle);
    }
    KORVAN_TRY(remove_tree(marker));
  }
  return mount_overlay(lower, bundle / "upper", bundle / "work", target, is_volatile);
}

core::Status release_container_root(const fs::path& bundle) {
  const fs::path target = bundle / "rootfs";
  if (!is_directory_no_follow(target)) return core::ok();
  return unmount_all(target);
}

}  // namespace korvan::agent
