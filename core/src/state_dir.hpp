#pragma once
// The one way into the state directory (--state-dir). Every command that
// reads or writes it opens it here first, so none can act on a directory
// another user could have steered: the check comes before the first access,
// and only a checked directory comes back.
//
// What is checked (core/src/trusted_path.hpp for "trusted"):
// - the state directory and every directory above it;
// - every directory or link directly in it (records, bundles, volumes,
//   rootfs, runc, cache, registry, ...);
// - the store's own directories all the way down: registry/ with blobs/,
//   blobs/sha256/, its staging directories, manifests/, manifests/<name>/
//   and their sha256/ and tags/, and the blob cache (cache/) with what is in
//   it. What a container controls (a root file system, a volume's content,
//   the OCI runtime's own state) is not walked.
// A refusal names the first untrusted entry, its owner and mode and the fix;
// nothing is changed then. An existing state directory of this user's that
// others may read or enter is narrowed to 0700.
//
// Blocking: a few lstat calls per store directory.

#include <filesystem>

#include "core/src/error.hpp"

namespace korvan::core {

enum class StateDirAccess {
  // The command writes there: a missing state directory is made, 0700
  // whatever the umask (missing parents too).
  Create,
  // The command only looks: a missing state directory stays missing.
  Existing,
};

// A state directory that passed the check when it was opened.
class TrustedStateDir {
 public:
  const std::filesystem::path& path() const { return path_; }
  // Whether it exists (always, after Create).
  bool exists() const { return exists_; }

 private:
  friend Result<TrustedStateDir> open_state_dir(const std::filesystem::path& dir, StateDirAccess access);
  TrustedStateDir(std::filesystem::path path, bool exists) : path_(std::move(path)), exists_(exists) {}
  std::filesystem::path path_;
  bool exists_ = false;
};

Result<TrustedStateDir> open_state_dir(const std::filesystem::path& dir, StateDirAccess access);

// The store's directory check alone, for a store (registry/ or cache/) that
// lives where its own setting put it: `dir` and every directory below it,
// through no link but one this user made to a trusted directory. A missing
// `dir` passes.
Status check_store_tree(const std::filesystem::path& dir);

}  // namespace korvan::core
