#pragma once
// `build_wasm`: the WebAssembly builder's one entry point. Given a project
// directory it settles the source language (given or detected), proves the
// language's tool runnable, runs the build command in the project directory,
// finds the `.wasm` file the tool wrote, copies it where asked and reports
// the delivered path, language, target and size.
//
// Contract:
//   - Errors are `WasmErrc` kinds (builder/src/wasm/error.hpp), returned as
//     the failing step gives them; nothing done before a failure is undone.
//   - The build runs under `WasmToolOptions::build_timeout`; on expiry it is
//     killed with its process group and reported as `BuildFailed` with exit
//     code -1. Cancelling the awaiting coroutine (the command's Ctrl+C) kills
//     the tool's process group and reaps it before the cancellation ends.
//   - The output lookup looks only where the language's tool writes: first the
//     fixed candidate paths, then, for the tools whose file name depends on
//     the project (cargo, zig), the `.wasm` files directly in their output
//     directories in name order. It never searches the project at large,
//     dependency folders (node_modules) or build caches (deps), so a stale or
//     foreign `.wasm` is never delivered as the build's result.
//   - The project directory (`context`) is borrowed for the call; paths in the
//     result are `context` joined with relative names (relative when it is).
// Log target "korvan_builder::wasm_builder".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "builder/src/wasm/toolchain.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

struct WasmBuildConfig {
  // Detected from the project directory when absent.
  std::optional<WasmLanguage> language;
  // Used by the Rust and Go commands and the Rust output paths.
  WasiTarget target = WasiTarget::Preview2;
  // Release build: the optimizing arguments and the "release" profile.
  bool optimize = false;
  // Carried but not read: the commands that need WIT use the fixed "wit".
  std::optional<std::filesystem::path> wit;
  // When set, the built file is copied here and the result names the copy.
  std::optional<std::filesystem::path> output;
};

struct WasmBuildResult {
  std::filesystem::path wasm_path;
  WasmLanguage language = WasmLanguage::C;
  WasiTarget target = WasiTarget::Preview2;
  std::uint64_t size = 0;
};

core::Task<core::Result<WasmBuildResult>> build_wasm(std::filesystem::path context, WasmBuildConfig config,
                                                     WasmToolOptions options = {});

// The places a build's file is looked for, relative to the project: the
// fixed candidates of the language's tool in order; then the directories
// where that tool writes a file named after the project (cargo and zig),
// searched for any `.wasm` directly inside them; then the usual output
// directories of any tool ("target", "build", "dist", "out", "zig-out"),
// searched `kDeepSearchDepth` deep.
inline constexpr std::size_t kDeepSearchDepth = 3;
struct WasmOutputPlaces {
  std::vector<std::filesystem::path> candidates;
  std::vector<std::filesystem::path> search_dirs;
  std::vector<std::filesystem::path> deep_search_dirs;
};
WasmOutputPlaces wasm_output_places(const std::filesystem::path& dir, WasmLanguage language, WasiTarget target,
                                    bool optimize);

// The built file: the first candidate that exists, else the first `.wasm`
// found by the searches in their order; `OutputNotFound` naming the first
// candidate otherwise.
core::Result<std::filesystem::path> find_wasm_output(const std::filesystem::path& dir, WasmLanguage language,
                                                     WasiTarget target, bool optimize);

// The package name from the project's Cargo.toml: the first line anywhere
// that starts with "name" and holds a "=", the text up to the next "=",
// trimmed and unquoted. `ProjectConfigError` when unreadable or absent.
core::Result<std::string> get_package_name(const std::filesystem::path& dir);

// The first regular file (links followed) with the extension "wasm" in `dir`
// and, `depth` - 1 levels down, in its subdirectories: entries are taken by
// name (byte order), a directory searched where it stands among them, so
// the same tree always gives the same file. Depth 1 is `dir`'s own files;
// depth 0, or a `dir` that cannot be listed, finds nothing.
std::optional<std::filesystem::path> find_wasm_file(const std::filesystem::path& dir, std::size_t depth);

}  // namespace korvan::builder
