#pragma once
// Whole-file replacement for the small state files the program keeps (the
// host's address table, deployment owners and records).

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::core {

// Replaces the file at `path` with `text`: written to "{path}.tmp" (created
// with `mode`; a symbolic link there is refused), flushed to disk and renamed
// over `path`, so a reader sees the old contents or the new, never a part.
// The directory entry itself is not synced. Failures carry the errno text
// and name the file ("Failed to write {file}").
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644);

}  // namespace korvan::core
