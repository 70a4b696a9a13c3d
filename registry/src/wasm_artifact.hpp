#pragma once
// WebAssembly flavours (WASI preview 1 modules, preview 2 components): their
// detection from a binary's header and from an OCI artifact manifest, the
// artifact media type of each flavour, and the binary checks' error texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/src/error.hpp"
#include "registry/src/manifest.hpp"

namespace korvan::registry {

enum class WasiVersion { Preview1, Preview2, Unknown };

// "wasip1", "wasip2", "unknown"
std::string_view wasi_version_text(WasiVersion v);

inline constexpr std::string_view kWasmModuleArtifactType = "application/vnd.wasm.module.v1+wasm";
inline constexpr std::string_view kWasmComponentArtifactType =
    "application/vnd.wasm.component.v1+wasm";
inline constexpr std::string_view kWasmConfigTypePrefix = "application/vnd.wasm.config.";
inline constexpr std::string_view kWasmLayerType = "application/vnd.wasm.content.layer.v1+wasm";
inline constexpr std::string_view kWasmLayerTypePrefix = "application/vnd.wasm.content.layer.";
inline constexpr std::string_view kPlainWasmType = "application/wasm";
inline constexpr std::string_view kTitleAnnotation = "org.opencontainers.image.title";
inline constexpr std::string_view kWitComponentAnnotation = "org.bytecodealliance.wit-component.version";

WasiVersion detect_wasi_version(std::span<const std::uint8_t> bytes);
std::string wasm_artifact_type(WasiVersion v);

// True when a layer media type marks the WebAssembly binary.
bool is_wasm_layer_type(std::string_view media_type);
// The artifact's flavour, or nothing when the manifest is no WebAssembly artifact.
std::optional<WasiVersion> detect_wasm_artifact_kind(const ManifestRecord& manifest);
WasiVersion wasm_kind_from_layers(const std::vector<ContentDescriptor>& layers);

struct WasmArtifactInfo {
  WasiVersion wasi_version = WasiVersion::Unknown;
  std::optional<std::string> wasm_digest;
  std::optional<std::int64_t> layer_size;
  std::optional<std::string> title;
};

std::optional<WasmArtifactInfo> wasm_layer_descriptor(const ManifestRecord& manifest);

// Texts of the binary checks.
struct WasmBinaryError {
  static core::Error invalid_magic();
  static core::Error too_short();
  static core::Error invalid_structure(std::string_view reason);
};

}  // namespace korvan::registry
