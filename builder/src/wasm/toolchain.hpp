#pragma once
// What the WebAssembly builder knows about source languages: the languages and
// WASI targets, how a project's language is recognised from the files in its
// directory, how the language's tool is proven runnable, and the exact command
// line that builds each language for each target and mode.
//
// Contract:
//   - Detection and the content tests are plain synchronous file-system calls;
//     every call reads the file system afresh. Their errors are
//     `ProjectConfigError` (a marker file that cannot be read or parsed) and
//     `LanguageNotDetected`; detection never falls through to a later rule
//     after such an error.
//   - Tools are started by name through a search path (ours, or the one in
//     `WasmToolOptions`), from argv vectors, in their own process group, with
//     standard input closed (a hidden prompt would otherwise wait forever) and
//     both output streams captured. Every run has a time limit; on expiry, or
//     when the awaiting coroutine is cancelled, the tool's whole process group
//     is killed and reaped.
//   - npm-based tools run through "npx --no-install": a package that is not
//     already installed in the project is refused, never fetched and run.
// Log target "korvan_builder::wasm_builder".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::builder {

enum class WasmLanguage : std::uint8_t { Rust, RustComponent, Go, Python, TypeScript, AssemblyScript, C, Zig };

enum class WasiTarget : std::uint8_t { Preview1, Preview2 };

// "Rust", "Rust (cargo-component)", "Go (TinyGo)", "Python", "TypeScript",
// "AssemblyScript", "C", "Zig".
std::string_view wasm_language_display(WasmLanguage language);
// The variant name: "Rust", "RustComponent", ...
std::string_view wasm_language_debug(WasmLanguage language);
// "None", or "Some(" + variant name + ")".
std::string wasm_language_debug(const std::optional<WasmLanguage>& language);
// "WASI Preview 1" / "WASI Preview 2".
std::string_view wasi_target_display(WasiTarget target);
// "Preview1" / "Preview2".
std::string_view wasi_target_debug(WasiTarget target);
// "wasm32-wasip1" / "wasm32-wasip2".
std::string_view wasi_target_triple(WasiTarget target);

// The names the command line accepts, compared after lower-casing:
// "rust"; "rust-component", "cargo-component"; "go", "tinygo"; "python", "py";
// "typescript", "ts"; "assemblyscript", "as"; "c"; "zig". Nothing otherwise.
std::optional<WasmLanguage> parse_wasm_language(std::string_view text);
// "preview1", "wasip1", "p1"; "preview2", "wasip2", "p2" (any letter case).
std::optional<WasiTarget> parse_wasi_target(std::string_view text);

// How toolchains are found and how long a run may take.
struct WasmToolOptions {
  // The directories tools are looked up in, in PATH form; it also becomes the
  // tools' own PATH. Unset: this program's PATH, environment unchanged.
  std::optional<std::string> search_path;
  // Longest presence check ("cargo --version" and the like).
  std::chrono::nanoseconds check_timeout = std::chrono::seconds(60);
  // Longest build run.
  std::chrono::nanoseconds build_timeout = std::chrono::minutes(30);
};

// The language of the project in `dir`, by its marker files, first match wins:
// Cargo.toml (Rust or RustComponent), go.mod, pyproject.toml /
// requirements.txt / setup.py, package.json (AssemblyScript or TypeScript),
// build.zig, Makefile or CMakeLists.txt with C sources, C sources alone.
core::Result<WasmLanguage> detect_language(const std::filesystem::path& dir);

// True when the Cargo.toml at `cargo_toml` belongs to a cargo-component
// project: it mentions "[package.metadata.component]", "wit-bindgen" or
// "cargo-component-bindings" anywhere, or "cargo-component.toml" sits beside it.
core::Result<bool> is_cargo_component_project(const std::filesystem::path& cargo_toml);

// True for an AssemblyScript package.json (assemblyscript among the
// dependencies or devDependencies, or a script that runs "asc"), false for
// TypeScript.
core::Result<bool> detect_js_language(const std::filesystem::path& package_json);

// True when `dir` or its "src" subdirectory (not deeper) holds an entry whose
// extension is exactly "c" or "h". Never fails: unreadable directories and
// entries are passed over.
bool has_c_sources(const std::filesystem::path& dir);

// The tool of a language and the argument of its presence check.
struct ToolCheck {
  std::string tool;
  std::string version_arg;
};
ToolCheck tool_check_for(WasmLanguage language);

// Runs the language's tool with its version argument in our own working
// directory. `ToolNotFound` with "Not found in PATH: {io}" when it cannot be
// started, "Command failed: {stderr}" when it ends without success.
core::Task<core::Status> check_tool(WasmLanguage language, WasmToolOptions options = {});

// The build command line: program name first, then its arguments. Pure.
std::vector<std::string> wasm_build_command(WasmLanguage language, WasiTarget target, bool optimize);

// The child process for `argv` as the builder starts it: stdin closed, both
// streams captured whole, the given time limit, its own process group. With
// `options.search_path` set, argv[0] is resolved there (and only there) and
// the path becomes the child's PATH; a program no directory holds fails with
// the I/O error a failed start would give (ENOENT, or EACCES when only a
// non-executable file of that name was seen).
core::Result<core::ProcessOptions> tool_process(std::vector<std::string> argv, const WasmToolOptions& options,
                                                std::chrono::nanoseconds timeout);

// The I/O error inside an error from the process runner (its errno), or the
// error itself when it carries none.
core::Error os_error_of(const core::Error& err);

}  // namespace korvan::builder
