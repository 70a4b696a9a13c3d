#include "agent/src/runtimes/wasm_sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "core/src/process.hpp"
#include "core/src/tree_walk.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Directories of node's own files beyond its binary and libraries, bound
// when they exist.
constexpr const char* kNodeDataDirs[] = {"/usr/share/nodejs"};

// True when `inner` is `outer` or lies below it (both absolute and normal).
bool is_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

bool is_strictly_within(const fs::path& inner, const fs::path& outer) {
  return inner != outer && is_within(inner, outer);
}

// The symbolic links met while resolving a path, as (link, target text).
using Links = std::map<fs::path, std::string>;

// Resolves `path` component by component as the kernel would, recording
// every symbolic link on the way, and returns the real path it ends at.
core::Result<fs::path> resolve_recording_links(const fs::path& path, Links& links) {
  std::vector<fs::path> todo;  // components still to walk, the next one last
  auto push_all = [&todo](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  };
  push_all(path);
  fs::path current = "/";
  int hops = 0;
  while (!todo.empty()) {
    fs::path part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = current.parent_path();
      continue;
    }
    const fs::path next = current / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return core::Error::from_errno(errno).with_context(next.string());
    if (!S_ISLNK(st.st_mode)) {
      current = next;
      continue;
    }
    if (++hops > 40) return core::Error::make("too many levels of symbolic links: " + path.string());
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n < 0) return core::Error::from_errno(errno).with_context(next.string());
    target.resize(static_cast<std::size_t>(n));
    links.emplace(next, target);
    if (!target.empty() && target[0] == '/') current = "/";
    push_all(fs::path(target));
  }
  return current;
}

// The absolute paths in the dynamic loader's trace ("\tlibc.so.6 =>
// /lib/x86_64-linux-gnu/libc.so.6 (0x...)", "\t/lib64/ld-linux-x86-64.so.2
// (0x...)"). A library the loader cannot find fails.
core::Result<std::vector<fs::path>> traced_objects(const std::string& program, const std::string& arg) {
  core::ProcessOptions opts;
  opts.argv = {program, arg};
  opts.clear_env = true;
  opts.env = {std::string("PATH=") + kDefaultPath, "LD_TRACE_LOADED_OBJECTS=1"};
  opts.timeout = std::chrono::seconds(60);
  auto out = core::run_process_sync(opts);
  if (!out) return std::move(out).error().with_context("failed to list the shared objects of " + program);
  if (!out->success())
    return core::Error::make("failed to list the shared objects of " + program + ": " + out->describe());
  std::vector<fs::path> paths;
  std::istringstream lines(out->out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("=> not found") != std::string::npos)
      return core::Error::make(program + " needs a shared object the loader cannot find:" + line);
    std::string text = line;
    if (auto arrow = text.find("=> "); arrow != std::string::npos) text = text.substr(arrow + 3);
    text = text.substr(0, text.find(" (0x"));
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] != '/') continue;
    paths.emplace_back(text.substr(start));
  }
  return paths;
}

core::Result<std::string> find_on_path(const std::string& name) {
  std::string search = kDefaultPath;
  if (const char* env = std::getenv("PATH"); env && *env) search = std::string(env) + ":" + search;
  std::istringstream dirs(search);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return core::Error::make(name + " was not found on PATH");
}

core::Result<std::string> node_exec_path(const std::string& node) {
  core::ProcessOptions opts;
  opts.argv = {node, "-e", "process.stdout.write(process.execPath)"};
  opts.clear_env = true;
  opts.env = {std::string("PATH=") + kDefaultPath};
  opts.timeout = std::chrono::seconds(60);
  auto out = core::run_process_sync(opts);
  if (!out) return std::move(out).error().with_context("failed to run " + node);
  if (!out->success() || out->out.empty() || out->out[0] != '/')
    return core::Error::make("failed to find the path of " + node + ": " + out->describe());
  return out->out;
}


}  // namespace

core::Result<SandboxBase> discover_sandbox_base(const std::string& node, std::optional<SandboxUser> user) {
  SandboxBase base;
  base.user = user;
  Links links;
  std::set<fs::path> dir_binds;
  std::set<fs::path> file_binds;

  auto exec_path = node_exec_path(node);
  if (!exec_path) return std::move(exec_path).error();
  auto node_real = resolve_recording_links(*exec_path, links);
  if (!node_real) return std::move(node_real).error();
  base.node = node_real->string();
  file_binds.insert(*node_real);
  std::vector<fs::path> objects;
  auto traced = traced_objects(base.node, "--version");
  if (!traced) return std::move(traced).error();
  objects = std::move(*traced);

  if (user) {
    auto setpriv = find_on_path("setpriv");
    if (!setpriv) return std::move(setpriv).error();
    auto real = resolve_recording_links(*setpriv, links);
    if (!real) return std::move(real).error();
    base.setpriv = real->string();
    file_binds.insert(*real);
    auto more = traced_objects(base.setpriv, "--version");
    if (!more) return std::move(more).error();
    objects.insert(objects.end(), more->begin(), more->end());
  }
  // A library's whole directory: what a program loads later (OpenSSL's
  // modules, ICU's data) sits beside or below what it loads at start.
  // The loader finds them again inside the sandbox through the same
  // directories: a node whose libraries sit beside it ("$ORIGIN" in its run
  // path) needs /proc to resolve that, and the sandbox has none.
  std::vector<std::string> library_dirs;
  for (const auto& object : objects) {
    auto real = resolve_recording_links(object, links);
    if (!real) return std::move(real).error();
    dir_binds.insert(real->parent_path());
    const std::string dir = real->parent_path().string();
    if (std::find(library_dirs.begin(), library_dirs.end(), dir) == library_dirs.end()) library_dirs.push_back(dir);
  }
  // Debian's node reads some of its own built-in modules (the CommonJS
  // lexer, undici, acorn) from its packaged modules' directory at start.
  for (const char* data : kNodeDataDirs) {
    struct stat st {};
    if (::lstat(data, &st) != 0) continue;
    auto real = resolve_recording_links(data, links);
    if (!real) return std::move(real).error();
    dir_binds.insert(*real);
  }

  auto covered = [&dir_binds](const fs::path& p) {
    return std::any_of(dir_binds.begin(), dir_binds.end(),
                       [&p](const fs::path& d) { return is_strictly_within(p, d); });
  };
  std::set<fs::path> binds;
  for (const auto& d : dir_binds)
    if (!covered(d)) binds.insert(d);
  for (const auto& f : file_binds)
    if (!covered(f)) binds.insert(f);
  std::map<fs::path, std::string> kept_links;
  for (const auto& [link, target] : links)
    if (!covered(link) && !binds.contains(link)) kept_links.emplace(link, target);

  // Directories are made explicitly (bwrap would make missing parents
  // private to root, out of the sandbox user's reach).
  std::set<fs::path> parents;
  auto add_parents = [&parents](const fs::path& p) {
    for (fs::path q = p.parent_path(); q != q.root_path() && !q.empty(); q = q.parent_path()) parents.insert(q);
  };
  for (const auto& b : binds) add_parents(b);
  for (const auto& [link, target] : kept_links) add_parents(link);
  for (const auto& p : parents) base.args.insert(base.args.end(), {"--dir", p.string()});
  for (const auto& b : binds) base.args.insert(base.args.end(), {"--ro-bind", b.string(), b.string()});
  for (const auto& [link, target] : kept_links) base.args.insert(base.args.end(), {"--symlink", target, link.string()});
  if (!library_dirs.empty()) {
    std::string path;
    for (const auto& d : library_dirs) path += (path.empty() ? "" : ":") + d;
    base.args.insert(base.args.end(), {"--setenv", "LD_LIBRARY_PATH", path});
  }

  base.reserved.assign(binds.begin(), binds.end());
  for (const auto& [link, target] : kept_links) base.reserved.push_back(link);
  for (const char* own : {"/proc", "/dev", kSandboxDir}) base.reserved.emplace_back(own);
  return base;
}

std::vector<std::string> sandbox_argv(const std::string& bwrap, const SandboxBase& base, const SandboxSpec& spec,
                                      const std::vector<std::string>& command) {
  std::vector<std::string> argv = {bwrap, "--unshare-ipc", "--unshare-pid", "--unshare-uts", "--unshare-cgroup-try"};
  if (!spec.network) argv.push_back("--unshare-net");
  if (!base.user) argv.push_back("--unshare-user");
  // A session of its own: the guest has no controlling terminal to inject
  // input into. It still ends with us: bwrap kills the sandbox when its
  // parent (our child) dies.
  // No /proc: through it a guest whose host follows links would reach the
  // runner's descriptors and memory maps. Node needs none.
  argv.insert(argv.end(), {"--die-with-parent", "--new-session", "--dev", "/dev"});
  argv.insert(argv.end(), base.args.begin(), base.args.end());
  argv.insert(argv.end(), {"--dir", kSandboxDir});
  std::vector<fs::path> mounted;
  for (const auto& m : spec.mounts) {
    const bool nested = std::any_of(mounted.begin(), mounted.end(),
                                    [&m](const fs::path& p) { return is_strictly_within(m.inside, p); });
    if (!nested) {
      std::vector<fs::path> parents;
      for (fs::path q = m.inside.parent_path(); q != q.root_path() && !q.empty(); q = q.parent_path())
        parents.push_back(q);
      for (auto it = parents.rbegin(); it != parents.rend(); ++it) argv.insert(argv.end(), {"--dir", it->string()});
    }
    argv.insert(argv.end(), {m.readonly ? "--ro-bind" : "--bind", m.host.string(), m.inside.string()});
    mounted.push_back(m.inside);
  }
  argv.insert(argv.end(), {"--remount-ro", "/", "--chdir", "/"});
  if (base.user) {
    // What setpriv needs to switch users, and nothing else; it gives these
    // up too before node starts.
    argv.insert(argv.end(), {"--cap-drop", "ALL", "--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID", "--cap-add",
                             "CAP_SETPCAP", "--", base.setpriv, "--reuid=" + std::to_string(base.user->uid),
                             "--regid=" + std::to_string(base.user->gid), "--clear-groups", "--inh-caps=-all",
                             "--bounding-set=-all", "--no-new-privs"});
  }
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::variant<fs::path, std::string> sandbox_guest_path(const std::string& guest, const SandboxBase& base) {
  fs::path p(guest);
  if (p.is_relative()) p = fs::path("/") / p;
  p = p.lexically_normal();
  if (p != p.root_path() && !p.has_filename()) p = p.parent_path();
  if (p == p.root_path()) return std::string("the guest path is the sandbox's root");
  for (const auto& r : base.reserved)
    if (is_within(p, r) || is_within(r, p))
      return "the guest path '" + p.string() + "' meets the guest runner's own '" + r.string() + "'";
  return p;
}

core::Result<std::vector<std::string>> hand_over_to_sandbox_user(const fs::path& dir, SandboxUser user) {
  std::vector<std::string> left;
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Error::from_errno(errno);
  if (st.st_uid == user.uid && st.st_gid == user.gid) return left;
  // The root last: a walk cut short is done again at the next run. Only
  // entries on the volume's own file system change hands.
  KORVAN_TRY(core::walk_tree_bottom_up(
      fd.get(), dir.string(), [user, dev = st.st_dev, &left](const core::WalkedEntry& e) -> core::Status {
        if (e.other_file_system || e.st.st_dev != dev) return core::ok();
        if (S_ISREG(e.st.st_mode) && e.st.st_nlink > 1) {
          left.push_back(e.shown());
          return core::ok();
        }
        if (::fchownat(e.parent, e.name.c_str(), user.uid, user.gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT)
          return core::Error::from_errno(errno, "failed to change the owner of " + e.shown());
        return core::ok();
      }));
  if (::fchown(fd.get(), user.uid, user.gid) != 0) return core::Error::from_errno(errno);
  return left;
}

}  // namespace korvan::agent
