#include "registry/src/wasm_export.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/src/file_read.hpp"
#include "core/src/json_reader.hpp"
#include "observability/src/log.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kLog = "korvan_registry::wasm_export";
constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6d};

std::string json_quote(std::string_view s) { return core::JsonValue::string(std::string(s)).dump(); }

bool contains(std::span<const std::uint8_t> bytes, std::string_view pattern) {
  return std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end(),
                     [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) != bytes.end();
}

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? ", " : "") + std::to_string(bytes[i]);
  return out + "]";
}

core::Error invalid(std::string_view reason) {
  return core::Error::make("invalid WASM binary: " + std::string(reason));
}

std::string annotations_json(const std::map<std::string, std::string>& annotations, const std::string& indent) {
  std::string out = "{\n";
  size_t i = 0;
  for (const auto& [k, v] : annotations) {
    out += indent + "  " + json_quote(k) + ": " + json_quote(v) + (++i < annotations.size() ? ",\n" : "\n");
  }
  return out + indent + "}";
}

}  // namespace

WasiVersion classify_wasm_for_export(std::span<const std::uint8_t> bytes) {
  std::uint32_t version = static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8 |
                          static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  if (version == 1) {
    if (bytes.size() == 8) return WasiVersion::Preview1;
    if (bytes[8] == 0x0d) return WasiVersion::Preview2;
    if (contains(bytes, "component-type") || contains(bytes, "wit-component")) return WasiVersion::Preview2;
    return WasiVersion::Preview1;
  }
  return (version & 0xff) == 0x0d ? WasiVersion::Preview2 : WasiVersion::Unknown;
}

std::string wasm_manifest_json(const WasmExportResult& p, std::string_view module_name,
                               const std::map<std::string, std::string>& annotations) {
  std::map<std::string, std::string> manifest_annotations = annotations;
  manifest_annotations.try_emplace(std::string(kTitleAnnotation), std::string(module_name));
  std::string out = "{\n  \"schemaVersion\": 2,\n  \"mediaType\": \"application/vnd.oci.image.manifest.v1+json\",\n";
  out += "  \"artifactType\": " + json_quote(p.artifact_type) + ",\n";
  out += "  \"config\": {\n    \"mediaType\": " + json_quote(kWasmConfigMediaType) + ",\n    \"digest\": " +
         json_quote(p.config_digest) + ",\n    \"size\": " + std::to_string(p.config_size) + "\n  },\n";
  out += "  \"layers\": [\n    {\n      \"mediaType\": " + json_quote(kPlainWasmType) + ",\n      \"digest\": " +
         json_quote(p.wasm_layer_digest) + ",\n      \"size\": " + std::to_string(p.wasm_size) +
         ",\n      \"annotations\": " +
         annotations_json({{std::string(kTitleAnnotation), std::string(module_name) + ".wasm"}}, "      ") +
         "\n    }\n  ],\n";
  out += "  \"annotations\": " + annotations_json(manifest_annotations, "  ") + "\n}";
  return out;
}

core::Task<core::Result<WasmExportResult>> export_wasm_as_oci(const WasmExportConfig& config) {
  // Entered only around the synchronous stretches: a coroutine may resume on
  // another thread after the file read.
  obs::Span span(obs::Level::Info, kLog, "export_wasm_as_oci",
                 {{"wasm_path", config.wasm_path.string()}, {"module_name", config.module_name}});
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kLog, "reading WASM binary from disk", {});
  }
  const std::filesystem::path& path = config.wasm_path;
  auto read = co_await core::run_blocking([&path]() -> core::Result<std::vector<std::uint8_t>> {
    auto text = core::read_file(path);
    if (!text) {
      const auto code = text.error().find(std::system_category());
      return io_error("failed to read " + path.string(), code ? code.value() : EIO);
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
  });
  auto entered = span.enter();
  if (!read) {
    std::string text = "IO error: " + read.error().message();
    co_return std::move(read).error().with_context(std::move(text));
  }
  WasmExportResult r;
  r.wasm_bytes = std::move(read).value();
  KORVAN_DEBUG(kLog, "validating WASM magic bytes", {});
  std::span<const std::uint8_t> bytes(r.wasm_bytes);
  if (bytes.size() < 8) co_return invalid("file too small to be a valid WASM binary (less than 8 bytes)");
  if (!std::equal(bytes.begin(), bytes.begin() + 4, kMagic)) {
    co_return invalid("invalid magic bytes: expected " + byte_list(kMagic) + ", got " + byte_list(bytes.first(4)));
  }
  if (config.wasi_version) {
    r.wasi_version = *config.wasi_version;
  } else {
    KORVAN_DEBUG(kLog, "auto-detecting WASI version from binary structure", {});
    r.wasi_version = classify_wasm_for_export(bytes);
  }
  r.wasm_size = bytes.size();
  KORVAN_INFO(kLog, "validated WASM binary",
              {{"wasi_version", std::string(wasi_version_text(r.wasi_version))}, {"wasm_size", r.wasm_size}});
  r.wasm_layer_digest = compute_sha256_digest(ByteView(r.wasm_bytes));
  r.config_json = "{}";
  r.config_digest = compute_sha256_digest(r.config_json);
  r.config_size = 2;
  r.artifact_type = wasm_artifact_type(r.wasi_version);
  r.manifest_json = wasm_manifest_json(r, config.module_name, config.annotations);
  r.manifest_digest = compute_sha256_digest(r.manifest_json);
  r.manifest_size = r.manifest_json.size();
  KORVAN_INFO(kLog, "created OCI manifest for WASM artifact",
              {{"manifest_digest", r.manifest_digest},
               {"manifest_size", r.manifest_size},
               {"wasm_layer_digest", r.wasm_layer_digest},
               {"config_digest", r.config_digest},
               {"artifact_type", r.artifact_type}});
  co_return r;
}

}  // namespace korvan::registry
