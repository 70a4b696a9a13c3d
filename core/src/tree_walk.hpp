#pragma once
// Walks over directory trees that someone else may have made (a container's
// root file system, a volume a guest writes): any depth, never a symbolic
// link followed, never the call stack.
//
// The walk holds one directory open at a time and keeps, per level above
// it, only the level's identity and its names still to visit. It goes down
// with openat(O_NOFOLLOW) and back up through "..", checking that ".." is
// the directory it came from (a tree moved while being walked ends the walk
// with an error instead of leading it elsewhere). So a chain of directories
// deeper than any path the kernel accepts is walked like any other, with a
// bounded number of open descriptors and memory linear in its depth.
//
// Directories on another file system than the root (a mount point inside)
// are reported to the visitor but never entered.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/src/error.hpp"

namespace korvan::core {

// One entry met by the walk.
struct WalkedEntry {
  int parent;                // the open directory that holds the entry
  const std::string& name;   // its name in `parent`
  const struct stat& st;     // the entry itself (a link is not followed)
  bool other_file_system;    // a directory on another device: not entered
  std::size_t depth;         // 1 for the root's own entries
  // The entry's path for messages: the root as shown, then the names below
  // it (lossy UTF-8). Built on demand: a deep tree's paths are long.
  std::function<std::string()> shown;
};

// The visitor; an error ends the walk and is returned as it is.
using WalkVisitor = std::function<Status(const WalkedEntry&)>;

// Visits every entry below the open directory `root` (not `root` itself),
// children before the directory that holds them, so a visitor may remove
// what it is shown. Entries that vanish during the walk are passed over.
// `shown_root` names the root in messages. Blocking.
Status walk_tree_bottom_up(int root, const std::string& shown_root, const WalkVisitor& visit);

// Removes `path` and everything below it without following a symbolic link:
// a link is removed itself; a `path` that is a link loses only the link. A
// directory on another file system inside is neither entered nor removed:
// the removal fails and leaves it. A missing `path` is no error.
Status remove_tree_at(const std::filesystem::path& path);

}  // namespace korvan::core
