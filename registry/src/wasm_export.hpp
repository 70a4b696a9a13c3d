#pragma once
// A WebAssembly file as an OCI artifact, built in memory: the binary as the
// one layer, the two-byte config "{}", and an image manifest naming the
// artifact type (core module or component). Nothing is written or sent here;
// the wasm export and push commands do that with the result.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/wasm_artifact.hpp"

namespace korvan::registry {

inline constexpr std::string_view kWasmConfigMediaType = "application/vnd.wasm.config.v0+json";

struct WasmExportConfig {
  std::filesystem::path wasm_path;
  std::string module_name;
  std::map<std::string, std::string> annotations;
  std::optional<WasiVersion> wasi_version;  // detected when absent
};

struct WasmExportResult {
  std::string manifest_json;
  std::string manifest_digest;
  std::uint64_t manifest_size = 0;
  std::string config_json;
  std::string config_digest;
  std::uint64_t config_size = 0;
  std::vector<std::uint8_t> wasm_bytes;
  std::string wasm_layer_digest;
  std::uint64_t wasm_size = 0;
  std::string artifact_type;
  WasiVersion wasi_version = WasiVersion::Unknown;
};

// Errors: "invalid WASM binary: {reason}", "IO error: {io}".
core::Task<core::Result<WasmExportResult>> export_wasm_as_oci(const WasmExportConfig& config);

// The export's own classification of a binary with a valid 8-byte header.
WasiVersion classify_wasm_for_export(std::span<const std::uint8_t> bytes);

// The manifest document for the pieces of an artifact (indented JSON).
std::string wasm_manifest_json(const WasmExportResult& pieces, std::string_view module_name,
                               const std::map<std::string, std::string>& annotations);

}  // namespace korvan::registry
