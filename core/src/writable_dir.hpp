#pragma once
// Checks that a directory the program is about to fill can be written, before
// any slow work (a download, a build) whose result would then be lost.

#include <filesystem>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::core {

// Creates `dir` (with its parents) when missing and proves it writable by
// creating and removing a scratch file in it. A refusal (permissions, a
// read-only file system) names the directory and `setting`, the option or
// variable that moves it: "cannot write to /var/lib/korvan/registry:
// Permission denied (os error 13); choose another directory with --state-dir".
Status ensure_writable_dir(const std::filesystem::path& dir, std::string_view setting);

}  // namespace korvan::core
