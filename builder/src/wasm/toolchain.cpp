#include "builder/src/wasm/toolchain.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <utility>

#include "builder/src/wasm/error.hpp"
#include "builder/src/wasm/files_internal.hpp"
#include "core/src/duration.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;

using wasm_files::read_utf8;

namespace {

constexpr std::string_view kTarget = "korvan_builder::wasm_builder";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The part of a file name after its last dot; none when there is no dot or
// the only dot leads the name (".c", "..").
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return name.substr(dot + 1);
}

bool lists_c_source(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    // The extension is a view into the name, so the name must outlive it.
    const fs::path name = it->path().filename();
    auto ext = extension_of(name.native());
    if (ext && (*ext == "c" || *ext == "h")) return true;
  }
  return false;
}

bool is_object(const core::JsonValue* v) { return v && v->kind() == core::JsonValue::Kind::Object; }

// Detection's answer, logged the way each rule names it.
WasmLanguage detected(WasmLanguage language, std::string_view message) {
  KORVAN_DEBUG(kTarget, message);
  return language;
}

}  // namespace

std::string_view wasm_language_display(WasmLanguage language) {
  switch (language) {
    case WasmLanguage::Rust: return "Rust";
    case WasmLanguage::RustComponent: return "Rust (cargo-component)";
    case WasmLanguage::Go: return "Go (TinyGo)";
    case WasmLanguage::Python: return "Python";
    case WasmLanguage::TypeScript: return "TypeScript";
    case WasmLanguage::AssemblyScript: return "AssemblyScript";
    case WasmLanguage::C: return "C";
    case WasmLanguage::Zig: return "Zig";
  }
  return "Unknown";
}

std::string_view wasm_language_debug(WasmLanguage language) {
  switch (language) {
    case WasmLanguage::Rust: return "Rust";
    case WasmLanguage::RustComponent: return "RustComponent";
    case WasmLanguage::Go: return "Go";
    case WasmLanguage::Python: return "Python";
    case WasmLanguage::TypeScript: return "TypeScript";
    case WasmLanguage::AssemblyScript: return "AssemblyScript";
    case WasmLanguage::C: return "C";
    case WasmLanguage::Zig: return "Zig";
  }
  return "Unknown";
}

std::string wasm_language_debug(const std::optional<WasmLanguage>& language) {
  if (!language) return "None";
  return "Some(" + std::string(wasm_language_debug(*language)) + ")";
}

std::string_view wasi_target_display(WasiTarget target) {
  return target == WasiTarget::Preview1 ? "WASI Preview 1" : "WASI Preview 2";
}

std::string_view wasi_target_debug(WasiTarget target) {
  return target == WasiTarget::Preview1 ? "Preview1" : "Preview2";
}

std::string_view wasi_target_triple(WasiTarget target) {
  return target == WasiTarget::Preview1 ? "wasm32-wasip1" : "wasm32-wasip2";
}

std::optional<WasmLanguage> parse_wasm_language(std::string_view text) {
  const std::string l = lower(text);
  if (l == "rust") return WasmLanguage::Rust;
  if (l == "rust-component" || l == "cargo-component") return WasmLanguage::RustComponent;
  if (l == "go" || l == "tinygo") return WasmLanguage::Go;
  if (l == "python" || l == "py") return WasmLanguage::Python;
  if (l == "typescript" || l == "ts") return WasmLanguage::TypeScript;
  if (l == "assemblyscript" || l == "as") return WasmLanguage::AssemblyScript;
  if (l == "c") return WasmLanguage::C;
  if (l == "zig") return WasmLanguage::Zig;
  return std::nullopt;
}

std::optional<WasiTarget> parse_wasi_target(std::string_view text) {
  const std::string l = lower(text);
  if (l == "preview1" || l == "wasip1" || l == "p1") return WasiTarget::Preview1;
  if (l == "preview2" || l == "wasip2" || l == "p2") return WasiTarget::Preview2;
  return std::nullopt;
}

core::Result<WasmLanguage> detect_language(const fs::path& dir) {
  obs::Span span(obs::Level::Debug, kTarget, "detect_language", {{"path", dir.string()}});
  auto entered = span.enter();
  KORVAN_DEBUG(kTarget, "Detecting WASM source language");

  if (const fs::path cargo = dir / "Cargo.toml"; wasm_files::exists(cargo)) {
    KORVAN_TRACE(kTarget, "Found Cargo.toml");
    bool component = KORVAN_TRY(is_cargo_component_project(cargo));
    return component ? detected(WasmLanguage::RustComponent, "Detected Rust (cargo-component) project")
                     : detected(WasmLanguage::Rust, "Detected Rust project");
  }
  if (wasm_files::exists(dir / "go.mod")) return detected(WasmLanguage::Go, "Detected Go (TinyGo) project");
  if (wasm_files::exists(dir / "pyproject.toml") || wasm_files::exists(dir / "requirements.txt") || wasm_files::exists(dir / "setup.py"))
    return detected(WasmLanguage::Python, "Detected Python project");
  if (const fs::path package = dir / "package.json"; wasm_files::exists(package)) {
    KORVAN_TRACE(kTarget, "Found package.json");
    bool assemblyscript = KORVAN_TRY(detect_js_language(package));
    return assemblyscript ? detected(WasmLanguage::AssemblyScript, "Detected AssemblyScript project")
                          : detected(WasmLanguage::TypeScript, "Detected TypeScript project");
  }
  if (wasm_files::exists(dir / "build.zig")) return detected(WasmLanguage::Zig, "Detected Zig project");
  const bool c_sources = has_c_sources(dir);
  if ((wasm_files::exists(dir / "Makefile") || wasm_files::exists(dir / "CMakeLists.txt")) && c_sources)
    return detected(WasmLanguage::C, "Detected C project");
  if (c_sources) return detected(WasmLanguage::C, "Detected C project (source files only)");
  return wasm_build_error::language_not_detected(dir);
}

core::Result<bool> is_cargo_component_project(const fs::path& cargo_toml) {
  auto text = read_utf8(cargo_toml);
  if (!text) return wasm_build_error::project_config("Failed to read Cargo.toml: " + text.error().message());
  // Plain substring searches: comments and values count too.
  if (text->find("[package.metadata.component]") != std::string::npos) return true;
  if (text->find("wit-bindgen") != std::string::npos ||
      text->find("cargo-component-bindings") != std::string::npos)
    return true;
  if (!cargo_toml.has_parent_path()) return false;
  return wasm_files::exists(cargo_toml.parent_path() / "cargo-component.toml");
}

core::Result<bool> detect_js_language(const fs::path& package_json) {
  auto text = read_utf8(package_json);
  if (!text) return wasm_build_error::project_config("Failed to read package.json: " + text.error().message());
  auto parsed = core::json_parse(*text);
  if (!parsed) return wasm_build_error::project_config("Invalid package.json: " + parsed.error().display());
  const core::JsonValue& root = *parsed;
  if (root.kind() != core::JsonValue::Kind::Object) return false;
  for (std::string_view section : {"dependencies", "devDependencies"}) {
    const core::JsonValue* deps = root.find(section);
    if (is_object(deps) && deps->find("assemblyscript")) return true;
  }
  if (const core::JsonValue* scripts = root.find("scripts"); is_object(scripts)) {
    for (const auto& [name, value] : scripts->as_object()) {
      if (value.kind() != core::JsonValue::Kind::String) continue;
      const std::string& s = value.as_string();
      if (s.find("asc ") != std::string::npos || s.starts_with("asc")) return true;
    }
  }
  return false;
}

bool has_c_sources(const fs::path& dir) {
  if (lists_c_source(dir)) return true;
  std::error_code ec;
  const fs::path src = dir / "src";
  return fs::is_directory(src, ec) && lists_c_source(src);
}

ToolCheck tool_check_for(WasmLanguage language) {
  switch (language) {
    case WasmLanguage::Rust:
    case WasmLanguage::RustComponent: return {"cargo", "--version"};
    case WasmLanguage::Go: return {"tinygo", "version"};
    case WasmLanguage::Python: return {"componentize-py", "--version"};
    case WasmLanguage::TypeScript:
    case WasmLanguage::AssemblyScript: return {"npx", "--version"};
    case WasmLanguage::C: return {"clang", "--version"};
    case WasmLanguage::Zig: return {"zig", "version"};
  }
  return {"", ""};
}

core::Error os_error_of(const core::Error& err) {
  std::error_code code = err.find(std::system_category());
  if (code) return core::Error::from_errno(code.value());
  return err;
}

core::Result<core::ProcessOptions> tool_process(std::vector<std::string> argv, const WasmToolOptions& options,
                                                std::chrono::nanoseconds timeout) {
  core::ProcessOptions p;
  if (options.search_path && !argv.empty() && argv[0].find('/') == std::string::npos) {
    int missing = ENOENT;
    std::optional<std::string> found;
    std::string_view rest = *options.search_path;
    while (!found) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty entry would mean the working directory; a tool is never
      // taken from the project being built by accident.
      if (!dir.empty()) {
        fs::path candidate = fs::path(dir) / argv[0];
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          if (::access(candidate.c_str(), X_OK) == 0)
            found = candidate.string();
          else
            missing = EACCES;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!found) return core::Error::from_errno(missing, "Failed to start " + argv[0]);
    argv[0] = *found;
    p.env.push_back("PATH=" + *options.search_path);
  }
  p.argv = std::move(argv);
  p.in = core::Stdio::null();
  p.out = core::Stdio::pipe();
  p.err = core::Stdio::pipe();
  p.timeout = timeout;
  p.max_output = std::numeric_limits<std::size_t>::max();
  p.new_process_group = true;
  return p;
}

core::Task<core::Status> check_tool(WasmLanguage language, WasmToolOptions options) {
  const ToolCheck check = tool_check_for(language);
  KORVAN_DEBUG(kTarget, "Checking for tool: " + check.tool);
  auto process = tool_process({check.tool, check.version_arg}, options, options.check_timeout);
  if (!process)
    co_return wasm_build_error::tool_not_found(check.tool, "Not found in PATH: " + os_error_of(process.error()).message());
  auto run = co_await core::run_process(std::move(*process));
  if (!run)
    co_return wasm_build_error::tool_not_found(check.tool, "Not found in PATH: " + os_error_of(run.error()).message());
  if (run->timed_out)
    co_return wasm_build_error::tool_not_found(
        check.tool, "Command failed: timed out after " +
                        core::debug_duration(core::Duration::from_chrono(options.check_timeout)) + " and was killed");
  if (!run->status.success())
    co_return wasm_build_error::tool_not_found(check.tool, "Command failed: " + core::lossy_utf8(run->err));
  KORVAN_TRACE(kTarget, check.tool + " is available");
  co_return core::ok();
}

std::vector<std::string> wasm_build_command(WasmLanguage language, WasiTarget target, bool optimize) {
  std::vector<std::string> cmd;
  switch (language) {
    case WasmLanguage::Rust:
      cmd = {"cargo", "build", "--target", std::string(wasi_target_triple(target))};
      if (optimize) cmd.push_back("--release");
      break;
    case WasmLanguage::RustComponent:
      cmd = {"cargo", "component", "build"};
      if (optimize) cmd.push_back("--release");
      break;
    case WasmLanguage::Go:
      cmd = {"tinygo", "build", "-target", target == WasiTarget::Preview1 ? "wasip1" : "wasip2", "-o", "main.wasm"};
      if (optimize) cmd.insert(cmd.end(), {"-opt", "2"});
      cmd.push_back(".");
      break;
    case WasmLanguage::Python:
      cmd = {"componentize-py", "-d", "wit", "-w", "world", "componentize", "app", "-o", "app.wasm"};
      break;
    case WasmLanguage::TypeScript:
      // "--no-install": only the project's own jco runs; npx never fetches one.
      cmd = {"npx", "--no-install", "jco", "componentize", "src/index.js", "--wit", "wit", "-o", "dist/component.wasm"};
      break;
    case WasmLanguage::AssemblyScript:
      cmd = {"npx", "--no-install", "asc", "assembly/index.ts", "--target", "release", "-o", "build/release.wasm"};
      if (optimize) cmd.push_back("--optimize");
      break;
    case WasmLanguage::C:
      cmd = {"clang", "--target=wasm32-wasi", "-o", "main.wasm"};
      if (optimize) cmd.push_back("-O2");
      cmd.push_back("src/main.c");
      break;
    case WasmLanguage::Zig:
      cmd = {"zig", "build", "-Dtarget=wasm32-wasi"};
      if (optimize) cmd.push_back("-Doptimize=ReleaseFast");
      break;
  }
  return cmd;
}

}  // namespace korvan::builder
