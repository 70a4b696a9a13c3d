#include "registry/src/local_registry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/src/file_lock.hpp"
#include "core/src/held_temp.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/sha256.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvan_registry::local_registry";

using core::Error;
using core::Result;
using core::Status;
using core::Task;

Error local_io(std::string_view what, int err) { return LocalRegistryError::io(io_error(what, err)); }

// Whether something is at `p` itself: a link there counts, and is refused
// when opened, never followed.
bool path_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A stored file opened for reading: never through a link, regular files of
// this user's only (core::open_stored_file).
Result<core::UniqueFd> open_stored(const fs::path& p) {
  auto fd = core::open_stored_file(p);
  if (!fd) {
    const auto code = fd.error().frames().back().code;
    if (code.category() == std::system_category())
      return local_io("failed to open " + p.string(), code.value());
    return LocalRegistryError::io(std::move(fd).error());
  }
  return fd;
}

// Whether the stored file at `p` holds the bytes `digest` names. A file that
// does not (a torn write, a damaged disk, a hand edit) must not make the
// store believe it already has the content: the caller replaces it.
bool holds_digest(const fs::path& p, std::string_view digest) {
  auto fd = open_stored(p);
  if (!fd) return false;
  core::Sha256 hasher;
  std::vector<char> buf(1 << 16);
  ssize_t n;
  while ((n = ::read(fd->get(), buf.data(), buf.size())) > 0) hasher.update(buf.data(), static_cast<std::size_t>(n));
  return n == 0 && hasher.finish_digest() == digest;
}

// The state of a content file before a put: absent, present and sound, or
// present with other bytes (logged; the put writes it again).
enum class Stored { Absent, Sound, Damaged };
Stored check_stored(const fs::path& p, std::string_view digest) {
  if (!path_exists(p)) return Stored::Absent;
  if (holds_digest(p, digest)) return Stored::Sound;
  KORVAN_WARN(kLog, "stored content does not match its digest; replacing it",
              {{"digest", std::string(digest)}, {"path", p.string()}});
  return Stored::Damaged;
}

bool is_digest_reference(std::string_view reference) {
  return reference.size() > 6 && reference.substr(0, 7) == "sha256:";
}

Status write_all(const fs::path& path, const std::uint8_t* data, size_t size, int flags, bool durable = false) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return local_io("failed to open " + path.string(), errno);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return local_io("failed to write " + path.string(), err);
    }
    off += static_cast<size_t>(n);
  }
  if (durable && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return local_io("failed to sync " + path.string(), err);
  }
  if (::close(fd) != 0) return local_io("failed to write " + path.string(), errno);
  return core::ok();
}

// Writes to a uniquely named file beside the final name, syncs it and renames
// it into place, so the final name never holds a partial file (a crash
// mid-write, or before the data reached the disk, leaves the previous
// content) and two writers never share a staging file.
Status write_staged(const fs::path& path, ByteView data) {
  std::string pattern = path.string() + ".tmp.XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return local_io("failed to create " + pattern, errno);
  ::fchmod(fd, 0644);  // mkstemp creates 0600; stored files are plain readable files
  ::close(fd);
  fs::path staging = pattern;
  auto written = write_all(staging, data.data(), data.size(), O_WRONLY | O_TRUNC, true);
  if (!written) {
    ::unlink(staging.c_str());
    return written;
  }
  if (::rename(staging.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(staging.c_str());
    return local_io("failed to rename " + staging.string(), err);
  }
  return core::ok();
}

Result<Bytes> read_all(const fs::path& path) {
  auto opened = KORVAN_TRY(open_stored(path));
  const int fd = opened.release();
  Bytes out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return local_io("failed to read " + path.string(), err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The store's directories are private whatever the umask (0700, missing
// parents too) and must be trusted (core/src/trusted_path.hpp).
Status make_dirs(const fs::path& p) {
  auto made = core::ensure_trusted_dir(p, 0700);
  if (!made) {
    const auto code = made.error().frames().back().code;
    if (code.category() == std::system_category())
      return local_io("failed to create directory " + p.string(), code.value());
    return LocalRegistryError::io(std::move(made).error());
  }
  return core::ok();
}

std::string quoted(const std::string& s) { return core::JsonValue::string(s).dump(); }

const core::JsonRecord<ImageEntry>& entry_record() {
  static const core::JsonRecord<ImageEntry> record(
      "struct ImageEntry",
      {
          core::json_required("name", &ImageEntry::name),
          core::json_required("tags", &ImageEntry::tags),
          core::json_required("updated_at", &ImageEntry::updated_at),
          core::json_default("references", &ImageEntry::references, std::map<std::string, std::string>{}),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

const core::JsonRecord<RegistryIndex>& index_record() {
  static const core::JsonRecord<RegistryIndex> record(
      "struct RegistryIndex",
      {
          core::json_required("schema_version", &RegistryIndex::schema_version),
          core::json_required("images", &RegistryIndex::images,
                              core::json_map<std::map<std::string, ImageEntry>>(
                                  [](core::JsonSource& s) { return entry_record().read(s); })),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

StoreReference split_store_reference(std::string_view image) {
  if (auto at = image.rfind('@'); at != std::string_view::npos)
    return {std::string(image.substr(0, at)), std::string(image.substr(at + 1))};
  auto colon = image.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < image.size() &&
      image.substr(colon + 1).find('/') == std::string_view::npos)
    return {std::string(image.substr(0, colon)), std::string(image.substr(colon + 1))};
  return {std::string(image), "latest"};
}

std::string sanitize_component(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // One '_' per character, however many bytes it takes in UTF-8.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += std::min(len, text.size() - i);
  }
  // "." and ".." would name the directory itself or its parent.
  if (out.empty() || out.find_first_not_of('.') == std::string::npos) {
    out = std::string(std::max<size_t>(out.size(), 1), '_');
  }
  return out;
}

std::string serialize_registry_index(const RegistryIndex& index) {
  std::string out = "{\n  \"schema_version\": " + std::to_string(index.schema_version) + ",\n  \"images\": ";
  if (index.images.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    size_t n = 0;
    for (const auto& [key, entry] : index.images) {
      out += "    " + quoted(key) + ": {\n      \"name\": " + quoted(entry.name) + ",\n      \"tags\": ";
      if (entry.tags.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (size_t i = 0; i < entry.tags.size(); ++i) {
          out += "        " + quoted(entry.tags[i]) + (i + 1 < entry.tags.size() ? ",\n" : "\n");
        }
        out += "      ]";
      }
      out += ",\n      \"updated_at\": " + std::to_string(entry.updated_at);
      if (!entry.references.empty()) {
        out += ",\n      \"references\": {\n";
        size_t i = 0;
        for (const auto& [reference, digest] : entry.references)
          out += "        " + quoted(reference) + ": " + quoted(digest) +
                 (++i < entry.references.size() ? ",\n" : "\n");
        out += "      }";
      }
      out += "\n    }";
      out += ++n < index.images.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

Result<RegistryIndex> parse_registry_index(std::string_view text) {
  auto parsed = core::json_read_text(text, index_record().reader());
  if (!parsed) return LocalRegistryError::json(parsed.error().to_error());
  return std::move(parsed).value();
}

namespace {

// What a damaged index.json (a torn write of an older version, a full disk,
// a hand edit) tells the user: which file, and how to get going again. The
// file is left as it is: it may be all that records the images' names.
Error damaged_index(const fs::path& path, Error cause) {
  return LocalRegistryError::json(std::move(cause))
      .with_context("The image index " + path.string() +
                        " is damaged: move it aside (for example to " + path.string() +
                        ".damaged) and pull or import the images again",
                    make_error_code(Errc::LocalJson));
}

// The index as index.json holds it: empty when there is none yet.
Result<RegistryIndex> read_index_file(const fs::path& path) {
  if (!path_exists(path)) return RegistryIndex{};
  auto bytes = KORVAN_TRY(read_all(path));
  auto parsed = parse_registry_index(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!parsed) return damaged_index(path, std::move(parsed).error());
  return parsed;
}

Status sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return local_io("failed to open " + dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return local_io("failed to sync " + dir.string(), err);
  return core::ok();
}

}  // namespace

Task<Result<std::unique_ptr<LocalRegistry>>> LocalRegistry::load_index(fs::path root) {
  // Captures by reference only: g++ 12 destroys a temporary closure with
  // non-trivial captures twice when it sits in a co_await expression.
  const fs::path& dir = root;
  auto loaded = co_await core::run_blocking([&dir]() -> Result<RegistryIndex> {
    const fs::path& root = dir;
    KORVAN_TRY(make_dirs(root / "blobs" / "sha256"));
    KORVAN_TRY(make_dirs(root / "manifests"));
    return read_index_file(root / "index.json");
  });
  if (!loaded) co_return std::move(loaded).error();
  co_return std::unique_ptr<LocalRegistry>(new LocalRegistry(root, std::move(*loaded)));
}

fs::path LocalRegistry::manifest_dir(std::string_view name) const {
  return root_ / "manifests" / sanitize_component(name);
}

fs::path LocalRegistry::blob_path(std::string_view digest) const {
  return root_ / "blobs" / "sha256" / core::digest_hex(digest);
}

fs::path LocalRegistry::manifest_path(std::string_view name, std::string_view digest) const {
  return manifest_dir(name) / "sha256" / core::digest_hex(digest);
}

fs::path LocalRegistry::tag_path(std::string_view name, std::string_view tag) const {
  return manifest_dir(name) / "tags" / sanitize_component(tag);
}

RegistryIndex LocalRegistry::index() const {
  std::lock_guard lock(mu_);
  return index_;
}

Task<Result<std::string>> LocalRegistry::put_blob(ByteView data) const {
  std::string digest = compute_sha256_digest(data);
  fs::path path = blob_path(digest);
  auto written = co_await core::run_blocking([&]() -> Result<bool> {
    if (check_stored(path, digest) == Stored::Sound) return false;
    KORVAN_TRY(write_staged(path, data));
    return true;
  });
  if (!written) co_return std::move(written).error();
  if (*written) {
    KORVAN_DEBUG(kLog, "stored blob", {{"digest", digest}, {"size", data.size()}});
  } else {
    KORVAN_DEBUG(kLog, "blob already exists", {{"digest", digest}});
  }
  co_return digest;
}

Task<Result<Bytes>> LocalRegistry::get_blob(std::string digest) const {
  auto valid = validate_cache_key(digest);
  if (!valid) co_return LocalRegistryError::cache(std::move(valid).error());
  if (is_manifest_key(digest)) co_return LocalRegistryError::blob_not_found(digest);
  fs::path path = blob_path(digest);
  auto content = co_await core::run_blocking([&]() -> Result<std::optional<Bytes>> {
    if (!path_exists(path)) return std::optional<Bytes>();
    return std::optional<Bytes>(KORVAN_TRY(read_all(path)));
  });
  if (!content) co_return std::move(content).error();
  if (!*content) co_return LocalRegistryError::blob_not_found(digest);
  std::string computed = compute_sha256_digest(ByteView(**content));
  if (computed != digest) {
    co_return LocalRegistryError::cache(CacheError::corrupted(
        "blob integrity check failed: expected " + digest + ", got " + computed));
  }
  co_return std::move(**content);
}

Task<Result<std::string>> LocalRegistry::put_manifest(std::string name, std::string reference,
                                                      ByteView manifest, std::vector<NeededBlob> needed) const {
  std::string digest = compute_sha256_digest(manifest);
  bool is_tag = !is_digest_reference(reference);
  fs::path dir = manifest_dir(name);
  fs::path path = manifest_path(name, digest);
  fs::path tag_file = tag_path(name, reference);
  auto written = co_await core::run_blocking([&]() -> Result<bool> {
    KORVAN_TRY(make_dirs(dir / "sha256"));
    KORVAN_TRY(make_dirs(dir / "tags"));
    bool fresh = check_stored(path, digest) != Stored::Sound;
    if (fresh) KORVAN_TRY(write_staged(path, manifest));
    if (is_tag) {
      KORVAN_TRY(write_staged(tag_file, as_bytes(digest)));
    }
    return fresh;
  });
  if (!written) co_return std::move(written).error();
  if (*written) KORVAN_DEBUG(kLog, "stored manifest", {{"name", name}, {"digest", digest}});
  if (is_tag) KORVAN_DEBUG(kLog, "created tag", {{"name", name}, {"tag", reference}, {"digest", digest}});
  const std::string key = is_tag ? reference : digest;
  // A failed pull removes the blobs it moved in under the same lock, and
  // only those no recorded manifest names: checked here, the blobs are
  // either still there or this manifest is never recorded without them.
  auto ensure_needed = [&]() -> Status {
    bool moved_back = false;
    for (const auto& blob : needed) {
      if (!core::is_sha256_digest(blob.digest)) {
        return LocalRegistryError::cache(CacheError::invalid_digest("not a sha256 digest: " + blob.digest));
      }
      const fs::path path = blob_path(blob.digest);
      if (path_exists(path)) continue;
      if (blob.staged.empty() || !path_exists(blob.staged)) return LocalRegistryError::blob_not_found(blob.digest);
      if (::rename(blob.staged.c_str(), path.c_str()) != 0) {
        return local_io("failed to rename " + blob.staged.string(), errno);
      }
      KORVAN_WARN(kLog, "blob left the store while an image using it was stored; stored it again",
                  {{"digest", blob.digest}, {"name", name}});
      moved_back = true;
    }
    return moved_back ? sync_blobs() : core::ok();
  };
  auto saved = co_await core::run_blocking([&]() -> Status {
    return update_index(
        [&](RegistryIndex& index) {
          auto [it, inserted] = index.images.try_emplace(name, ImageEntry{name, {}, 0});
          if (is_tag &&
              std::find(it->second.tags.begin(), it->second.tags.end(), reference) == it->second.tags.end()) {
            it->second.tags.push_back(reference);
          }
          it->second.references[key] = digest;
          it->second.updated_at = now_seconds();
        },
        ensure_needed);
  });
  if (!saved) co_return std::move(saved).error();
  co_return digest;
}

LocalRegistry::Lookup LocalRegistry::lookup(std::string_view name, std::string_view reference) const {
  std::lock_guard lock(mu_);
  auto it = index_.images.find(std::string(name));
  if (it == index_.images.end()) return {};
  const ImageEntry& entry = it->second;
  const bool by_digest = is_digest_reference(reference);
  if (auto ref = entry.references.find(std::string(reference)); ref != entry.references.end())
    return {ref->second, false};
  if (by_digest) {
    for (const auto& [_, digest] : entry.references)
      if (digest == reference) return {digest, false};
  } else if (std::find(entry.tags.begin(), entry.tags.end(), reference) == entry.tags.end()) {
    return {};
  }
  // A reference the entry does not record: stored before the index kept
  // references. Its tag file (or manifest file) is this name's only when no
  // other name of the directory could have written it.
  const std::string dir = sanitize_component(name);
  for (const auto& [other, other_entry] : index_.images) {
    if (other == name || sanitize_component(other) != dir) continue;
    const bool shares = by_digest || std::find(other_entry.tags.begin(), other_entry.tags.end(), reference) !=
                                         other_entry.tags.end();
    if (shares) {
      KORVAN_WARN(kLog, "image stored before names were told apart shares its directory with another name; "
                        "store it again to find it",
                  {{"name", std::string(name)}, {"reference", std::string(reference)}, {"other", other}});
      return {};
    }
  }
  return {std::nullopt, true};
}

Task<Result<std::optional<std::string>>> LocalRegistry::find_manifest(std::string name, std::string reference) const {
  const Lookup found = lookup(name, reference);
  if (!found.digest && !found.by_files) co_return std::optional<std::string>();
  fs::path tag_file = tag_path(name, reference);
  co_return co_await core::run_blocking([&]() -> Result<std::optional<std::string>> {
    std::string digest;
    if (found.digest) {
      digest = *found.digest;
    } else if (is_digest_reference(reference)) {
      digest = reference;
    } else {
      if (!path_exists(tag_file)) return std::optional<std::string>();
      auto raw = KORVAN_TRY(read_all(tag_file));
      digest.assign(raw.begin(), raw.end());
      auto first = digest.find_first_not_of(" \t\r\n");
      auto last = digest.find_last_not_of(" \t\r\n");
      digest = first == std::string::npos ? "" : digest.substr(first, last - first + 1);
    }
    bool well_formed = digest.size() == 71 && digest.rfind("sha256:", 0) == 0 &&
                       digest.find_first_not_of("0123456789abcdefABCDEF", 7) == std::string::npos;
    if (!well_formed || !path_exists(manifest_path(name, digest))) return std::optional<std::string>();
    return std::optional<std::string>(digest);
  });
}

Task<Result<Bytes>> LocalRegistry::get_manifest(std::string name, std::string reference) const {
  auto digest_found = co_await find_manifest(name, reference);
  if (!digest_found) co_return std::move(digest_found).error();
  if (!*digest_found) co_return LocalRegistryError::manifest_not_found(name, reference);
  const std::string digest = **digest_found;
  const fs::path path = manifest_path(name, digest);
  auto content_read = co_await core::run_blocking([&path]() -> Result<Bytes> { return read_all(path); });
  if (!content_read) co_return std::move(content_read).error();
  Bytes& content = *content_read;
  std::string computed = compute_sha256_digest(ByteView(content));
  if (computed != digest) {
    co_return LocalRegistryError::cache(CacheError::corrupted(
        "manifest integrity check failed: expected " + digest + ", got " + computed));
  }
  co_return std::move(content);
}

Status LocalRegistry::update_index(const std::function<void(RegistryIndex&)>& change,
                                   const std::function<Status()>& prepare) const {
  // Every process that stores images changes the index: each change starts
  // from what is on disk now, under a lock they all take, so none of them
  // writes over an image another one has just stored.
  const fs::path path = root_ / "index.json";
  auto locked = core::FileLock::take(root_ / "index.lock");
  if (!locked) return LocalRegistryError::io(std::move(locked).error());
  if (prepare) KORVAN_TRY(prepare());
  auto current = read_index_file(path);
  if (!current) return std::move(current).error();
  change(*current);
  KORVAN_TRY(write_staged(path, as_bytes(serialize_registry_index(*current))));
  KORVAN_TRY(sync_dir(root_));
  std::lock_guard lock(mu_);
  index_ = std::move(*current);
  return core::ok();
}

namespace {

// Every "digest" member anywhere in a manifest document (the configuration,
// the layers, an index's manifests), whatever its kind. Walked with a stack
// of its own: the document is read from disk and may nest deeply.
std::vector<std::string> digests_named(const core::JsonValue& doc) {
  std::vector<std::string> out;
  std::vector<const core::JsonValue*> stack{&doc};
  while (!stack.empty()) {
    const core::JsonValue* v = stack.back();
    stack.pop_back();
    if (v->kind() == core::JsonValue::Kind::Array) {
      for (const auto& e : v->as_array()) stack.push_back(&e);
    } else if (v->kind() == core::JsonValue::Kind::Object) {
      for (const auto& [key, member] : v->as_object()) {
        if (key == "digest" && member.kind() == core::JsonValue::Kind::String) out.push_back(member.as_string());
        else stack.push_back(&member);
      }
    }
  }
  return out;
}

std::string trimmed(std::string text) {
  auto first = text.find_first_not_of(" \t\r\n");
  auto last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

}  // namespace

Result<std::set<std::string>> LocalRegistry::referenced_digests(const RegistryIndex& index) const {
  std::set<std::string> out;
  for (const auto& [name, entry] : index.images) {
    std::vector<std::string> pending;
    for (const auto& [_, digest] : entry.references) pending.push_back(digest);
    // Entries written before references were kept name their manifests
    // through tag files only, or not at all: every manifest file of the
    // name counts then.
    for (const auto& tag : entry.tags) {
      if (entry.references.contains(tag)) continue;
      const fs::path tag_file = tag_path(name, tag);
      if (!path_exists(tag_file)) continue;
      auto raw = KORVAN_TRY(read_all(tag_file));
      pending.push_back(trimmed(std::string(raw.begin(), raw.end())));
    }
    if (entry.references.empty()) {
      std::error_code ec;
      for (fs::directory_iterator it(manifest_dir(name) / "sha256", ec), end; !ec && it != end; it.increment(ec)) {
        pending.push_back("sha256:" + it->path().filename().string());
      }
    }
    // A digest that names a manifest file of this name (an index's entry) is
    // read in turn; one that names none is a blob.
    std::set<std::string> read;
    while (!pending.empty()) {
      std::string digest = std::move(pending.back());
      pending.pop_back();
      if (!core::is_sha256_digest(digest)) continue;
      out.insert(digest);
      if (!read.insert(digest).second) continue;
      const fs::path path = manifest_path(name, digest);
      if (!path_exists(path)) continue;
      auto bytes = KORVAN_TRY(read_all(path));
      auto doc = core::json_parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!doc) {
        return LocalRegistryError::json(doc.error().to_error())
            .with_context("Failed to read manifest " + path.string());
      }
      for (auto& named : digests_named(*doc)) pending.push_back(std::move(named));
    }
  }
  return out;
}

Result<std::vector<std::string>> LocalRegistry::remove_unreferenced_blobs(
    const std::vector<std::string>& digests) const {
  std::vector<std::string> removed;
  if (digests.empty()) return removed;
  // Under the lock every command records its manifests with: an image
  // recorded before this point keeps its blobs, and one recorded after
  // finds a blob gone and stores it again (put_manifest).
  auto locked = core::FileLock::take(root_ / "index.lock");
  if (!locked) return LocalRegistryError::io(std::move(locked).error());
  auto current = KORVAN_TRY(read_index_file(root_ / "index.json"));
  const auto referenced = KORVAN_TRY(referenced_digests(current));
  for (const auto& digest : digests) {
    if (!core::is_sha256_digest(digest) || referenced.contains(digest)) continue;
    const fs::path path = blob_path(digest);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return local_io("failed to remove " + path.string(), errno);
    removed.push_back(digest);
  }
  return removed;
}

Result<fs::path> LocalRegistry::stored_blob_file(std::string_view digest) const {
  if (!core::is_sha256_digest(digest)) {
    return LocalRegistryError::cache(CacheError::invalid_digest("not a sha256 digest: " + std::string(digest)));
  }
  fs::path path = blob_path(digest);
  if (!path_exists(path)) return LocalRegistryError::blob_not_found(digest);
  return path;
}

namespace {

constexpr std::string_view kStagingPrefix = ".incoming-";
// Staging directories of imports of earlier versions, which did not lock
// theirs: one is taken for abandoned once nothing in it has changed for this
// long (an import still running writes into it).
constexpr std::string_view kOldStagingPrefix = ".staging-";
constexpr auto kOldStagingQuiet = std::chrono::minutes(10);

// Whether neither the directory nor any file in it changed within `quiet`.
bool unchanged_for(const fs::path& dir, std::chrono::seconds quiet) {
  const auto since = std::chrono::system_clock::now() - quiet;
  auto changed = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return true;
    return std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) >= since;
  };
  if (changed(dir)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (changed(it->path())) return false;
  return !ec;
}

// Removes the staging directories under `blobs` that no living process
// holds: their pull or import was killed, and nothing in them was ever
// verified.
void sweep_abandoned_staging(const fs::path& blobs) {
  const core::AbandonedTemps staging{core::TempKind::Directory, [](const fs::path& dir) {
                                       const std::string name = dir.filename().string();
                                       return name.starts_with(kStagingPrefix) ||
                                              (name.starts_with(kOldStagingPrefix) &&
                                               unchanged_for(dir, kOldStagingQuiet));
                                     }};
  for (const auto& removed : core::remove_abandoned_temps(blobs, staging))
    KORVAN_DEBUG(kLog, "removed abandoned staging directory", {{"path", removed.string()}});
}

}  // namespace

BlobStaging::BlobStaging(BlobStaging&& other) noexcept
    : dir_(std::move(other.dir_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {
  other.dir_.clear();
}

BlobStaging::~BlobStaging() {
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path BlobStaging::file_for(std::string_view digest) const { return dir_ / core::digest_hex(digest); }

bool LocalRegistry::has_blob(std::string_view digest) const {
  return core::is_sha256_digest(digest) && check_stored(blob_path(digest), digest) == Stored::Sound;
}

Result<BlobStaging> LocalRegistry::open_blob_staging() const {
  const fs::path blobs = root_ / "blobs";
  sweep_abandoned_staging(blobs);
  auto held = core::create_held_temp(blobs, kStagingPrefix, core::TempKind::Directory, 0700);
  if (!held) return LocalRegistryError::io(std::move(held).error());
  return BlobStaging(std::move(held->path), held->fd.release());
}

Status LocalRegistry::sync_blobs() const {
  const fs::path dir = root_ / "blobs" / "sha256";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return local_io("failed to open " + dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return local_io("failed to sync " + dir.string(), err);
  return core::ok();
}

Result<bool> LocalRegistry::adopt_blob(const fs::path& file, std::string_view digest, StagedCopy copy) const {
  if (!core::is_sha256_digest(digest)) {
    return LocalRegistryError::cache(CacheError::invalid_digest("not a sha256 digest: " + std::string(digest)));
  }
  fs::path path = blob_path(digest);
  if (copy == StagedCopy::Keep) {
    // A link fails where a blob is already in place, so of two pulls
    // adopting the same blob at once only one puts it in.
    if (::link(file.c_str(), path.c_str()) == 0) {
      KORVAN_DEBUG(kLog, "stored blob", {{"digest", std::string(digest)}});
      return true;
    }
    if (errno != EEXIST) return local_io("failed to link " + file.string(), errno);
    if (check_stored(path, digest) == Stored::Sound) {
      KORVAN_DEBUG(kLog, "blob already exists", {{"digest", std::string(digest)}});
      return false;
    }
    // A damaged file is replaced through a name of this call's own.
    static std::atomic<std::uint64_t> serial{0};
    fs::path replacement = path;
    replacement += ".tmp.adopt." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    if (::link(file.c_str(), replacement.c_str()) != 0) return local_io("failed to link " + file.string(), errno);
    if (::rename(replacement.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(replacement.c_str());
      return local_io("failed to rename " + replacement.string(), err);
    }
    KORVAN_DEBUG(kLog, "stored blob", {{"digest", std::string(digest)}});
    return true;
  }
  if (check_stored(path, digest) == Stored::Sound) {
    ::unlink(file.c_str());
    KORVAN_DEBUG(kLog, "blob already exists", {{"digest", std::string(digest)}});
    return false;
  }
  if (::rename(file.c_str(), path.c_str()) != 0) return local_io("failed to rename " + file.string(), errno);
  KORVAN_DEBUG(kLog, "stored blob", {{"digest", std::string(digest)}});
  return true;
}

}  // namespace korvan::registry
