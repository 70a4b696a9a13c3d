#pragma once
// Ending a child together with everything it started.

#include <sys/types.h>

#include <functional>
#include <vector>

namespace korvan::core {

// Kills `root` and every process descended from it with SIGKILL, also those
// that left its process group or session (a container's processes under an
// OCI runtime started by the child, for example). The tree is stopped
// (SIGSTOP) from the top, round by round, until a round finds no new
// descendant, so nothing forks past the walk; then all of it is killed, and
// `root`'s process group with it. Processes already gone are skipped. `root`
// must be a child of ours not yet reaped, so its pid cannot have been reused.
// `stopped`, when given, sees the whole tree while it is stopped, before the
// kill (to read what /proc says about it).
void kill_process_tree(pid_t root, const std::function<void(const std::vector<pid_t>&)>& stopped = nullptr);

// `root` and the processes descended from it now, by walking /proc once,
// without stopping anything: a snapshot that may miss what forks meanwhile.
std::vector<pid_t> process_descendants(pid_t root);

}  // namespace korvan::core
