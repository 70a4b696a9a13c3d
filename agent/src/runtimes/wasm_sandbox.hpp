#pragma once
// The sandbox every WebAssembly guest runs in: a bubblewrap (`bwrap`) child
// whose file system holds only
//   - Node.js and the files it loads (the node binary, its ELF interpreter,
//     the directories of its shared libraries, Debian's /usr/share/nodejs
//     where its node keeps some built-in modules), read-only at their host
//     paths, with the symbolic links on the way to them re-created;
//   - a minimal /dev, and no /proc at all;
//   - for components, the WASI preview 2 host's packages read-only under
//     /korvan, and the preopened directories at their guest paths,
//     read-only or read-write as the guest was given them;
// The runner itself, the guest's binary, a transpiled component and the
// job (with the guest's environment) come in on standard input and the
// runner's verdict leaves on descriptor 3: none of them is a file inside,
// so a guest that follows a link out of its volume finds nothing of the
// runner's there. What it can still read is node's own runtime files (the
// binary, its libraries, /usr/share/nodejs) and the preview 2 host's
// packages, all read-only.
// with a read-only root, its own PID, IPC and UTS namespaces, no network
// unless the run is given one, and no way to gain privileges.
//
// Run as root, bwrap builds the sandbox with root's reach (so any preopen
// the operator names can be bound) and util-linux's `setpriv` then switches
// to an unprivileged user and group, drops every capability and sets
// no-new-privileges before node starts: nothing of the guest's process runs
// as root. Run as another user, bwrap builds the sandbox in a user
// namespace and the guest runs as that user.
//
// Guest files: what a guest creates in a read-write directory belongs to
// the sandbox user. A named volume (korvan's own storage) is handed to that
// user before a read-write run when its root is someone else's; a bound
// host directory keeps its owner, and the guest can write there only where
// the sandbox user may.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

struct SandboxUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

// Where a run's own files appear inside the sandbox.
inline constexpr const char* kSandboxDir = "/korvan";

// What every sandbox of one runtime holds, found once at construction.
struct SandboxBase {
  // bwrap arguments that make node's runtime files (and setpriv) appear.
  std::vector<std::string> args;
  // Paths inside the sandbox a preopen may neither take, nor cover, nor sit
  // below.
  std::vector<std::filesystem::path> reserved;
  // node's and setpriv's real paths (the same inside the sandbox).
  std::string node;
  std::string setpriv;
  // The user guests run as when korvan is root; absent: korvan's own user.
  std::optional<SandboxUser> user;
};

// Finds node's runtime files by running `node` (and, when `user` is set,
// `setpriv`) under the dynamic loader's trace, which lists the shared
// objects a program loads without running it. Blocking.
core::Result<SandboxBase> discover_sandbox_base(const std::string& node, std::optional<SandboxUser> user);

struct SandboxMount {
  std::filesystem::path host;
  std::filesystem::path inside;
  bool readonly = true;
};

struct SandboxSpec {
  // Bound in this order; a mount inside another comes after it.
  std::vector<SandboxMount> mounts;
  // Share the host's network; otherwise the sandbox has only its own
  // loopback.
  bool network = false;
};

// The argv that runs `command` (paths as seen inside) in a sandbox.
std::vector<std::string> sandbox_argv(const std::string& bwrap, const SandboxBase& base, const SandboxSpec& spec,
                                      const std::vector<std::string>& command);

// Where a preopen's guest path is mounted inside the sandbox: the path made
// absolute and normal. A path that is the root, or meets a reserved path
// (equal, above or below), is refused with the reason.
std::variant<std::filesystem::path, std::string> sandbox_guest_path(const std::string& guest,
                                                                     const SandboxBase& base);

// Gives a directory tree to `user` when its root belongs to someone else:
// every entry on the same file system is re-owned, links themselves and
// never what they point to (the walk opens each directory relative to its
// parent without following links). A regular file with more than one link
// keeps its owner: its other names may lie outside the tree, and the user
// would own the file there too. Returns the paths of the files so left (as
// shown in messages), empty when the tree was handed over whole or its root
// was the user's already. Blocking.
core::Result<std::vector<std::string>> hand_over_to_sandbox_user(const std::filesystem::path& dir, SandboxUser user);

}  // namespace korvan::agent
