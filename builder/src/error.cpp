#include "builder/src/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

namespace korvan::builder {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan_builder"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::DockerfileParse: return "Dockerfile parse error";
      case Errc::ContextRead: return "failed to read build context";
      case Errc::PathEscape: return "path escapes build context";
      case Errc::FileIgnored: return "file ignored by .dockerignore";
      case Errc::StageNotFound: return "stage not found";
      case Errc::RunFailed: return "RUN command failed";
      case Errc::LayerCreate: return "failed to create layer";
      case Errc::CacheError: return "cache error";
      case Errc::RegistryError: return "registry error";
      case Errc::IoError: return "IO error";
      case Errc::VariableExpansion: return "variable expansion failed";
      case Errc::InvalidInstruction: return "invalid instruction";
      case Errc::BuildahExecution: return "buildah execution failed";
      case Errc::ContextTooLarge: return "build context too large";
      case Errc::BaseImageNotFound: return "base image not found";
      case Errc::CircularDependency: return "circular dependency";
      case Errc::BuildahNotFound: return "buildah not found";
      case Errc::KImagefileParse: return "KImagefile parse error";
      case Errc::KImagefileValidation: return "KImagefile validation error";
      case Errc::PipelineError: return "pipeline error";
    }
    return "unknown builder error";
  }
};

core::Error leaf(Errc code, std::string text) { return core::Error::make(std::move(text), code); }

// The cause's whole chain on one line, as the outer frame shows it.
std::string inline_text(const core::Error& e) { return e.flat(); }

}  // namespace

const std::error_category& builder_category() {
  static const Category c;
  return c;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), builder_category()}; }

core::Error not_found_io(std::string text) {
  return core::Error::make(std::move(text), std::make_error_code(std::errc::no_such_file_or_directory));
}

namespace build_error {

core::Error dockerfile_parse(std::string_view message, std::uint64_t line) {
  return leaf(Errc::DockerfileParse, fmt::format("Dockerfile parse error at line {}: {}", line, message));
}

core::Error context_read(const std::filesystem::path& path, core::Error io) {
  auto text = fmt::format("Failed to read build context at '{}': {}", path.string(), inline_text(io));
  return std::move(io).with_context(std::move(text), Errc::ContextRead);
}

core::Error path_escape(const std::filesystem::path& path) {
  return leaf(Errc::PathEscape,
              fmt::format("Path escape attempt: '{}' escapes build context", path.string()));
}

core::Error stage_not_found(std::string_view name) {
  return leaf(Errc::StageNotFound, fmt::format("Stage '{}' not found in Dockerfile", name));
}

core::Error io(core::Error io) {
  auto text = fmt::format("IO error: {}", inline_text(io));
  return std::move(io).with_context(std::move(text), Errc::IoError);
}

core::Error invalid_instruction(std::string_view instruction, std::string_view reason) {
  return leaf(Errc::InvalidInstruction, fmt::format("Invalid instruction '{}': {}", instruction, reason));
}

core::Error buildah_execution(std::string_view command, std::int32_t exit_code,
                              std::string_view stderr_text) {
  return leaf(Errc::BuildahExecution, fmt::format("Buildah execution failed: {} (exit code {}): {}",
                                                  command, exit_code, stderr_text));
}

core::Error circular_dependency(std::span<const std::string> stages) {
  std::string list = "[";
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (i) list += ", ";
    list += '"';
    for (char c : stages[i]) {
      if (c == '"' || c == '\\') list += '\\';
      list += c;
    }
    list += '"';
  }
  list += "]";
  return leaf(Errc::CircularDependency,
              fmt::format("Circular dependency detected in multi-stage build: {}", list));
}

core::Error buildah_not_found(std::string_view message) {
  return leaf(Errc::BuildahNotFound, fmt::format("Buildah not found: {}", message));
}

core::Error kimagefile_parse(std::string_view message) {
  return leaf(Errc::KImagefileParse, fmt::format("KImagefile parse error: {}", message));
}

core::Error kimagefile_validation(std::string_view message) {
  return leaf(Errc::KImagefileValidation, fmt::format("KImagefile validation error: {}", message));
}

}  // namespace build_error

}  // namespace korvan::builder
