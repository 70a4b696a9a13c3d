#pragma once
// Text and file helpers of the in-process OCI runtime: reading the files that
// containers and the kernel write (logs, cgroup files, exec output) as UTF-8
// text, splitting them into lines, reading cgroup numbers, and removing a
// container's directories without ever following a symbolic link out of them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

bool is_valid_utf8(std::string_view text);

// `text` with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// A path as text for messages and log fields (lossy UTF-8).
std::string path_text(const std::filesystem::path& path);

// Cuts `text` at every "\n"; a "\r" ending a piece goes with it; a final "\n"
// starts no further line, empty lines inside the text stay.
std::vector<std::string_view> split_lines(std::string_view text);

// One or more decimal digits, optionally after a single '+', that fit in 64
// bits; anything else (a '-', blanks, other characters, overflow) is nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text);

// Reads the whole file as UTF-8 text. At most `limit` bytes are read; a cut
// falls back to the last whole character. Errors carry the file-system error
// text ("No such file or directory (os error 2)") or "stream did not contain
// valid UTF-8".
core::Result<std::string> read_utf8_file(const std::filesystem::path& path,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// Removes `path` and everything below it. Symbolic links are removed, never
// followed, and a directory on another file system (a mount point left
// inside) is not entered: the removal then fails and leaves it in place. A
// missing `path` is no error.
core::Status remove_tree(const std::filesystem::path& path);

// True for names that may become one path component and an OCI container id:
// 1 to 128 characters of [A-Za-z0-9_.-], not starting with '.' or '-'.
bool is_safe_container_name(std::string_view name);

}  // namespace korvan::agent
