#pragma once
// What a RUN step's mounts may reach on the build host.
//
// buildah takes the host side of a mount as it is written: a bind source is
// joined under the build context or under the root of the image `from`
// names, a cache id under buildah's cache directory, and the kernel then
// follows every link on the way, wherever it leads. So before a step runs:
//   - a bind source read from the context is resolved inside the context,
//     links included, and handed on resolved. One that climbs out ("../",
//     a link) is `PathEscape`; one that cannot be resolved at all (a loop,
//     a path longer than the system takes) is refused, never handed on as
//     written;
//   - a bind source read from an image is resolved inside that image's root
//     by `resolve_in_root`, where "../" and absolute links stop at the root;
//     the caller mounts the image for it;
//   - a cache mount's id may be neither absolute nor hold "..", and every
//     cache reaches buildah under one flat name of ours made from its id (or
//     its target when it has none): a link a step leaves in one cache can
//     never be the way into another, since no cache's name holds a "/".
// Secret and ssh mounts name entries of what the build was handed, not
// paths, and tmpfs mounts name nothing on the host.

#include <filesystem>
#include <string>
#include <string_view>

#include "builder/src/dockerfile/model.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

// `run` with its context bind sources resolved inside `context` and its
// cache mounts named as above. Bind mounts with a `from` are left to the
// caller (`resolve_in_root`). Errors: PathEscape naming the source as
// written; InvalidInstruction for "RUN" naming the option and the value.
core::Result<RunInstruction> confine_run_mounts(RunInstruction run, const std::filesystem::path& context);

// The flat cache name buildah gets for `cache`: the same for the same id (or,
// without one, the same target), so a cache lasts from one build to the next.
std::string cache_name(const CacheMount& cache);

// `source` resolved inside the tree at `root` as a process chrooted there
// would resolve it ("/" and "../" stop at the root, absolute links start
// there), returned as an absolute path of that tree that holds no link
// ("/" for the root itself). The entry must exist; the error names `source`
// and says why it cannot be resolved.
core::Result<std::string> resolve_in_root(const std::filesystem::path& root, std::string_view source);

}  // namespace korvan::builder
