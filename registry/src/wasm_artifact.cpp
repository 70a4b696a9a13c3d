#include "registry/src/wasm_artifact.hpp"

namespace korvan::registry {

namespace {
bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}
}  // namespace

std::string_view wasi_version_text(WasiVersion v) {
  switch (v) {
    case WasiVersion::Preview1: return "wasip1";
    case WasiVersion::Preview2: return "wasip2";
    case WasiVersion::Unknown: break;
  }
  return "unknown";
}

WasiVersion detect_wasi_version(std::span<const std::uint8_t> b) {
  if (b.size() < 9 || b[0] != 0x00 || b[1] != 0x61 || b[2] != 0x73 || b[3] != 0x6d) {
    return WasiVersion::Unknown;
  }
  std::uint32_t version = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                          (static_cast<std::uint32_t>(b[6]) << 16) |
                          (static_cast<std::uint32_t>(b[7]) << 24);
  if (version == 1) return b[8] < 13 ? WasiVersion::Preview1 : WasiVersion::Unknown;
  if (version > 12) return WasiVersion::Preview2;
  return b[8] == 0 ? WasiVersion::Preview2 : WasiVersion::Unknown;
}

std::string wasm_artifact_type(WasiVersion v) {
  return std::string(v == WasiVersion::Preview2 ? kWasmComponentArtifactType
                                                : kWasmModuleArtifactType);
}

bool is_wasm_layer_type(std::string_view t) {
  return t == kPlainWasmType || t == kWasmLayerType || t.starts_with(kWasmLayerTypePrefix) ||
         (t.size() >= 5 && t.ends_with("+wasm"));
}

WasiVersion wasm_kind_from_layers(const std::vector<ContentDescriptor>& layers) {
  for (const auto& layer : layers) {
    if (contains(layer.media_type, "component")) return WasiVersion::Preview2;
    if (contains(layer.media_type, "module")) return WasiVersion::Preview1;
    if (layer.annotations) {
      auto title = layer.annotations->find(std::string(kTitleAnnotation));
      if (title != layer.annotations->end() && contains(title->second, "component")) {
        return WasiVersion::Preview2;
      }
      if (layer.annotations->count(std::string(kWitComponentAnnotation))) return WasiVersion::Preview2;
    }
  }
  return WasiVersion::Unknown;
}

std::optional<WasiVersion> detect_wasm_artifact_kind(const ManifestRecord& m) {
  if (m.artifact_type) {
    const std::string& t = *m.artifact_type;
    if (t == kWasmModuleArtifactType) return WasiVersion::Preview1;
    if (t == kWasmComponentArtifactType) return WasiVersion::Preview2;
    if (contains(t, "component") && contains(t, "wasm")) return WasiVersion::Preview2;
    if (contains(t, "module") && contains(t, "wasm")) return WasiVersion::Preview1;
    if (contains(t, "wasm")) return WasiVersion::Unknown;
  }
  if (m.config.media_type.starts_with(kWasmConfigTypePrefix)) return wasm_kind_from_layers(m.layers);
  for (const auto& layer : m.layers) {
    if (is_wasm_layer_type(layer.media_type)) return wasm_kind_from_layers(m.layers);
  }
  return std::nullopt;
}

std::optional<WasmArtifactInfo> wasm_layer_descriptor(const ManifestRecord& m) {
  auto kind = detect_wasm_artifact_kind(m);
  if (!kind) return std::nullopt;
  WasmArtifactInfo info;
  info.wasi_version = *kind;
  for (const auto& layer : m.layers) {
    if (!is_wasm_layer_type(layer.media_type)) continue;
    info.wasm_digest = layer.digest;
    info.layer_size = layer.size;
    if (layer.annotations) {
      auto title = layer.annotations->find(std::string(kTitleAnnotation));
      if (title != layer.annotations->end()) info.title = title->second;
    }
    break;
  }
  return info;
}

core::Error WasmBinaryError::invalid_magic() {
  return core::Error::make("invalid WASM magic bytes: expected \\0asm (0x00, 0x61, 0x73, 0x6d)");
}

core::Error WasmBinaryError::too_short() {
  return core::Error::make("WASM binary too short: expected at least 8 bytes");
}

core::Error WasmBinaryError::invalid_structure(std::string_view reason) {
  return core::Error::make("invalid WASM structure: " + std::string(reason));
}

}  // namespace korvan::registry
