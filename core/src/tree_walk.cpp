#include "core/src/tree_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/src/process.hpp"
#include "core/src/utf8.hpp"

namespace korvan::core {

namespace fs = std::filesystem;

namespace {

// One directory on the way from the root to the one open now.
struct Level {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;               // its name in the level above; empty for the root
  std::vector<std::string> todo;  // names still to visit, the next one last
};

// The names in the open directory `fd`, last to first.
Result<std::vector<std::string>> list_names(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Error::from_errno(errno);
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    int err = errno;
    ::close(dup);
    return Error::from_errno(err);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::from_errno(err);
  std::reverse(names.begin(), names.end());
  return names;
}

std::string shown_path(const std::string& root, const std::vector<Level>& stack, const std::string& leaf) {
  std::string out = root;
  for (std::size_t i = 1; i < stack.size(); ++i) out += "/" + lossy_utf8(stack[i].name);
  if (!leaf.empty()) out += "/" + lossy_utf8(leaf);
  return out;
}

}  // namespace

Status walk_tree_bottom_up(int root, const std::string& shown_root, const WalkVisitor& visit) {
  struct stat root_st {};
  if (::fstat(root, &root_st) != 0) return Error::from_errno(errno, "failed to inspect " + shown_root);
  std::vector<Level> stack;
  {
    auto names = list_names(root);
    if (!names) return std::move(names).error().with_context("failed to read directory " + shown_root);
    stack.push_back({root_st.st_dev, root_st.st_ino, {}, std::move(*names)});
  }
  UniqueFd owned;  // the directory open now, unless it is the root
  int current = root;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (!top.todo.empty()) {
      const std::string name = std::move(top.todo.back());
      top.todo.pop_back();
      struct stat st {};
      if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Error::from_errno(errno, "failed to inspect " + shown_path(shown_root, stack, name));
      }
      const bool other = S_ISDIR(st.st_mode) && st.st_dev != root_st.st_dev;
      if (S_ISDIR(st.st_mode) && !other) {
        int fd = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == ENOENT) continue;
          return Error::from_errno(errno, "failed to open directory " + shown_path(shown_root, stack, name));
        }
        UniqueFd sub(fd);
        struct stat opened {};
        if (::fstat(sub.get(), &opened) != 0)
          return Error::from_errno(errno, "failed to inspect " + shown_path(shown_root, stack, name));
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
          return Error::make("the directory " + shown_path(shown_root, stack, name) + " changed during the walk");
        auto names = list_names(sub.get());
        if (!names)
          return std::move(names).error().with_context("failed to read directory " +
                                                       shown_path(shown_root, stack, name));
        stack.push_back({opened.st_dev, opened.st_ino, name, std::move(*names)});
        owned = std::move(sub);
        current = owned.get();
        continue;
      }
      const WalkedEntry entry{current, name, st, other, stack.size(),
                              [&] { return shown_path(shown_root, stack, name); }};
      KORVAN_TRY(visit(entry));
      continue;
    }
    // The directory open now is done: back to its parent, then visit it.
    if (stack.size() == 1) return ok();
    Level done = std::move(stack.back());
    stack.pop_back();
    if (stack.size() == 1) {
      owned.reset();
      current = root;
    } else {
      int fd = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return Error::from_errno(errno, "failed to open directory " + shown_path(shown_root, stack, {}));
      UniqueFd up(fd);
      struct stat st {};
      if (::fstat(up.get(), &st) != 0)
        return Error::from_errno(errno, "failed to inspect " + shown_path(shown_root, stack, {}));
      if (st.st_dev != stack.back().dev || st.st_ino != stack.back().ino)
        return Error::make("the directory " + shown_path(shown_root, stack, {}) + " moved during the walk");
      owned = std::move(up);
      current = owned.get();
    }
    struct stat st {};
    if (::fstatat(current, done.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Error::from_errno(errno, "failed to inspect " + shown_path(shown_root, stack, done.name));
    }
    if (st.st_dev != done.dev || st.st_ino != done.ino)
      return Error::make("the directory " + shown_path(shown_root, stack, done.name) + " moved during the walk");
    const WalkedEntry entry{current, done.name, st, false, stack.size(),
                            [&] { return shown_path(shown_root, stack, done.name); }};
    KORVAN_TRY(visit(entry));
  }
  return ok();
}

Status remove_tree_at(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const std::string name = path.filename().string();
  const std::string shown = lossy_utf8(path.native());
  if (name.empty() || name == "." || name == "..") return Error::make("refusing to remove " + shown);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return ok();
    return Error::from_errno(errno, "failed to open directory " + lossy_utf8(parent.native()));
  }
  UniqueFd dir(pfd);
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return Error::from_errno(errno, "failed to inspect " + shown);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
      return Error::from_errno(errno, "failed to remove " + shown);
    return ok();
  }
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ok();
    return Error::from_errno(errno, "failed to open directory " + shown);
  }
  UniqueFd top(fd);
  KORVAN_TRY(walk_tree_bottom_up(top.get(), shown, [](const WalkedEntry& e) -> Status {
    if (e.other_file_system)
      return Error::make("refusing to remove " + e.shown() + ": it is on another file system");
    const int flags = S_ISDIR(e.st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(e.parent, e.name.c_str(), flags) != 0 && errno != ENOENT)
      return Error::from_errno(errno, std::string(flags ? "failed to remove directory " : "failed to remove ") +
                                          e.shown());
    return ok();
  }));
  top.reset();
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return Error::from_errno(errno, "failed to remove directory " + shown);
  return ok();
}

}  // namespace korvan::core
