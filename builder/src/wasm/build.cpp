#include "builder/src/wasm/build.hpp"

#include <algorithm>
#include <utility>

#include "builder/src/wasm/error.hpp"
#include "builder/src/wasm/files_internal.hpp"
#include "core/src/duration.hpp"
#include "core/src/process.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvan_builder::wasm_builder";

std::string path_text(const fs::path& p) { return core::lossy_utf8(p.native()); }

// The debug form of a path: its text in double quotes, quotes and
// backslashes escaped.
std::string path_debug(const fs::path& p) {
  std::string out = "\"";
  for (char c : path_text(p)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string list_debug(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out;
}

core::Error io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return wasm_build_error::io(core::Error::from_errno(ec.value()));
  return wasm_build_error::io(core::Error::make(ec.message(), ec));
}

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Copies the built file to `output`, keeping its permission bits. When both
// name the same file the copy is skipped: truncating the destination would
// destroy the source.
core::Status deliver_copy(const fs::path& found, const fs::path& output) {
  std::error_code ec;
  if (fs::equivalent(found, output, ec) && !ec) return core::ok();
  fs::copy_file(found, output, fs::copy_options::overwrite_existing, ec);
  if (ec) return io_error(ec);
  return core::ok();
}

}  // namespace

core::Result<std::string> get_package_name(const fs::path& dir) {
  auto text = wasm_files::read_utf8(dir / "Cargo.toml");
  if (!text) return wasm_build_error::project_config("Failed to read Cargo.toml: " + text.error().message());
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::string trimmed = trim(line);
    if (!trimmed.starts_with("name")) continue;
    auto eq = trimmed.find('=');
    if (eq == std::string::npos) continue;
    auto next = trimmed.find('=', eq + 1);
    std::string value = trim(std::string_view(trimmed).substr(eq + 1, next == std::string::npos ? next : next - eq - 1));
    auto strip = [&value](char q) {
      std::size_t b = 0, e = value.size();
      while (b < e && value[b] == q) ++b;
      while (e > b && value[e - 1] == q) --e;
      value = value.substr(b, e - b);
    };
    strip('"');
    strip('\'');
    return value;
  }
  return wasm_build_error::project_config("Could not find package name in Cargo.toml");
}

std::optional<fs::path> find_wasm_file(const fs::path& dir, std::size_t depth) {
  std::error_code ec;
  if (depth == 0 || !fs::is_directory(dir, ec)) return std::nullopt;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // By name, so that the same tree always gives the same file.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& entry : entries) {
    std::error_code st_ec;
    const std::string name = entry.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "wasm" && fs::is_regular_file(entry, st_ec))
      return entry;
    if (fs::is_directory(entry, st_ec))
      if (auto hit = find_wasm_file(entry, depth - 1)) return hit;
  }
  return std::nullopt;
}

WasmOutputPlaces wasm_output_places(const fs::path& dir, WasmLanguage language, WasiTarget target, bool optimize) {
  const std::string profile = optimize ? "release" : "debug";
  WasmOutputPlaces places;
  auto& c = places.candidates;
  auto& s = places.search_dirs;
  switch (language) {
    case WasmLanguage::Rust:
    case WasmLanguage::RustComponent: {
      auto name = get_package_name(dir);
      const std::string package = name ? *name : "output";
      if (language == WasmLanguage::Rust) {
        const fs::path out = dir / "target" / std::string(wasi_target_triple(target)) / profile;
        std::string underscored = package;
        std::replace(underscored.begin(), underscored.end(), '-', '_');
        c = {out / (package + ".wasm"), out / (underscored + ".wasm")};
        s = {out};
      } else {
        for (const char* triple : {"wasm32-wasip1", "wasm32-wasip2", "wasm32-wasi"}) {
          const fs::path out = dir / "target" / triple / profile;
          c.push_back(out / (package + ".wasm"));
          s.push_back(out);
        }
      }
      break;
    }
    case WasmLanguage::Go:
    case WasmLanguage::C: c = {dir / "main.wasm"}; break;
    case WasmLanguage::Python: c = {dir / "app.wasm"}; break;
    case WasmLanguage::TypeScript: c = {dir / "dist" / "component.wasm", dir / "component.wasm"}; break;
    case WasmLanguage::AssemblyScript: c = {dir / "build" / "release.wasm", dir / "build" / "debug.wasm"}; break;
    case WasmLanguage::Zig:
      c = {dir / "zig-out" / "bin" / "main.wasm", dir / "zig-out" / "lib" / "main.wasm"};
      s = {dir / "zig-out" / "bin", dir / "zig-out" / "lib"};
      break;
  }
  // Then the usual output directories of any tool, deeper. Not the project
  // directory itself: it holds dependencies' modules (node_modules, vendored
  // packages), and one of those is never the build's output.
  for (const char* out : {"target", "build", "dist", "out", "zig-out"}) places.deep_search_dirs.push_back(dir / out);
  return places;
}

core::Result<fs::path> find_wasm_output(const fs::path& dir, WasmLanguage language, WasiTarget target,
                                        bool optimize) {
  const WasmOutputPlaces places = wasm_output_places(dir, language, target, optimize);
  for (const auto& candidate : places.candidates) {
    if (wasm_files::exists(candidate)) {
      KORVAN_DEBUG(kTarget, "Found WASM output at: " + path_text(candidate));
      return candidate;
    }
  }
  for (const auto& search : places.search_dirs) {
    if (auto hit = find_wasm_file(search, 1)) {
      KORVAN_DEBUG(kTarget, "Found WASM file via search: " + path_text(*hit));
      return *hit;
    }
  }
  for (const auto& search : places.deep_search_dirs) {
    if (auto hit = find_wasm_file(search, kDeepSearchDepth)) {
      KORVAN_DEBUG(kTarget, "Found WASM file via search: " + path_text(*hit));
      return *hit;
    }
  }
  return wasm_build_error::output_not_found(places.candidates.front());
}

core::Task<core::Result<WasmBuildResult>> build_wasm(fs::path context, WasmBuildConfig config,
                                                     WasmToolOptions options) {
  obs::Span span(obs::Level::Info, kTarget, "build_wasm",
                 {{"context", path_debug(context)},
                  {"language", wasm_language_debug(config.language)},
                  {"target", wasi_target_debug(config.target)}});
  WasmLanguage language{};
  {
    auto entered = span.enter();
    KORVAN_INFO(kTarget, "Building WASM component");
    if (config.language) {
      language = *config.language;
      KORVAN_DEBUG(kTarget, "Using specified language: " + std::string(wasm_language_display(language)));
    } else {
      language = KORVAN_CO_TRY(detect_language(context));
      KORVAN_INFO(kTarget, "Auto-detected language: " + std::string(wasm_language_display(language)));
    }
  }

  auto tool = co_await check_tool(language, options);
  KORVAN_CO_TRY(std::move(tool));

  const std::vector<std::string> command = wasm_build_command(language, config.target, config.optimize);
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kTarget, "Build command: " + list_debug(command));
    KORVAN_DEBUG(kTarget, "Executing: " + joined(command) + " in " + path_text(context));
  }
  auto process = tool_process(command, options, options.build_timeout);
  if (!process) co_return wasm_build_error::io(os_error_of(process.error()));
  process->cwd = context;
  auto run = co_await core::run_process(std::move(*process));

  auto entered = span.enter();
  if (!run) co_return wasm_build_error::io(os_error_of(run.error()));
  if (!run->success()) {
    const std::int32_t exit_code = run->status.exited() && !run->timed_out ? run->status.code : -1;
    std::string err = core::lossy_utf8(run->err);
    const std::string out = core::lossy_utf8(run->out);
    if (run->timed_out) {
      if (!err.empty() && err.back() != '\n') err += '\n';
      err += "Build timed out after " + core::debug_duration(core::Duration::from_chrono(options.build_timeout)) +
             " and was killed";
    }
    KORVAN_WARN(kTarget, "Build failed with exit code " + std::to_string(exit_code));
    KORVAN_TRACE(kTarget, "stdout: " + out);
    KORVAN_TRACE(kTarget, "stderr: " + err);
    co_return wasm_build_error::build_failed(exit_code, err, out);
  }

  const fs::path found = KORVAN_CO_TRY(find_wasm_output(context, language, config.target, config.optimize));
  fs::path delivered = found;
  if (config.output) {
    KORVAN_CO_TRY(deliver_copy(found, *config.output));
    delivered = *config.output;
  }
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(delivered, ec);
  if (ec) co_return io_error(ec);
  KORVAN_INFO(kTarget, "Successfully built " + std::string(wasm_language_display(language)) + " WASM (" +
                           std::to_string(size) + " bytes)");
  co_return WasmBuildResult{delivered, language, config.target, static_cast<std::uint64_t>(size)};
}

}  // namespace korvan::builder
