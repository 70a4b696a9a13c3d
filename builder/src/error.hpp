#pragma once
// The one error type of the image builder. Every builder operation reports a
// core::Error whose outermost frame carries one of the codes below and the
// fixed text of that kind, so callers can ask `err.has(builder::Errc::X)` and
// the entry point prints the text as it stands:
//
//   Dockerfile parse error at line 3: unknown flag: --form
//   Invalid instruction 'EXPOSE': Invalid port number: 80 443
//   Buildah execution failed: buildah run c1 -- /bin/sh -c false (exit code 1): ...
//
// Kinds that wrap an I/O error (ContextRead, IoError) show it in their own
// text and keep it as their cause. Texts are used as given: callers never put
// a registry password into one (command texts come from
// BuildahCommand::to_command_string, which masks it).

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::builder {

enum class Errc {
  DockerfileParse = 1,
  ContextRead,
  PathEscape,
  FileIgnored,
  StageNotFound,
  RunFailed,
  LayerCreate,
  CacheError,
  RegistryError,
  IoError,
  VariableExpansion,
  InvalidInstruction,
  BuildahExecution,
  ContextTooLarge,
  BaseImageNotFound,
  CircularDependency,
  BuildahNotFound,
  KImagefileParse,
  KImagefileValidation,
  PipelineError,
};

const std::error_category& builder_category();
std::error_code make_error_code(Errc e);

}  // namespace korvan::builder

template <>
struct std::is_error_code_enum<korvan::builder::Errc> : std::true_type {};

namespace korvan::builder {

// One constructor per kind; the comment gives the displayed text.
namespace build_error {
// "Dockerfile parse error at line {line}: {message}"
core::Error dockerfile_parse(std::string_view message, std::uint64_t line);
// "Failed to read build context at '{path}': {io}"; `io` stays the cause.
core::Error context_read(const std::filesystem::path& path, core::Error io);
// "Path escape attempt: '{path}' escapes build context"
core::Error path_escape(const std::filesystem::path& path);
// "File '{path}' is ignored by .dockerignore"
core::Error file_ignored(const std::filesystem::path& path);
// "Stage '{name}' not found in Dockerfile"
core::Error stage_not_found(std::string_view name);
// "RUN command failed with exit code {exit_code}: {command}"
core::Error run_failed(std::string_view command, std::int32_t exit_code);
core::Error layer_create(std::string_view message);    // "Failed to create layer: {}"
core::Error cache_error(std::string_view message);     // "Cache error: {}"
core::Error registry_error(std::string_view message);  // "Registry error: {}"
// "IO error: {io}"; `io` stays the cause.
core::Error io(core::Error io);
// "Variable expansion failed: {text}"
core::Error variable_expansion(std::string_view text);
// "Invalid instruction '{instruction}': {reason}"
core::Error invalid_instruction(std::string_view instruction, std::string_view reason);
// "Buildah execution failed: {command} (exit code {exit_code}): {stderr}";
// stderr exactly as collected, line ends included.
core::Error buildah_execution(std::string_view command, std::int32_t exit_code, std::string_view stderr_text);
// "Build context too large: {size} bytes (max: {max} bytes)"
core::Error context_too_large(std::uint64_t size, std::uint64_t max);
core::Error base_image_not_found(std::string_view image);  // "Base image not found: {}"
// "Circular dependency detected in multi-stage build: [\"a\", \"b\"]"
core::Error circular_dependency(std::span<const std::string> stages);
core::Error buildah_not_found(std::string_view message);      // "Buildah not found: {}"
core::Error kimagefile_parse(std::string_view message);       // "KImagefile parse error: {}"
core::Error kimagefile_validation(std::string_view message);  // "KImagefile validation error: {}"
core::Error pipeline_error(std::string_view message);         // "Pipeline error: {}"
}  // namespace build_error

// An I/O error of kind "not found" with `text` as its message.
core::Error not_found_io(std::string text);

}  // namespace korvan::builder
