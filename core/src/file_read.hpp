#pragma once
// Whole-file reads for the small files the program reads at once (state
// records, manifests kept on disk, WebAssembly modules, project files).
// Errors carry the errno text and code (`Error::from_errno`).

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "core/src/error.hpp"

namespace korvan::core {

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// Reads what is left of `fd` up to its end; more than `limit` bytes fails.
Result<std::string> read_to_end(int fd, std::size_t limit = kNoReadLimit);

// Opens and reads the file at `path`. With `no_follow`, a symbolic link as the
// last component is refused rather than followed.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = kNoReadLimit,
                              bool no_follow = false);

}  // namespace korvan::core

namespace korvan::core {

// Whether `dir` is a directory or could be created as one (its nearest
// existing ancestor is a directory this process may write in), without
// creating anything: for commands that only inspect state. An empty path
// passes.
Status check_creatable_directory(const std::filesystem::path& dir);

}  // namespace korvan::core
