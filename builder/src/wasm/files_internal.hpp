#pragma once
// File-system reads shared by the WebAssembly builder's units.

#include <filesystem>
#include <string>

#include "core/src/error.hpp"

namespace korvan::builder::wasm_files {

// True when the path's metadata can be read following links; any error
// (missing, no permission, a dangling link) counts as absent.
bool exists(const std::filesystem::path& p);

// The whole file as UTF-8 text. The error's message is the I/O error's text
// ("Is a directory (os error 21)"), or "stream did not contain valid UTF-8".
core::Result<std::string> read_utf8(const std::filesystem::path& p);

}  // namespace korvan::builder::wasm_files
