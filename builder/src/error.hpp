#pragma once
// The image builder's error. Every failure of a build (reading the recipe,
// the KImagefile, running buildah, resolving stages) is a core::Error whose
// outermost frame carries one of the builder codes below and the fixed text of
// that variant. Variants that wrap an operating-system error (`ContextRead`,
// `IoError`) keep it as their cause, so a report shows it once more under
// "Caused by:".

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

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

// One constructor per variant, each giving the variant's fixed display text.
namespace build_error {
core::Error dockerfile_parse(std::string_view message, std::uint64_t line);
// "Failed to read build context at '{path}': {io}"; `io` stays the cause.
core::Error context_read(const std::filesystem::path& path, core::Error io);
core::Error path_escape(const std::filesystem::path& path);
core::Error stage_not_found(std::string_view name);
// "IO error: {io}"; `io` stays the cause.
core::Error io(core::Error io);
core::Error invalid_instruction(std::string_view instruction, std::string_view reason);
core::Error buildah_execution(std::string_view command, std::int32_t exit_code,
                              std::string_view stderr_text);
core::Error circular_dependency(std::span<const std::string> stages);
core::Error buildah_not_found(std::string_view message);
core::Error kimagefile_parse(std::string_view message);
core::Error kimagefile_validation(std::string_view message);
}  // namespace build_error

// An I/O error of kind "not found" with `text` as its message.
core::Error not_found_io(std::string text);

}  // namespace korvan::builder

template <>
struct std::is_error_code_enum<korvan::builder::Errc> : std::true_type {};
