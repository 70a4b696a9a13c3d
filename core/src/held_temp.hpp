#pragma once
// Temporary files and directories that a writer fills and then renames into
// place or removes (a pull's staging, a blob being cached, an export), held
// under an exclusive lock (flock) of the writer for as long as it writes.
// The kernel drops a process's locks when it ends, however it ends, so an
// entry whose lock is free has no living writer: a pull, import or export
// killed with SIGKILL left it. A sweep removes only such entries, never a
// living writer's; several processes may create and sweep in one directory
// at once.
//
// Entries get exactly the mode asked for, whatever the umask, and nothing is
// created, opened or removed through a symbolic link. The directory itself is
// the caller's to check (core/src/trusted_path.hpp).
//
// Blocking (a few system calls per entry; a sweep removes a directory's whole
// tree); thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::core {

enum class TempKind { File, Directory };

// A fresh temporary entry with its writer's lock on it. Closing `fd` (with
// the HeldTemp) releases the lock and leaves the entry where it is: its
// writer renames or removes it first, or a later sweep removes it.
struct HeldTemp {
  std::filesystem::path path;
  // The entry, open (a file for reading and writing, a directory for
  // reading) and locked.
  UniqueFd fd;
};

// Creates "<dir>/<prefix>XXXXXX" (six random letters and digits in place of
// the Xs) of `kind`, with exactly `mode`, and locks it. A sweep of another
// process may take the entry between its creation and its lock: the lock then
// waits for that sweep (it holds the lock only while it removes) and a fresh
// entry is made. Errors carry the errno.
Result<HeldTemp> create_held_temp(const std::filesystem::path& dir, std::string_view prefix, TempKind kind,
                                  mode_t mode);

// Which entries of a directory a sweep takes.
struct AbandonedTemps {
  TempKind kind = TempKind::File;
  // Whether the entry at this path is one of the caller's temporaries (by its
  // name, or its age); asked before its lock is tried.
  std::function<bool(const std::filesystem::path&)> is_candidate;
  // Asked with the lock taken, just before the removal, with the entry open
  // at `fd`: a last look at what it holds. Empty: every candidate goes.
  std::function<bool(int fd)> confirm;
};

// Removes the entries of `dir` of `which.kind` that `which` accepts, that
// this user owns and that no process holds locked: a file is unlinked, a
// directory removed with all it holds (links in it are removed, not
// followed). Links, other kinds and entries that change while looked at stay.
// A missing or unreadable `dir` removes nothing. Returns the paths removed,
// for the caller to log as it sees fit.
std::vector<std::filesystem::path> remove_abandoned_temps(const std::filesystem::path& dir,
                                                          const AbandonedTemps& which);

}  // namespace korvan::core
