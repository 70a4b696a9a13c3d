#include "builder/src/wasm/error.hpp"

#include <string>
#include <utility>

#include "core/src/utf8.hpp"

namespace korvan::builder {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan_wasm_builder"; }
  std::string message(int ev) const override {
    switch (static_cast<WasmErrc>(ev)) {
      case WasmErrc::LanguageNotDetected: return "source language not detected";
      case WasmErrc::ToolNotFound: return "build tool not found";
      case WasmErrc::BuildFailed: return "WASM build failed";
      case WasmErrc::OutputNotFound: return "WASM output not found";
      case WasmErrc::ConfigError: return "configuration error";
      case WasmErrc::Io: return "I/O error";
      case WasmErrc::ProjectConfigError: return "project configuration error";
    }
    return "unknown WASM build error";
  }
};

core::Error make(WasmErrc code, std::string text) { return core::Error::make(std::move(text), code); }

std::string path_text(const std::filesystem::path& p) { return core::lossy_utf8(p.native()); }

}  // namespace

const std::error_category& wasm_build_category() {
  static const Category category;
  return category;
}

std::error_code make_error_code(WasmErrc e) { return {static_cast<int>(e), wasm_build_category()}; }

namespace wasm_build_error {

core::Error language_not_detected(const std::filesystem::path& path) {
  return make(WasmErrc::LanguageNotDetected, "Could not detect source language in '" + path_text(path) + "'");
}

core::Error tool_not_found(std::string_view tool, std::string_view message) {
  return make(WasmErrc::ToolNotFound, "Build tool '" + std::string(tool) + "' not found: " + std::string(message));
}

core::Error build_failed(std::int32_t exit_code, std::string_view stderr_text, std::string stdout_text) {
  return make(WasmErrc::BuildFailed,
              "Build failed with exit code " + std::to_string(exit_code) + ": " + std::string(stderr_text))
      .with_attachment("stdout", std::move(stdout_text));
}

std::string build_failed_stdout(const core::Error& error) {
  const std::string* out = error.attachment("stdout");
  return out ? *out : std::string();
}

core::Error output_not_found(const std::filesystem::path& path) {
  return make(WasmErrc::OutputNotFound, "WASM output not found at expected path: " + path_text(path));
}

core::Error config_error(std::string_view message) {
  return make(WasmErrc::ConfigError, "Configuration error: " + std::string(message));
}

core::Error io(core::Error io) {
  std::string text = "IO error: " + io.message();
  return std::move(io).with_context(std::move(text), WasmErrc::Io);
}

core::Error project_config(std::string_view message) {
  return make(WasmErrc::ProjectConfigError, "Failed to read project configuration: " + std::string(message));
}

}  // namespace wasm_build_error
}  // namespace korvan::builder
