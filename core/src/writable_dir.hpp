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

// Creates `dir` for the program's own state, which may hold secrets (the
// environment of services, keys) and steers what root removes: every
// directory this call creates, `dir` and any missing parent, gets mode 0700
// from the start, whatever the umask, so other users can neither list nor
// enter it. An existing `dir` must be trusted (core/src/trusted_path.hpp:
// this user's, writable by no one else, below directories no other user can
// write) and is narrowed to 0700; anything else is refused, naming the path,
// its owner and mode and the fix. Failures carry the errno text and the path.
Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace korvan::core
