#pragma once
// The header inspection shared by `wasm validate` and `wasm info`.

#include <cstdint>
#include <span>

#include "core/src/error.hpp"
#include "registry/src/wasm_artifact.hpp"

namespace korvan::cli {

struct WasmBinaryInfo {
  std::uint64_t size = 0;
  // The little-endian word at offset 4: 1 for a core module, larger for a
  // component.
  std::uint32_t version = 0;
  registry::WasiVersion wasi_version = registry::WasiVersion::Unknown;
  // True exactly when the WASI version is preview 2.
  bool is_component = false;
};

// Fewer than 8 bytes: too short; wrong magic: invalid magic; version word 0:
// invalid structure "WASM version cannot be 0". Looks at the first nine bytes.
core::Result<WasmBinaryInfo> inspect_wasm_binary(std::span<const std::uint8_t> bytes);

}  // namespace korvan::cli
