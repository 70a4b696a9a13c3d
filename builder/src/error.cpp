#include "builder/src/error.hpp"

#include <string>
#include <utility>

#include "builder/src/dockerfile/model.hpp"
#include "core/src/utf8.hpp"

namespace korvan::builder {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan_builder"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::DockerfileParse: return "Dockerfile parse error";
      case Errc::ContextRead: return "build context read error";
      case Errc::PathEscape: return "path escapes build context";
      case Errc::FileIgnored: return "file ignored by .dockerignore";
      case Errc::StageNotFound: return "stage not found";
      case Errc::RunFailed: return "RUN command failed";
      case Errc::LayerCreate: return "layer creation failed";
      case Errc::CacheError: return "build cache error";
      case Errc::RegistryError: return "registry error";
      case Errc::IoError: return "I/O error";
      case Errc::VariableExpansion: return "variable expansion failed";
      case Errc::InvalidInstruction: return "invalid instruction";
      case Errc::BuildahExecution: return "buildah execution failed";
      case Errc::ContextTooLarge: return "build context too large";
      case Errc::BaseImageNotFound: return "base image not found";
      case Errc::CircularDependency: return "circular stage dependency";
      case Errc::BuildahNotFound: return "buildah not found";
      case Errc::KImagefileParse: return "KImagefile parse error";
      case Errc::KImagefileValidation: return "KImagefile validation error";
      case Errc::PipelineError: return "build pipeline error";
    }
    return "unknown builder error";
  }
};

core::Error make(Errc code, std::string text) { return core::Error::make(std::move(text), code); }

std::string path_text(const std::filesystem::path& p) { return core::lossy_utf8(p.native()); }

}  // namespace

const std::error_category& builder_category() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), builder_category()}; }

core::Error not_found_io(std::string text) {
  return core::Error::make(std::move(text), std::make_error_code(std::errc::no_such_file_or_directory));
}

namespace build_error {

core::Error dockerfile_parse(std::string_view message, std::uint64_t line) {
  return make(Errc::DockerfileParse, "Dockerfile parse error at line " + std::to_string(line) + ": " + std::string(message));
}

core::Error context_read(const std::filesystem::path& path, core::Error io) {
  std::string text = "Failed to read build context at '" + path_text(path) + "': " + io.flat();
  return std::move(io).with_context(std::move(text), Errc::ContextRead);
}

core::Error path_escape(const std::filesystem::path& path) {
  return make(Errc::PathEscape, "Path escape attempt: '" + path_text(path) + "' escapes build context");
}

core::Error file_ignored(const std::filesystem::path& path) {
  return make(Errc::FileIgnored, "File '" + path_text(path) + "' is ignored by .dockerignore");
}

core::Error stage_not_found(std::string_view name) {
  return make(Errc::StageNotFound, "Stage '" + std::string(name) + "' not found in Dockerfile");
}

core::Error run_failed(std::string_view command, std::int32_t exit_code) {
  return make(Errc::RunFailed,
              "RUN command failed with exit code " + std::to_string(exit_code) + ": " + std::string(command));
}

core::Error layer_create(std::string_view message) {
  return make(Errc::LayerCreate, "Failed to create layer: " + std::string(message));
}

core::Error cache_error(std::string_view message) {
  return make(Errc::CacheError, "Cache error: " + std::string(message));
}

core::Error registry_error(std::string_view message) {
  return make(Errc::RegistryError, "Registry error: " + std::string(message));
}

core::Error io(core::Error io) {
  std::string text = "IO error: " + io.flat();
  return std::move(io).with_context(std::move(text), Errc::IoError);
}

core::Error variable_expansion(std::string_view text) {
  return make(Errc::VariableExpansion, "Variable expansion failed: " + std::string(text));
}

core::Error invalid_instruction(std::string_view instruction, std::string_view reason) {
  return make(Errc::InvalidInstruction,
              "Invalid instruction '" + std::string(instruction) + "': " + std::string(reason));
}

core::Error buildah_execution(std::string_view command, std::int32_t exit_code,
                                          std::string_view stderr_text) {
  return make(Errc::BuildahExecution, "Buildah execution failed: " + std::string(command) + " (exit code " +
                                          std::to_string(exit_code) + "): " + std::string(stderr_text));
}

core::Error context_too_large(std::uint64_t size, std::uint64_t max) {
  return make(Errc::ContextTooLarge, "Build context too large: " + std::to_string(size) + " bytes (max: " +
                                         std::to_string(max) + " bytes)");
}

core::Error base_image_not_found(std::string_view image) {
  return make(Errc::BaseImageNotFound, "Base image not found: " + std::string(image));
}

core::Error circular_dependency(std::span<const std::string> stages) {
  return make(Errc::CircularDependency, "Circular dependency detected in multi-stage build: " +
                                            debug_text(std::vector<std::string>(stages.begin(), stages.end())));
}

core::Error buildah_not_found(std::string_view message) {
  return make(Errc::BuildahNotFound, "Buildah not found: " + std::string(message));
}

core::Error kimagefile_parse(std::string_view message) {
  return make(Errc::KImagefileParse, "KImagefile parse error: " + std::string(message));
}

core::Error kimagefile_validation(std::string_view message) {
  return make(Errc::KImagefileValidation, "KImagefile validation error: " + std::string(message));
}

core::Error pipeline_error(std::string_view message) {
  return make(Errc::PipelineError, "Pipeline error: " + std::string(message));
}

}  // namespace build_error

}  // namespace korvan::builder
