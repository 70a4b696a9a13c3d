#pragma once
// The one error of the WebAssembly builder. Every operation of
// builder/src/wasm reports a core::Error whose outermost frame carries one of
// the codes below and the fixed text of that kind:
//
//   Could not detect source language in './app'
//   Build tool 'zig' not found: Not found in PATH: No such file or directory (os error 2)
//   Build failed with exit code 101: error[E0425]: ...
//   WASM output not found at expected path: ./app/main.wasm
//   IO error: No such file or directory (os error 2)
//   Failed to read project configuration: Invalid package.json: ...
//
// Only `Io` has a cause (the I/O error it wraps). `BuildFailed` shows the
// tool's standard error; its standard output is logged at trace level where
// the failure is found and carried for the caller as the error's "stdout"
// attachment (build_failed_stdout).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::builder {

enum class WasmErrc {
  LanguageNotDetected = 1,
  ToolNotFound,
  BuildFailed,
  OutputNotFound,
  ConfigError,
  Io,
  ProjectConfigError,
};

const std::error_category& wasm_build_category();
std::error_code make_error_code(WasmErrc e);

}  // namespace korvan::builder

template <>
struct std::is_error_code_enum<korvan::builder::WasmErrc> : std::true_type {};

namespace korvan::builder::wasm_build_error {

// "Could not detect source language in '{path}'"
core::Error language_not_detected(const std::filesystem::path& path);
// "Build tool '{tool}' not found: {message}"
core::Error tool_not_found(std::string_view tool, std::string_view message);
// "Build failed with exit code {exit_code}: {stderr}", carrying `stdout_text`.
core::Error build_failed(std::int32_t exit_code, std::string_view stderr_text, std::string stdout_text = {});
// The standard output a `BuildFailed` error carries; empty for other errors.
std::string build_failed_stdout(const core::Error& error);
// "WASM output not found at expected path: {path}"
core::Error output_not_found(const std::filesystem::path& path);
// "Configuration error: {message}"
core::Error config_error(std::string_view message);
// "IO error: {io}"; `io` stays the cause.
core::Error io(core::Error io);
// "Failed to read project configuration: {message}"
core::Error project_config(std::string_view message);

}  // namespace korvan::builder::wasm_build_error
