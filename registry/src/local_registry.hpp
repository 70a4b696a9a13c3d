#pragma once
// The local image store: OCI images kept on disk under one root directory.
//
//   blobs/sha256/<hex>                     one blob (layer or config), byte for byte
//   manifests/<name>/sha256/<hex>          one manifest of an image, byte for byte
//   manifests/<name>/tags/<tag>            the digest a tag points to, no line end
//   index.json                             image names with their tags and last change
//
// <name> and <tag> are made safe as one path component: ASCII letters, digits,
// '-', '.' and '_' stay, every other character becomes '_', and a component of
// dots only (".", "..") becomes underscores, so nothing ever lands outside the
// root. Two names can therefore share a directory ("team/app" and
// "team_app"), and with it their tag files: the index is what tells them
// apart. It keeps, per name, the manifest digest of every reference stored
// under it, and a lookup goes by that. A name whose index entry predates
// those references (a store written before) is looked up through its tag
// file, but only while no other name of the index that shares the directory
// has the same tag: an image is found only under the name it was stored with. Blob and manifest files are written to "<hex>.tmp" beside them and
// renamed into place, so they never exist half-written under their final name.
//
// index.json is read when the store is opened, and every change of it reads
// it again, applies the change and writes it whole, under a file lock
// (index.lock) that every korvan process takes: commands storing images side
// by side keep each other's. The in-memory copy is the index as last read or
// written, guarded by a mutex; no lock is held while blobs, manifests or
// tags are written. A damaged index.json is reported with its path and left
// as it is.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/cache.hpp"

namespace korvan::registry {

struct ImageEntry {
  std::string name;
  std::vector<std::string> tags;  // in the order first stored, each once
  std::uint64_t updated_at = 0;   // Unix seconds of the last manifest store
  // The manifest digest each reference stored under this name points at: a
  // tag, or (for a manifest stored by digest) that digest itself. Written
  // only when not empty; absent in entries of stores written before it.
  std::map<std::string, std::string> references;
  bool operator==(const ImageEntry&) const = default;
};

struct RegistryIndex {
  std::uint32_t schema_version = 1;
  std::map<std::string, ImageEntry> images;  // by image name as given
  bool operator==(const RegistryIndex&) const = default;
};

// index.json as text: two-space indentation, members in declared order.
std::string serialize_registry_index(const RegistryIndex& index);
core::Result<RegistryIndex> parse_registry_index(std::string_view text);

// The path component a name or tag is stored under.
std::string sanitize_component(std::string_view text);

// How the store names an image given as text: `name` and `reference` (a tag,
// or what follows the last '@'). The name is kept as typed (no registry or
// "library/" added), so every command that stores or looks up an image by
// the text a user gave splits it here:
//   "app:v1" → app, v1;  "app@sha256:…" → app, sha256:…;  "app" and "app:"
//   → the whole text, "latest";  "reg:5000/app" → the whole text, "latest"
//   (that colon belongs to the port).
struct StoreReference {
  std::string name;
  std::string reference;
  bool operator==(const StoreReference&) const = default;
};
StoreReference split_store_reference(std::string_view image);

class LocalRegistry;

// A blob a manifest about to be stored needs, as `put_manifest` makes sure
// of it: `staged` names a verified copy the caller still holds (empty when
// it holds none), moved in should the blob have left the store meanwhile.
struct NeededBlob {
  std::string digest;
  std::filesystem::path staged;
};

// A private directory inside the store's blob area where blobs are written
// while they download, before they are verified. It holds an exclusive lock
// (flock) for as long as this object lives, so a later sweep can tell a
// directory abandoned by a killed process from one still in use. The
// destructor removes the directory with everything left in it. Move-only.
class BlobStaging {
 public:
  BlobStaging(BlobStaging&& other) noexcept;
  BlobStaging& operator=(BlobStaging&&) = delete;
  BlobStaging(const BlobStaging&) = delete;
  ~BlobStaging();

  const std::filesystem::path& dir() const { return dir_; }
  // Where the blob `digest` (a well-formed sha256 digest) is staged.
  std::filesystem::path file_for(std::string_view digest) const;

 private:
  friend class LocalRegistry;
  BlobStaging(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}
  std::filesystem::path dir_;
  int lock_fd_ = -1;
};

class LocalRegistry {
 public:
  // Creates blobs/sha256 and manifests under `root` when missing and reads
  // index.json when present (no file is written). Errors: LocalRegistryError
  // Io, or Json for an unreadable index.
  static core::Task<core::Result<std::unique_ptr<LocalRegistry>>> load_index(std::filesystem::path root);

  // Stores `data` under its SHA-256 digest (left untouched when present) and
  // returns the digest.
  core::Task<core::Result<std::string>> put_blob(ByteView data) const;
  // The blob named by `digest`, checked against it.
  core::Task<core::Result<Bytes>> get_blob(std::string digest) const;
  // Stores a manifest of image `name` under its own digest; a `reference`
  // that is not a digest ("sha256:...") becomes a tag pointing at it. Updates
  // and saves the index. Returns the manifest's digest.
  // Every blob of `needed` is made sure of under the index lock, in the same
  // step that records the manifest: one a failed pull beside this one took
  // out again is moved back in from its staged copy, and without one the
  // manifest is not recorded (BlobNotFound naming the blob). Once recorded,
  // the manifest keeps its blobs from every such removal.
  core::Task<core::Result<std::string>> put_manifest(std::string name, std::string reference,
                                                     ByteView manifest,
                                                     std::vector<NeededBlob> needed = {}) const;
  // The manifest of `name` by tag or digest, checked against its digest.
  // ManifestNotFound unless it was stored under that very name.
  core::Task<core::Result<Bytes>> get_manifest(std::string name, std::string reference) const;
  // The digest of the manifest stored under `name` for `reference` (see the
  // lookup above), or nothing; no content is read or checked.
  core::Task<core::Result<std::optional<std::string>>> find_manifest(std::string name, std::string reference) const;

  std::filesystem::path manifest_dir(std::string_view name) const;
  std::filesystem::path blob_path(std::string_view digest) const;
  std::filesystem::path manifest_path(std::string_view name, std::string_view digest) const;
  std::filesystem::path tag_path(std::string_view name, std::string_view tag) const;


  // Streaming access for archives too large to hold in memory.
  // The stored file of a blob, after checking that `digest` is a well-formed
  // sha256 digest; BlobNotFound when absent. The caller verifies the content
  // as it reads it.
  core::Result<std::filesystem::path> stored_blob_file(std::string_view digest) const;
  // Moves a complete, already verified file from a staging directory into the
  // store as the blob `digest` (a well-formed sha256 digest): the store takes
  // the caller's word for the digest and does not hash the file again. The
  // caller makes the file's content durable (fsync) first. A blob already
  // present and sound is kept. The staged file is removed, or with
  // StagedCopy::Keep stays where it is (linked into the store, not moved),
  // for put_manifest to fall back on. True when this call put the blob in
  // the store, false when it was there already; with Keep, an absent blob
  // that two callers adopt at once is put in by exactly one of them.
  enum class StagedCopy { Remove, Keep };
  core::Result<bool> adopt_blob(const std::filesystem::path& file, std::string_view digest,
                                StagedCopy copy = StagedCopy::Remove) const;
  // Whether the blob `digest` is stored with sound content (it hashes to
  // its name); a damaged file counts as absent. Blocking: reads the file.
  bool has_blob(std::string_view digest) const;
  // A fresh, locked staging directory for incoming blobs (pulls and
  // imports). Staging directories of earlier pulls and imports whose process
  // died (their lock is free) are removed first, so an interrupted one leaves
  // nothing behind for long. Blocking.
  core::Result<BlobStaging> open_blob_staging() const;
  // Removes those of `digests` (blobs a failed pull moved into the store
  // itself) that no manifest of the index names, deciding under the index
  // lock from the index as it is on disk then: a blob another command's
  // recorded image uses stays. A manifest of the index that cannot be read
  // keeps every blob. Returns the digests removed. Blocking.
  core::Result<std::vector<std::string>> remove_unreferenced_blobs(const std::vector<std::string>& digests) const;
  // Makes the renames of adopted blobs durable (fsync of the blob
  // directory). Blocking.
  core::Status sync_blobs() const;
  RegistryIndex index() const;
  const std::filesystem::path& root() const { return root_; }

 private:
  // How the index answers a lookup: the digest it records for the reference,
  // or that the files may be asked (an entry stored before references were
  // kept, with no other name in its directory), or neither (not found).
  struct Lookup {
    std::optional<std::string> digest;
    bool by_files = false;
  };
  Lookup lookup(std::string_view name, std::string_view reference) const;
  // Applies `change` to the index as index.json holds it now, under the
  // store's lock ("index.lock", taken by every process), writes the result
  // atomically (a synced temporary file renamed into place) and makes it the
  // in-memory index. Blocking.
  // `prepare`, when given, runs first under the same lock; its failure
  // leaves the index as it was.
  core::Status update_index(const std::function<void(RegistryIndex&)>& change,
                            const std::function<core::Status()>& prepare = {}) const;
  // The digests every manifest of `index` names (blobs and child manifests),
  // read from the manifest files. Blocking; called under the index lock.
  core::Result<std::set<std::string>> referenced_digests(const RegistryIndex& index) const;

  LocalRegistry(std::filesystem::path root, RegistryIndex index)
      : root_(std::move(root)), index_(std::move(index)) {}
  std::filesystem::path root_;
  mutable std::mutex mu_;  // guards index_ and the write of index.json
  mutable RegistryIndex index_;
};

}  // namespace korvan::registry
