#pragma once
// Directories and files the program trusts: its state directory and what is
// below it (records, bundles, volumes, the image store), the host's run-time
// directory (address table, owner files, locks). What is read there steers
// what root deletes, kills and mounts, so nothing there may come from another
// user:
//
// - an entry is trusted when it is owned by the user running the program
//   (root, in practice) and neither its group nor others may write it; a
//   symbolic link is trusted only when this user owns it and what it names is
//   trusted too;
// - every directory above a trusted one must be owned by root or by this user
//   and be writable by no one else, unless it is sticky (/tmp): whoever may
//   write a directory may rename what is in it and put something else there;
// - what the program creates there gets an explicit mode, whatever the umask.
//
// A refusal names the path, its owner and mode, and the fix:
//   "Refusing /srv/k/deployments: it is owned by nobody (uid 65534) and has
//    mode 0777, and korvan trusts only what root owns and no other user can
//    write (fix: chown root /srv/k/deployments && chmod go-w
//    /srv/k/deployments)"
// Its code is EPERM. Nothing is changed on a refusal.
//
// Every call is a handful of lstat/open calls; thread-safe.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::core {

enum class TrustedKind { Directory, File };

// Checks that `path` exists, is of `kind` and is trusted (see above); the
// directories above it are not looked at.
Status check_trusted(const std::filesystem::path& path, TrustedKind kind);

// Checks every existing directory above `path` (made absolute), along the
// path as written and along the path its links resolve to.
Status check_trusted_ancestors(const std::filesystem::path& path);

// Creates `dir` when missing (missing parents too, each with `mode` from the
// start, whatever the umask) and checks it and every directory above it. An
// existing `dir` of this user's that grants more than `mode` is narrowed to
// `mode` when the extra bits only let others read or enter; one that others
// may write is refused (they may have put something in it already).
Status ensure_trusted_dir(const std::filesystem::path& dir, mode_t mode);

// Creates the missing components of `dir`, each with exactly `mode` whatever
// the umask; existing ones are left as they are and nothing is checked. For
// directories whose content is not the program's to judge (a volume, a
// container's root) or whose place the caller has checked already.
Status make_dirs_with_mode(const std::filesystem::path& dir, mode_t mode);

// Checks the existing directory `dir`, those above it and every directory
// or link directly in it (the parts of a state directory: records, bundles,
// volumes, ...), so that a command refuses a planted part before it starts
// rather than halfway. A missing `dir` passes.
Status check_trusted_parts(const std::filesystem::path& dir);

// Opens the file `path` (never through a link) in a trusted directory with
// `flags` (O_CLOEXEC and O_NOFOLLOW are added). With O_CREAT the file gets
// exactly `mode` whether it was made now or earlier (an older, wider lock
// file is narrowed); without, it must already be trusted. The directory and
// those above it are checked first.
Result<UniqueFd> open_trusted_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// The contents of the trusted file `path`, at most `limit` bytes; nothing
// when it does not exist. Its directory and those above it are checked.
Result<std::optional<std::string>> read_trusted_file(const std::filesystem::path& path, std::size_t limit);

// Opens a file of a checked store (blobs, manifests, tags) for reading: never
// through a link, regular files only, this user's and writable by no one
// else. Nothing of a refused file is read. A missing file fails with ENOENT
// as its code. The directories are not looked at: the caller checked them
// when it opened the store.
Result<UniqueFd> open_stored_file(const std::filesystem::path& path);

// Checks a module (a shared library) before it is loaded into the program:
// root's or this user's, writable by no one else, in directories no other
// user can write (sticky ones aside), through links only root or this user
// made. Whoever could change it would run their code as this user.
Status check_trusted_module(const std::filesystem::path& path);

// "nobody (uid 65534)", or "uid 1234" for a uid with no name.
std::string describe_user(uid_t uid);

}  // namespace korvan::core
