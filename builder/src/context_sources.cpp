#include "builder/src/context_sources.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "builder/src/error.hpp"
#include "core/src/file_read.hpp"
#include "core/src/process.hpp"
#include "core/src/utf8.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;

namespace {

// Whether `path` (resolved, links followed) lies inside `root` (canonical).
// A path that cannot be resolved at all counts as inside: what is then
// done with it is refused elsewhere (by the open, or by buildah).
bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return true;
  const fs::path rel = resolved.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

bool has_wildcard(const std::string& component) { return component.find_first_of("*?[") != std::string::npos; }

bool is_remote_source(std::string_view s) {
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0 || s.rfind("git@", 0) == 0;
}

// The entries a wildcard source matches, expanded one component at a time
// below `root`; every entry met is checked before anything below it is
// listed. `pattern` is relative and normal.
core::Status check_wildcard_matches(const fs::path& root, const fs::path& pattern) {
  std::vector<fs::path> matches = {fs::path()};
  for (const auto& part : pattern) {
    const std::string component = part.string();
    std::vector<fs::path> next;
    for (const auto& m : matches) {
      if (!has_wildcard(component)) {
        next.push_back(m / component);
        continue;
      }
      std::error_code ec;
      for (fs::directory_iterator it(root / m, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // "*" matches a leading dot too, as buildah's matching does.
        if (::fnmatch(component.c_str(), name.c_str(), 0) == 0) next.push_back(m / name);
      }
    }
    for (const auto& n : next)
      if (!resolves_inside(root, root / n)) return build_error::path_escape(n);
    matches = std::move(next);
    if (matches.empty()) break;
  }
  return core::ok();
}

}  // namespace

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (!fs::is_symlink(st)) return true;
  // A link that leads nowhere names no recipe.
  return fs::exists(path, ec) && !ec;
}

core::Result<std::string> read_recipe_in_context(const fs::path& context, const fs::path& path) {
  std::error_code ec;
  const fs::path root = fs::canonical(context, ec);
  if (ec) return build_error::context_read(context, core::Error::make(ec.message(), ec));
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return build_error::context_read(path, core::Error::make(ec.message(), ec));
  // Resolved by name only: nothing is opened before the answer is known.
  const fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return build_error::context_read(path, core::Error::make(ec.message(), ec));
  fs::path rel = resolved.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return build_error::path_escape(path);

  core::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return build_error::context_read(context, core::Error::from_errno(errno));
  // The resolved path holds no link: one that appears there now (the tree
  // changed since) fails the open rather than being followed.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // EAGAIN: a rename elsewhere in the tree raced the lookup; try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == EXDEV) return build_error::path_escape(path);
    return build_error::context_read(path, core::Error::from_errno(errno));
  }
  core::UniqueFd file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return build_error::context_read(path, core::Error::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return build_error::context_read(path, core::Error::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode))
    return build_error::context_read(
        path, core::Error::make("not a regular file", std::make_error_code(std::errc::invalid_argument)));
  auto text = core::read_to_end(file.get());
  if (!text) return build_error::context_read(path, std::move(text).error());
  if (!core::is_valid_utf8(*text))
    return build_error::context_read(
        path, core::Error::make("stream did not contain valid UTF-8",
                                std::make_error_code(std::errc::illegal_byte_sequence)));
  return std::move(*text);
}

core::Result<std::vector<std::string>> confine_sources(const std::vector<std::string>& sources,
                                                       const fs::path& context) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(context, ec);
  std::vector<std::string> out;
  for (const auto& s : sources) {
    if (is_remote_source(s)) {
      out.push_back(s);
      continue;
    }
    const fs::path p(s);
    if (p.is_absolute()) return build_error::path_escape(p);
    const fs::path normal = p.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return build_error::path_escape(p);
    if (!resolves_inside(root, root / normal)) return build_error::path_escape(p);
    if (has_wildcard(normal.string())) KORVAN_TRY(check_wildcard_matches(root, normal));
    out.push_back((context / normal).lexically_normal().string());
  }
  return out;
}

}  // namespace korvan::builder
