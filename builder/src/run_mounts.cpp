#include "builder/src/run_mounts.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include "builder/src/error.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;

namespace {

// A bind source read from the context: resolved inside it (an absolute
// source is the context's own path, as in a Dockerfile build) and handed on
// as the resolved path.
core::Result<std::string> confine_context_source(const std::string& source, const fs::path& context) {
  fs::path rel = fs::path(source).relative_path().lexically_normal();
  if (rel == ".") rel.clear();
  if (!rel.empty() && *rel.begin() == "..") return build_error::path_escape(source);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(context, ec);
  if (ec) return build_error::context_read(context, core::Error::make(ec.message(), ec));
  const fs::path resolved = fs::weakly_canonical(root / rel, ec);
  // Unresolved, the kernel would follow the links on its own, out of the
  // context as readily as inside it.
  if (ec)
    return build_error::invalid_instruction(
        "RUN", "mount option 'source' cannot be resolved inside the build context: '" + source + "' (" +
                   ec.message() + ")");
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") return build_error::path_escape(source);
  return resolved.string();
}

core::Status check_cache_id(const std::string& id) {
  const fs::path p(id);
  bool climbs = false;
  for (const auto& part : p)
    if (part == "..") climbs = true;
  if (p.is_absolute() || climbs)
    return build_error::invalid_instruction(
        "RUN", "mount option 'id' of a cache mount may be neither absolute nor hold '..': '" + id + "'");
  return {};
}

// The full path an open descriptor stands for.
core::Result<std::string> fd_path(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return core::Error::from_errno(errno);
  if (static_cast<std::size_t>(n) >= sizeof buf) return core::Error::from_errno(ENAMETOOLONG);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string cache_name(const CacheMount& cache) {
  std::string key;
  if (cache.id) {
    key = *cache.id;
  } else {
    // "/c/", "/c/." and "/c" are one target.
    fs::path target = fs::path(cache.target).lexically_normal();
    if (!target.has_filename() && target != target.root_path()) target = target.parent_path();
    key = target.string();
  }
  return "korvan-cache-" + core::sha256_hex(key).substr(0, 32);
}

core::Result<RunInstruction> confine_run_mounts(RunInstruction run, const fs::path& context) {
  for (auto& mount : run.mounts) {
    if (auto* bind = std::get_if<BindMount>(&mount); bind && !bind->from) {
      bind->source = KORVAN_TRY(confine_context_source(bind->source.value_or(""), context));
    } else if (auto* cache = std::get_if<CacheMount>(&mount)) {
      if (cache->id) KORVAN_TRY(check_cache_id(*cache->id));
      cache->id = cache_name(*cache);
    }
  }
  return run;
}

core::Result<std::string> resolve_in_root(const fs::path& root, std::string_view source) {
  auto refuse = [&](int err) {
    return build_error::invalid_instruction(
        "RUN", "mount option 'source' cannot be resolved in the image: '" + std::string(source) + "' (" +
                   std::error_code(err, std::generic_category()).message() + ")");
  };
  core::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return core::Error::from_errno(errno, "Failed to open the image's root " + root.string());
  fs::path rel = fs::path(std::string(source)).relative_path();
  if (rel.empty()) rel = ".";
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  // EAGAIN: a rename elsewhere in the tree raced a "..": try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, dir.get(), rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  if (fd < 0) return refuse(errno);
  core::UniqueFd entry(static_cast<int>(fd));
  auto top = fd_path(dir.get());
  if (!top) return std::move(top).error().with_context("Failed to read the image's root " + root.string());
  auto found = fd_path(entry.get());
  if (!found) return refuse(found.error().code().value());
  if (*found == *top) return std::string("/");
  if (*top == "/") return *found;
  if (found->size() <= top->size() || found->compare(0, top->size(), *top) != 0 || (*found)[top->size()] != '/')
    return refuse(EXDEV);
  return found->substr(top->size());
}

}  // namespace korvan::builder
