#pragma once
// What a build reads from its context: the recipe and the local sources of
// COPY and ADD. Nothing of the build host outside the context is read, a
// link included:
//   - the recipe (the default KImagefile or Dockerfile, or a path the caller
//     gave) is resolved first; one that lies outside the context, through a
//     link or "../", is `PathEscape` naming the path, and the file is never
//     opened. It is then opened from the context's directory without
//     following any link, so a link swapped in after the check fails the
//     open instead of leading out; only a regular file is read;
//   - a COPY/ADD source may be neither absolute nor climb out with "../",
//     and what it names, links followed, must lie inside the context. A
//     source with wildcards ("*", "?", "[") is expanded here as buildah
//     expands it, one path component at a time, and every entry it matches
//     on the way is checked the same way, so a link out of the context is
//     refused by name before buildah is asked to copy anything. A source
//     whose resolution fails (a loop of links) is left to buildah, whose
//     "--contextdir" refuses what leads out.
// Links that stay inside the context work as the files they lead to.

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::builder {

// The recipe at `path` (as given: a relative path counts from the working
// directory) as UTF-8 text, read only when it resolves inside `context`.
// Errors: PathEscape naming `path`; ContextRead naming `path` with the I/O
// error (missing, unreadable, not a regular file, not valid UTF-8). No
// error carries any of the file's content.
core::Result<std::string> read_recipe_in_context(const std::filesystem::path& context,
                                                 const std::filesystem::path& path);

// Whether an entry named `path` exists, a link counting wherever it leads
// (a recipe named by a link is chosen, then confined like any other) as long
// as it leads to something: a dangling link counts as absent.
bool entry_exists(const std::filesystem::path& path);

// The local sources of one COPY/ADD confined to `context` and made absolute
// under it (buildah gets them so, with the context as "--contextdir");
// remote sources ("http://", "https://", "git@") unchanged. Errors:
// PathEscape naming the source as written, or the entry a wildcard matched
// (its path inside the context).
core::Result<std::vector<std::string>> confine_sources(const std::vector<std::string>& sources,
                                                       const std::filesystem::path& context);

}  // namespace korvan::builder
