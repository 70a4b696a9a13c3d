#include "core/src/state_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/src/trusted_path.hpp"
#include "core/src/writable_dir.hpp"

namespace korvan::core {

namespace {

namespace fs = std::filesystem;

// The store directories below the state directory whose trees korvan alone
// fills: everything in them is checked, however deep.
constexpr const char* kStoreParts[] = {"registry", "cache"};

// Deep enough for every directory the store makes (registry/manifests/
// <name>/tags); a deeper tree is not korvan's and is refused rather than
// walked without end.
constexpr int kMaxStoreDepth = 8;

bool missing(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

// The directories and links directly in `dir`, sorted so that a refusal
// names the same entry every time.
Result<std::vector<fs::path>> subdirectories(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::from_errno(errno, "Failed to list " + dir.string());
  std::vector<fs::path> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat((dir / e->d_name).c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || type == DT_LNK) out.push_back(dir / e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::from_errno(err, "Failed to list " + dir.string());
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the store's directories with a stack of its own (no recursion, no
// link followed): each one trusted, and no link anywhere below the top.
Status check_tree_below(const fs::path& top) {
  std::vector<std::pair<fs::path, int>> stack{{top, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    auto entries = KORVAN_TRY(subdirectories(dir));
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      struct stat st {};
      if (::lstat(it->c_str(), &st) != 0) continue;  // gone meanwhile
      // The store makes no links below its top: one there (to a blob, say)
      // was put by someone else and is never followed.
      if (S_ISLNK(st.st_mode))
        return Error::make("Refusing " + it->string() + ": it is a symbolic link (fix: remove it)",
                           std::make_error_code(std::errc::operation_not_permitted));
      KORVAN_TRY(check_trusted(*it, TrustedKind::Directory));
      if (depth + 1 >= kMaxStoreDepth)
        return Error::make("Refusing " + it->string() + ": the store holds no directories this deep (fix: remove it)",
                           std::make_error_code(std::errc::operation_not_permitted));
      stack.emplace_back(*it, depth + 1);
    }
  }
  return ok();
}

}  // namespace

Status check_store_tree(const fs::path& dir) {
  if (missing(dir)) return ok();
  KORVAN_TRY(check_trusted_ancestors(dir));
  KORVAN_TRY(check_trusted(dir, TrustedKind::Directory));
  // A store this user linked elsewhere (another disk) is walked where it is.
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return Error::make("Failed to resolve " + dir.string() + ": " + ec.message(), ec);
  return check_tree_below(real);
}

Result<TrustedStateDir> open_state_dir(const fs::path& dir, StateDirAccess access) {
  if (access == StateDirAccess::Create) {
    KORVAN_TRY(ensure_private_dir(dir));
  } else if (missing(dir)) {
    // Nothing to read there; the parents must still be ones no other user
    // can swap, as the command may look for things below it.
    KORVAN_TRY(check_trusted_ancestors(dir));
    return TrustedStateDir(dir, false);
  } else {
    struct stat st {};
    if (::geteuid() != 0 && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & 022) == 0) {
      // Root's state directory, looked at by another user: root is trusted by
      // everyone, and what this user cannot read the command fails on itself.
      KORVAN_TRY(check_trusted_ancestors(dir));
      return TrustedStateDir(dir, true);
    }
    // An older version (or another umask) may have left it readable.
    KORVAN_TRY(ensure_trusted_dir(dir, 0700));
  }
  KORVAN_TRY(check_trusted_parts(dir));
  for (const char* part : kStoreParts) {
    const fs::path store = dir / part;
    if (missing(store)) continue;
    std::error_code ec;
    const fs::path real = fs::canonical(store, ec);
    if (ec) return Error::make("Failed to resolve " + store.string() + ": " + ec.message(), ec);
    KORVAN_TRY(check_tree_below(real));
  }
  return TrustedStateDir(dir, true);
}

}  // namespace korvan::core
