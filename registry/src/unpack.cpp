#include "registry/src/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/src/process.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/file_writers.hpp"
#include "registry/src/layer_stream.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kTarget = "korvan_registry::unpack";
constexpr std::string_view kOpaqueMarker = ".wh..wh..opq";
constexpr std::string_view kWhiteoutPrefix = ".wh.";

// Regular files are finished (bytes, owner, mode, close) on helper threads.
// Files up to kMaxBufferedFile are read into memory for them; a larger or
// sparse one is written on the reading thread and only finished there.
constexpr unsigned kWriterThreads = 3;
constexpr std::size_t kMaxBufferedFile = 8u << 20;
constexpr std::size_t kMaxBytesInFlight = 64u << 20;
constexpr std::size_t kMaxFilesInFlight = 256;

// Each waiting file holds a descriptor: stay well inside the process's limit.
std::size_t files_in_flight_limit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxFilesInFlight;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 4), 1, kMaxFilesInFlight);
}

// ---------------------------------------------------------------------------
// Small helpers

using Fd = core::UniqueFd;

int sys_openat2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.mode = mode;
  how.resolve = resolve;
  for (;;) {
    long r = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    // EAGAIN: a concurrent rename raced the scoped lookup; it is safe to retry.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(r);
  }
}

// Writes resolve inside the root: links are followed as if the root were "/".
constexpr std::uint64_t kInRoot = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
// Whiteout targets are only looked up below the root and never through a link.
constexpr std::uint64_t kBeneathNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

const char* rel_or_dot(const std::string& rel) { return rel.empty() ? "." : rel.c_str(); }


std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out = a;
  out += '/';
  out += b;
  return out;
}

std::string parent_of(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

std::string_view name_of(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(pos + 1);
}

// True for a path made only of "/" and "." components ("/", "//", "/./").
bool names_root(std::string_view raw) {
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view comp = raw.substr(i, j - i);
    if (!comp.empty() && comp != ".") return false;
    i = j + 1;
  }
  return true;
}

// Splits an archive path into its normal components joined by '/', dropping
// empty and "." components. Nothing when the path is absolute or climbs
// with "..", which is never applied.
std::optional<std::string> normalize(std::string_view raw) {
  if (raw.starts_with('/')) return std::nullopt;
  std::string out;
  std::size_t i = 0;
  while (i <= raw.size()) {
    std::size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    std::string_view comp = raw.substr(i, j - i);
    if (comp == "..") return std::nullopt;
    if (!comp.empty() && comp != ".") {
      if (!out.empty()) out += '/';
      out.append(comp);
    }
    i = j + 1;
  }
  return out;
}

// An unpack failure: the outermost frame reads as the cache's I/O error
// ("cache error: IO error: failed to create file /r/a: File exists (os
// error 17)") and the causes carry the codes without repeating the entry, so
// a report names the entry once.
core::Error unpack_failure(const std::string& text, core::Error cause) {
  return std::move(cause)
      .with_context("IO error", make_error_code(Errc::CacheIo))
      .with_context("cache error: IO error: " + text, make_error_code(Errc::RegistryCache));
}

core::Error cache_io(std::string what, int err) {
  core::Error os = core::Error::from_errno(err);
  std::string text = what + ": " + os.message();
  return unpack_failure(text, std::move(os));
}

core::Error cache_io_text(const std::string& message) {
  return core::Error::make("IO error", make_error_code(Errc::CacheIo))
      .with_context("cache error: IO error: " + message, make_error_code(Errc::RegistryCache));
}

core::Error corrupted(std::string text) { return RegistryError::cache(CacheError::corrupted(text)); }

// ---------------------------------------------------------------------------
// Removal for whiteouts and opaque markers. `keep`, when given, names the
// paths (relative to the root) that the current layer itself wrote: those
// stay, and directories among them are only cleared of what lies below them
// from lower layers.

class Remover {
 public:
  Remover(int root, const std::string& rootfs, const std::unordered_set<std::string>* keep)
      : root_(root), rootfs_(rootfs), keep_(keep) {}

  core::Status remove_target(const std::string& rel) {
    if (rel.empty()) return core::ok();
    std::string parent = parent_of(rel);
    std::string name(name_of(rel));
    Fd pfd(sys_openat2(root_, rel_or_dot(parent), O_PATH | O_DIRECTORY, 0, kBeneathNoLinks));
    if (!pfd.valid()) {
      if (is_absent(errno)) return core::ok();
      return cache_io("failed to remove file " + full(rel), errno);
    }
    struct stat st {};
    if (::fstatat(pfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return core::ok();
      return cache_io("failed to remove file " + full(rel), errno);
    }
    bool kept = keep_ != nullptr && keep_->contains(rel);
    if (S_ISDIR(st.st_mode)) {
      if (kept) return clear_below(pfd.get(), name, rel);
      if (int err = remove_tree(pfd.get(), name); err != 0)
        return cache_io("failed to remove directory " + full(rel), err);
      return core::ok();
    }
    if (kept) return core::ok();
    if (::unlinkat(pfd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return cache_io("failed to remove file " + full(rel), errno);
    return core::ok();
  }

  core::Status clear_dir(const std::string& rel) {
    Fd dfd(sys_openat2(root_, rel_or_dot(rel), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathNoLinks));
    if (!dfd.valid()) {
      if (is_absent(errno)) return core::ok();
      return cache_io("failed to read directory " + full(rel), errno);
    }
    return clear_children(std::move(dfd), rel);
  }

 private:
  static bool is_absent(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV; }

  std::string full(const std::string& rel) const { return core::lossy_utf8(rel.empty() ? rootfs_ : rootfs_ + "/" + rel); }

  // Empties the directory `dfd` (at `rel`) but for what the layer itself
  // wrote: kept directories below it are cleared in turn, from a list rather
  // than by recursion, since the depth is the image's to choose. They are
  // opened again by path, below the root and never through a link.
  core::Status clear_children(Fd dfd, const std::string& rel) {
    std::vector<std::string> pending;
    std::string dir = rel;
    for (;;) {
      std::vector<std::string> names;
      if (int err = list(dfd.get(), names); err != 0) {
        if (err < 0) return cache_io("failed to read directory " + full(dir), -err);
        return cache_io("failed to read directory entry", err);
      }
      for (const auto& name : names) {
        std::string child = join(dir, name);
        struct stat st {};
        if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          return cache_io("failed to remove file " + full(child), errno);
        }
        bool kept = keep_ != nullptr && keep_->contains(child);
        if (S_ISDIR(st.st_mode)) {
          if (kept) {
            pending.push_back(std::move(child));
          } else if (int err = remove_tree(dfd.get(), name); err != 0) {
            return cache_io("failed to remove directory " + full(child), err);
          }
        } else if (!kept && ::unlinkat(dfd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return cache_io("failed to remove file " + full(child), errno);
        }
      }
      if (pending.empty()) return core::ok();
      dir = std::move(pending.back());
      pending.pop_back();
      dfd.reset(sys_openat2(root_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathNoLinks));
      if (!dfd.valid()) return cache_io("failed to read directory " + full(dir), errno);
    }
  }

  core::Status clear_below(int parent_fd, const std::string& name, const std::string& rel) {
    Fd dfd(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd.valid()) return cache_io("failed to read directory " + full(rel), errno);
    return clear_children(std::move(dfd), rel);
  }

  // Lists a directory's names (without "." and ".."). Returns 0, a negative
  // errno when it cannot be opened for listing, or a positive errno when
  // reading an entry fails.
  static int list(int dirfd, std::vector<std::string>& names) {
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return -errno;
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      int err = errno;
      ::close(dup);
      return -err;
    }
    ::rewinddir(d);
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        return err;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
  }

  // Removes `name` below `dirfd` and everything under it, never following a
  // symbolic link (links are removed as links). Returns 0 or an errno. The
  // directories being emptied are kept on a list, not on the call stack, and
  // only the deepest one is held open (the others are opened again by path,
  // beneath `dirfd` and never through a link, on the way back up): how deep
  // they go is the image's to choose.
  static int remove_tree(int dirfd, const std::string& name) {
    struct Level {
      std::string rel;  // below dirfd
      std::vector<std::string> names;
      std::size_t next = 0;
    };
    std::vector<Level> levels;
    Fd fd;  // of levels.back()
    auto descend = [&](int parent, const std::string& entry, std::string rel) -> int {
      Fd child(::openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid()) {
        if (errno == ENOENT) return 0;
        if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(parent, entry.c_str(), 0) == 0 ? 0 : errno;
        return errno;
      }
      Level level{std::move(rel), {}, 0};
      if (int err = list(child.get(), level.names); err != 0) return err < 0 ? -err : err;
      levels.push_back(std::move(level));
      fd = std::move(child);
      return 0;
    };
    if (int err = descend(dirfd, name, name); err != 0) return err;
    while (!levels.empty()) {
      Level& top = levels.back();
      if (top.next == top.names.size()) {
        levels.pop_back();
        fd.reset();
        if (!levels.empty()) {
          fd.reset(sys_openat2(dirfd, levels.back().rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0,
                               kBeneathNoLinks));
          if (!fd.valid()) return errno;
        }
        const int parent = levels.empty() ? dirfd : fd.get();
        const std::string& dir = levels.empty() ? name : levels.back().names[levels.back().next - 1];
        if (::unlinkat(parent, dir.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        continue;
      }
      const std::string& child = top.names[top.next++];
      struct stat st {};
      if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return errno;
      }
      if (S_ISDIR(st.st_mode)) {
        Fd parent = std::move(fd);
        if (int err = descend(parent.get(), child, top.rel + "/" + child); err != 0) return err;
        // Nothing was entered (the child went meanwhile): stay here.
        if (!fd.valid()) fd = std::move(parent);
      } else if (::unlinkat(fd.get(), child.c_str(), 0) != 0 && errno != ENOENT) {
        return errno;
      }
    }
    return 0;
  }

  int root_;
  const std::string& rootfs_;
  const std::unordered_set<std::string>* keep_;
};

// ---------------------------------------------------------------------------
// One layer's extraction.

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

class LayerWriter {
 public:
  LayerWriter(int root, const std::string& rootfs, const UnpackLimits& limits)
      : root_(root), rootfs_(rootfs), limits_(limits), as_root_(::geteuid() == 0) {}

  core::Status run(LayerInput input, LayerCompression compression) {
    core::Status read = read_entries(input, compression);
    // A file still being finished was handed over before the entry that
    // failed here, so its failure is the earlier one and wins.
    if (auto failure = writers_.finish()) return writers_failure(*failure);
    return read;
  }

 private:
  core::Status read_entries(LayerInput input, LayerCompression compression) {
    LayerStream stream(input, compression, limits_.max_bytes);
    std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return cache_io_text("failed to read tar entry: out of memory");
    archive_read_support_format_tar(a.get());
    ReadContext context{&stream, &writers_};
    if (archive_read_open(a.get(), &context, nullptr, &LayerWriter::read_cb, nullptr) != ARCHIVE_OK)
      return read_failure(a.get(), stream, "failed to read tar entry: ");

    struct archive_entry* entry = nullptr;
    std::uint64_t entries = 0;
    for (;;) {
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return read_failure(a.get(), stream, "failed to read tar entry: ");
      if (++entries > limits_.max_entries)
        return corrupted("layer has more than " + std::to_string(limits_.max_entries) + " entries");
      KORVAN_TRY(apply(a.get(), stream, entry));
      if (writers_.failed()) return core::ok();  // run() reports it
    }
    return core::ok();
  }

  static core::Error writers_failure(const FileWriters::Failure& f) {
    if (f.err == 0) return cache_io_text(f.what + ": failed to write whole buffer");
    return registry::cache_io(f.what, f.err);
  }
  struct ReadContext {
    LayerStream* stream;
    FileWriters* writers;
  };
  static la_ssize_t read_cb(struct archive* a, void* client, const void** buf) {
    auto* context = static_cast<ReadContext*>(client);
    // The next chunk may not be decoded yet: the files collected from this
    // one are written meanwhile.
    context->writers->flush();
    auto chunk = context->stream->next();
    if (!chunk) {
      archive_set_error(a, EIO, "%s", chunk.error().message().c_str());
      return -1;
    }
    *buf = chunk->data();
    return static_cast<la_ssize_t>(chunk->size());
  }

  core::Error read_failure(struct archive* a, const LayerStream& stream, const std::string& what) {
    if (stream.limit_exceeded())
      return corrupted("layer unpacks to more than " + std::to_string(limits_.max_bytes) + " bytes");
    const char* msg = archive_error_string(a);
    int err = archive_errno(a);
    // A failed read of the decompressed stream is the real cause; the tar
    // reader sometimes reports it only as an unrecognised format.
    std::string cause = !stream.reported_error().empty() ? stream.reported_error()
                        : msg != nullptr                   ? std::string(msg)
                                                           : std::string("unknown archive error");
    if (!stream.reported_error().empty()) err = 0;
    return unpack_failure(what + cause, core::Error::make(cause, err > 0 ? std::error_code(err, std::system_category())
                                                                          : std::error_code{}));
  }

  std::string full(const std::string& rel) const { return core::lossy_utf8(rel.empty() ? rootfs_ : rootfs_ + "/" + rel); }

  void mark_written(const std::string& rel) {
    std::string p = rel;
    // Ancestors too: a directory that holds this layer's entries is this
    // layer's as far as its own whiteouts are concerned.
    while (!p.empty() && written_.insert(p).second) p = parent_of(p);
  }

  core::Status apply(struct archive* a, const LayerStream& stream, struct archive_entry* entry) {
    const char* raw_c = archive_entry_pathname(entry);
    std::string_view raw = raw_c != nullptr ? raw_c : "";
    auto normalized = normalize(raw);
    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    bool is_dir = hardlink == nullptr && type == AE_IFDIR;
    // The archive's own root ("/" as some tools write it) names the root
    // directory that is already there: nothing to apply and nothing unsafe.
    if (!normalized && is_dir && names_root(raw)) return core::ok();
    if (!normalized || (normalized->empty() && !is_dir)) {
      KORVAN_WARN(kTarget, "skipping potentially unsafe path", {{"path", core::lossy_utf8(raw)}});
      return core::ok();
    }
    const std::string& rel = *normalized;

    // Whiteouts, recognised by the last component read as UTF-8.
    std::string_view name = name_of(rel);
    const bool whiteout = name.starts_with(kWhiteoutPrefix) && core::is_valid_utf8(name);
    if ((whiteout || hardlink != nullptr || meets_uncreated(rel)) && !wait_for_uncreated())
      return core::ok();
    if (whiteout) {
      // Removal may take away any directory, the remembered parent too.
      forget_parent();
      std::string parent = parent_of(rel);
      Remover remover(root_, rootfs_, &written_);
      if (name == kOpaqueMarker) return remover.clear_dir(parent);
      std::string_view target = name.substr(kWhiteoutPrefix.size());
      // ".wh." alone names nothing; ".wh.." and ".wh..." would name the
      // directory itself or its parent, never a sibling.
      if (target.empty() || target == "." || target == "..") {
        KORVAN_WARN(kTarget, "skipping whiteout that names no sibling", {{"path", core::lossy_utf8(raw)}});
        return core::ok();
      }
      return remover.remove_target(join(parent, target));
    }

    // Parents are created for every entry, also for those skipped below.
    int parent = -1;
    if (!rel.empty()) {
      parent = parent_dir(parent_of(rel));
      if (parent < 0) return cache_io("failed to create parent directory of " + full(rel), errno);
    }

    if (hardlink != nullptr) return apply_hardlink(entry, rel, parent, hardlink);
    switch (type) {
      case AE_IFREG:
        return apply_file(a, stream, entry, rel, parent);
      case AE_IFDIR:
        return apply_dir(entry, rel);
      case AE_IFLNK:
        return apply_symlink(entry, rel, parent);
      case AE_IFCHR:
      case AE_IFBLK:
      case AE_IFIFO: {
        const char* kind = type == AE_IFCHR ? "Char" : type == AE_IFBLK ? "Block" : "Fifo";
        KORVAN_DEBUG(kTarget, "skipping special file (requires privileges)",
                     {{"path", full(rel)}, {"entry_type", kind}});
        skipped_.insert(rel);
        return core::ok();
      }
      default:
        KORVAN_TRACE(kTarget, "skipping unknown entry type",
                     {{"path", full(rel)}, {"entry_type", std::to_string(static_cast<unsigned>(type))}});
        skipped_.insert(rel);
        return core::ok();
    }
  }

  // Creates `rel` and its missing parents inside the root (mode 0777 less
  // the umask) and returns a descriptor of the directory. Links on the way
  // resolve inside the root. Returns an errno on failure.
  struct DirResult {
    Fd fd;
    int err = 0;
    bool has_value() const { return err == 0; }
    explicit operator bool() const { return err == 0; }
    Fd& operator*() { return fd; }
    int error() const { return err; }
  };
  DirResult make_dirs(const std::string& rel) {
    int fd = sys_openat2(root_, rel_or_dot(rel), O_PATH | O_DIRECTORY, 0, kInRoot);
    if (fd >= 0) return {Fd(fd), 0};
    if (errno != ENOENT || rel.empty()) return {Fd(), errno};
    // The nearest ancestor that exists (the root at the latest), found
    // without recursion: the path's depth is the archive's to choose.
    std::size_t have = rel.size();  // rel[0, have) is missing
    Fd dir;
    for (;;) {
      std::size_t slash = rel.rfind('/', have - 1);
      if (slash == std::string::npos) {
        have = 0;
        dir.reset(sys_openat2(root_, ".", O_PATH | O_DIRECTORY, 0, kInRoot));
        if (!dir.valid()) return {Fd(), errno};
        break;
      }
      std::string prefix = rel.substr(0, slash);
      dir.reset(sys_openat2(root_, prefix.c_str(), O_PATH | O_DIRECTORY, 0, kInRoot));
      if (dir.valid()) {
        have = slash + 1;
        break;
      }
      if (errno != ENOENT) return {Fd(), errno};
      have = slash;
    }
    // Then each missing component in turn, opened again by its whole path
    // from the root, so that one another entry made a link resolves inside it.
    while (have < rel.size()) {
      std::size_t end = rel.find('/', have);
      if (end == std::string::npos) end = rel.size();
      std::string name = rel.substr(have, end - have);
      // A directory the archive implies without an entry of its own gets
      // 0755, whatever the umask; one it lists later takes its own mode.
      if (::mkdirat(dir.get(), name.c_str(), 0755) == 0) {
        if (::fchmodat(dir.get(), name.c_str(), 0755, 0) != 0) return {Fd(), errno};
      } else if (errno != EEXIST) {
        return {Fd(), errno};
      }
      std::string prefix = rel.substr(0, end);
      dir.reset(sys_openat2(root_, prefix.c_str(), O_PATH | O_DIRECTORY, 0, kInRoot));
      if (!dir.valid()) return {Fd(), errno};
      have = end + 1;
    }
    return {std::move(dir), 0};
  }

  // A descriptor of the directory `rel` (created with missing parents as
  // make_dirs does), valid until the next call; -1 with errno on failure.
  //
  // Entries of one directory mostly follow each other, so the last
  // directory is remembered, but only when its path holds no symbolic link.
  // Then what the entries apply (a file, link or symbolic link made or
  // replaced inside it, a directory made below it) never changes what its
  // path resolves to: each of its components is a real directory that none
  // of those operations can replace. Whiteouts can remove it and forget it.
  int parent_dir(const std::string& rel) {
    if (parent_known_ && rel == parent_rel_) return parent_fd_->get();
    parent_known_ = false;
    parent_fd_.reset();
    int fd = sys_openat2(root_, rel_or_dot(rel), O_PATH | O_DIRECTORY, 0, kBeneathNoLinks);
    if (fd >= 0) {
      parent_fd_ = std::make_shared<Fd>(fd);
      parent_rel_ = rel;
      parent_known_ = true;
      return fd;
    }
    auto made = make_dirs(rel);
    if (!made) {
      errno = made.error();
      return -1;
    }
    parent_fd_ = std::make_shared<Fd>(std::move(made.fd));
    return parent_fd_->get();
  }

  void forget_parent() {
    parent_known_ = false;
    parent_fd_.reset();
  }

  // Files handed to the writers before they exist: their paths, until the
  // writers are next waited for. An entry at one of these paths or below
  // one, a hard link and a whiteout wait for them first, so that every
  // change to a name still happens in archive order; any other entry cannot
  // meet a file that does not exist yet.
  bool meets_uncreated(const std::string& rel) const {
    if (uncreated_.empty()) return false;
    if (uncreated_.contains(rel)) return true;
    for (auto pos = rel.find('/'); pos != std::string::npos; pos = rel.find('/', pos + 1))
      if (uncreated_.contains(rel.substr(0, pos))) return true;
    return false;
  }
  // False when a writer failed (run() reports it).
  bool wait_for_uncreated() {
    if (uncreated_.empty()) return true;
    uncreated_.clear();
    return !writers_.finish().has_value();
  }

  static core::Error cache_io(const std::string& what, int err) { return registry::cache_io(what, err); }

  // Owner (as root) and mode, both on the descriptor. Without root the
  // archive's owner cannot be applied, so set-user-ID and set-group-ID bits
  // of files are dropped rather than granted to whoever runs the unpacker.
  core::Status set_owner_and_mode(int fd, struct archive_entry* entry, const std::string& rel, bool is_dir) {
    mode_t mode = archive_entry_perm(entry) & 07777;
    if (as_root_) {
      auto uid = archive_entry_uid(entry);
      auto gid = archive_entry_gid(entry);
      bool applied = uid >= 0 && gid >= 0 && uid <= 0xfffffffe && gid <= 0xfffffffe &&
                     ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
      if (!applied && !is_dir) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    } else if (!is_dir) {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    while (::fchmod(fd, mode) != 0) {
      if (errno == EINTR) continue;
      return cache_io("failed to set permissions on " + full(rel), errno);
    }
    return core::ok();
  }

  core::Status apply_file(struct archive* a, const LayerStream& stream, struct archive_entry* entry,
                          const std::string& rel, int parent) {
    auto declared = archive_entry_size(entry);
    if (declared > 0) declared_bytes_ += static_cast<std::uint64_t>(declared);
    if (declared_bytes_ > limits_.max_bytes)
      return corrupted("layer unpacks to more than " + std::to_string(limits_.max_bytes) + " bytes");

    // A file small enough to be collected in memory is created by the
    // writer that finishes it, which takes the create, the most costly
    // call, off this thread; a larger one is created here and written as it
    // is read.
    PendingFile file;
    Fd fd;
    const bool collect = declared <= static_cast<la_int64_t>(kMaxBufferedFile);
    auto create_here = [&]() -> core::Status {
      fd.reset(create_file(parent, std::string(name_of(rel)).c_str()));
      if (!fd.valid()) return cache_io("failed to create file " + full(rel), errno);
      return core::ok();
    };
    if (!collect) KORVAN_TRY(create_here());

    file.display_path = full(rel);
    file.data = writers_.take_buffer();
    // Contiguous bytes collect in memory for a helper to write; past the
    // buffer's bound or at a hole of a sparse entry, what was collected and
    // all that follows is written here instead.
    bool direct = !collect;
    if (collect && declared > 0) file.data.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(declared), kMaxBufferedFile));
    const void* buf = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t pos = 0;
    for (;;) {
      int r = archive_read_data_block(a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if ((r != ARCHIVE_OK && r != ARCHIVE_WARN) || offset < 0) {
        // What arrived before the break stays written, as it would have
        // been with every block written as it came.
        if (!direct && create_here()) (void)write_all(fd.get(), file.data.data(), file.data.size(), rel);
        if (offset < 0) return cache_io_text("failed to write file " + full(rel) + ": invalid data offset");
        return read_failure(a, stream, "failed to write file " + full(rel) + ": ");
      }
      const auto* p = static_cast<const std::uint8_t*>(buf);
      if (!direct) {
        if (static_cast<std::uint64_t>(offset) == pos && file.data.size() + size <= kMaxBufferedFile) {
          file.data.insert(file.data.end(), p, p + size);
          pos += size;
          continue;
        }
        direct = true;
        KORVAN_TRY(create_here());
        KORVAN_TRY(write_all(fd.get(), file.data.data(), file.data.size(), rel));
        file.data = {};
      }
      if (static_cast<std::uint64_t>(offset) != pos) {
        // A hole of a sparse entry.
        if (::lseek(fd.get(), offset, SEEK_SET) < 0) return cache_io("failed to write file " + full(rel), errno);
        pos = static_cast<std::uint64_t>(offset);
      }
      KORVAN_TRY(write_all(fd.get(), p, size, rel));
      pos += size;
    }
    if (declared > 0 && static_cast<std::uint64_t>(declared) > pos) file.size = static_cast<std::uint64_t>(declared);

    // Owner (as root) and mode; see set_owner_and_mode.
    mode_t mode = archive_entry_perm(entry) & 07777;
    if (as_root_) {
      auto uid = archive_entry_uid(entry);
      auto gid = archive_entry_gid(entry);
      if (uid >= 0 && gid >= 0 && uid <= 0xfffffffe && gid <= 0xfffffffe) {
        file.owner = std::pair{static_cast<uid_t>(uid), static_cast<gid_t>(gid)};
        file.strip_privileges_without_owner = true;
      } else {
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
      }
    } else {
      mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    file.mode = mode;
    if (fd.valid()) {
      file.fd = std::move(fd);
    } else {
      file.parent = parent_fd_;
      file.name = std::string(name_of(rel));
      uncreated_.insert(rel);
    }
    writers_.submit(std::move(file));
    mark_written(rel);
    return core::ok();
  }

  core::Status write_all(int fd, const std::uint8_t* p, std::size_t left, const std::string& rel) {
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return cache_io("failed to write file " + full(rel), errno);
      }
      if (w == 0) return cache_io_text("failed to write file " + full(rel) + ": failed to write whole buffer");
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    return core::ok();
  }

  core::Status apply_dir(struct archive_entry* entry, const std::string& rel) {
    auto made = make_dirs(rel);
    if (!made) return cache_io("failed to create directory " + full(rel), made.error());
    // Modes and owners need a descriptor opened for reading, which an
    // O_PATH one is not.
    Fd fd(::openat(made.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return cache_io("failed to set permissions on " + full(rel), errno);
    KORVAN_TRY(set_owner_and_mode(fd.get(), entry, rel, true));
    if (!rel.empty()) mark_written(rel);
    return core::ok();
  }

  core::Status apply_symlink(struct archive_entry* entry, const std::string& rel, int parent) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr || *target == '\0') return core::ok();
    std::string name(name_of(rel));
    ::unlinkat(parent, name.c_str(), 0);
    if (::symlinkat(target, parent, name.c_str()) != 0)
      return cache_io("failed to create symlink " + full(rel) + " -> " + core::lossy_utf8(target), errno);
    if (as_root_) {
      auto uid = archive_entry_uid(entry);
      auto gid = archive_entry_gid(entry);
      if (uid >= 0 && gid >= 0 && uid <= 0xfffffffe && gid <= 0xfffffffe)
        (void)::fchownat(parent, name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                         AT_SYMLINK_NOFOLLOW);
    }
    mark_written(rel);
    return core::ok();
  }

  core::Status apply_hardlink(struct archive_entry*, const std::string& rel, int parent, const char* link) {
    if (*link == '\0') return core::ok();
    // An absolute link name counts from the root; one that climbs with ".."
    // or names an entry this layer skipped is not made.
    std::string_view raw = link;
    while (raw.starts_with('/')) raw.remove_prefix(1);
    auto target = normalize(raw);
    if (!target || target->empty()) {
      KORVAN_WARN(kTarget, "skipping hard link that leaves the root",
                  {{"path", full(rel)}, {"target", core::lossy_utf8(link)}});
      return core::ok();
    }
    if (skipped_.contains(*target)) {
      KORVAN_WARN(kTarget, "skipping hard link to a skipped entry", {{"path", full(rel)}, {"target", full(*target)}});
      return core::ok();
    }
    auto fail = [&](int err) {
      return cache_io("failed to create hard link " + full(rel) + " -> " + full(*target), err);
    };
    Fd tfd(sys_openat2(root_, target->c_str(), O_PATH | O_NOFOLLOW, 0, kInRoot));
    if (!tfd.valid()) return fail(errno);
    std::string name(name_of(rel));
    ::unlinkat(parent, name.c_str(), 0);
    int r;
    if (as_root_) {
      r = ::linkat(tfd.get(), "", parent, name.c_str(), AT_EMPTY_PATH);
    } else {
      // Linking a descriptor needs CAP_DAC_READ_SEARCH; without it the
      // descriptor's /proc entry names the same inode.
      std::string proc = "/proc/self/fd/" + std::to_string(tfd.get());
      r = ::linkat(AT_FDCWD, proc.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW);
    }
    if (r != 0) return fail(errno);
    mark_written(rel);
    return core::ok();
  }

  int root_;
  const std::string& rootfs_;
  const UnpackLimits& limits_;
  const bool as_root_;
  std::uint64_t declared_bytes_ = 0;
  std::unordered_set<std::string> written_;
  std::unordered_set<std::string> skipped_;
  // The directory parent_dir() looked up last.
  // Shared with the files handed over uncreated into this directory.
  std::shared_ptr<Fd> parent_fd_;
  std::string parent_rel_;
  bool parent_known_ = false;
  std::unordered_set<std::string> uncreated_;
  FileWriters writers_{kWriterThreads, files_in_flight_limit(), kMaxBytesInFlight};
};

core::Result<Fd> open_root(const std::filesystem::path& rootfs, bool create) {
  if (create) {
    // The root takes the mode of the image's "/" when a layer lists it; until
    // then (and for an image that never does) 0755, never what the umask
    // leaves. Missing directories above it are private.
    struct stat st {};
    if (::lstat(rootfs.c_str(), &st) != 0) {
      if (rootfs.has_parent_path())
        if (auto made = core::make_dirs_with_mode(rootfs.parent_path(), 0700); !made)
          return cache_io("failed to create rootfs directory",
                          made.error().frames().back().code.value() ? made.error().frames().back().code.value() : EIO);
      if (::mkdir(rootfs.c_str(), 0755) != 0 && errno != EEXIST)
        return cache_io("failed to create rootfs directory", errno);
      if (::chmod(rootfs.c_str(), 0755) != 0) return cache_io("failed to create rootfs directory", errno);
    }
  }
  Fd fd(::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return cache_io("failed to create rootfs directory", errno);
  return fd;
}

}  // namespace

std::string_view to_string(LayerCompression c) {
  switch (c) {
    case LayerCompression::None: return "None";
    case LayerCompression::Gzip: return "Gzip";
    case LayerCompression::Zstd: return "Zstd";
  }
  return "None";
}

LayerCompression detect_layer_compression(ByteView data) {
  if (data.size() < 4) {
    KORVAN_WARN(kTarget, "insufficient data for magic byte detection, assuming uncompressed tar",
                {{"data_len", data.size()}});
    return LayerCompression::None;
  }
  if (data[0] == 0x28 && data[1] == 0xb5 && data[2] == 0x2f && data[3] == 0xfd) return LayerCompression::Zstd;
  if (data[0] == 0x1f && data[1] == 0x8b) return LayerCompression::Gzip;
  return LayerCompression::None;
}

LayerCompression layer_compression_from_media_type(std::string_view media_type, ByteView data) {
  if (media_type == "application/vnd.oci.image.layer.v1.tar+gzip" ||
      media_type == "application/vnd.docker.image.rootfs.diff.tar.gzip")
    return LayerCompression::Gzip;
  if (media_type == "application/vnd.oci.image.layer.v1.tar+zstd") return LayerCompression::Zstd;
  if (media_type == "application/vnd.oci.image.layer.v1.tar") return LayerCompression::None;
  KORVAN_DEBUG(kTarget, "unrecognized media type, detecting compression from magic bytes",
               {{"media_type", std::string(media_type)}});
  return detect_layer_compression(data);
}

LayerUnpacker::LayerUnpacker(std::filesystem::path rootfs, UnpackLimits limits)
    : rootfs_(std::move(rootfs)), limits_(limits) {}

core::Task<core::Status> LayerUnpacker::unpack_layers(const std::vector<Layer>& layers) {
  co_return co_await core::run_blocking([&] { return unpack_layers_blocking(layers); });
}

core::Task<core::Status> LayerUnpacker::unpack_layer(ByteView data, std::string media_type) {
  co_return co_await core::run_blocking([&] { return unpack_layer_blocking(data, media_type); });
}

core::Status LayerUnpacker::unpack_layers_blocking(const std::vector<Layer>& layers) {
  if (layers.empty()) return corrupted("no layers to unpack");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = layers[i];
    std::uint64_t size = layer.data.size();
    if (layer.file) {
      struct stat st {};
      if (::fstat(layer.file->get(), &st) != 0) return cache_io("failed to read layer " + std::to_string(i), errno);
      size = static_cast<std::uint64_t>(st.st_size);
    }
    if (size == 0) return corrupted("layer " + std::to_string(i) + " is empty");
    KORVAN_DEBUG(kTarget, "unpacking layer", {{"layer", i}, {"media_type", layer.media_type}, {"size", size}});
    if (layer.file)
      KORVAN_TRY(unpack_layer_file_blocking(layer.file->get(), layer.media_type));
    else
      KORVAN_TRY(unpack_layer_blocking(layer.data, layer.media_type));
  }
  if (!dir_has_entries()) return corrupted("rootfs empty after unpacking all layers");
  return core::ok();
}

core::Status LayerUnpacker::unpack_layer_blocking(ByteView data, std::string_view media_type) {
  auto root = KORVAN_TRY(open_root(rootfs_, true));
  LayerCompression compression = layer_compression_from_media_type(media_type, data);
  std::string rootfs = rootfs_.string();
  LayerWriter writer(root.get(), rootfs, limits_);
  return writer.run(LayerInput{data, -1}, compression);
}

core::Status LayerUnpacker::unpack_layer_file_blocking(int fd, std::string_view media_type) {
  auto root = KORVAN_TRY(open_root(rootfs_, true));
  // The first bytes tell the compression when the media type does not.
  std::uint8_t magic[4] = {};
  ssize_t got;
  do {
    got = ::pread(fd, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return cache_io("failed to read layer", errno);
  LayerCompression compression =
      layer_compression_from_media_type(media_type, ByteView(magic, static_cast<std::size_t>(got)));
  std::string rootfs = rootfs_.string();
  LayerWriter writer(root.get(), rootfs, limits_);
  return writer.run(LayerInput{{}, fd}, compression);
}

core::Status LayerUnpacker::remove_whiteout_target(const std::filesystem::path& relative) {
  auto rel = normalize(relative.string());
  if (!rel) return core::ok();  // never reaches outside the root
  auto root = open_root(rootfs_, false);
  if (!root) return core::ok();
  std::string rootfs = rootfs_.string();
  return Remover(root->get(), rootfs, nullptr).remove_target(*rel);
}

core::Status LayerUnpacker::clear_opaque_directory(const std::filesystem::path& relative) {
  auto rel = normalize(relative.string());
  if (!rel) return core::ok();
  auto root = open_root(rootfs_, false);
  if (!root) return core::ok();
  std::string rootfs = rootfs_.string();
  return Remover(root->get(), rootfs, nullptr).clear_dir(*rel);
}

bool LayerUnpacker::dir_has_entries() const {
  DIR* d = ::opendir(rootfs_.c_str());
  if (d == nullptr) return false;
  bool any = false;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      any = errno != 0;  // an error on reading counts as an entry
      break;
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace korvan::registry
