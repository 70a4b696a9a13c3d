#include "bin/runtime/src/commands/wasm_inspect.hpp"

namespace korvan::cli {

core::Result<WasmBinaryInfo> inspect_wasm_binary(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return registry::WasmBinaryError::too_short();
  if (b[0] != 0x00 || b[1] != 0x61 || b[2] != 0x73 || b[3] != 0x6d) return registry::WasmBinaryError::invalid_magic();
  const std::uint32_t version = static_cast<std::uint32_t>(b[4]) | (static_cast<std::uint32_t>(b[5]) << 8) |
                                (static_cast<std::uint32_t>(b[6]) << 16) | (static_cast<std::uint32_t>(b[7]) << 24);
  if (version == 0) return registry::WasmBinaryError::invalid_structure("WASM version cannot be 0");
  WasmBinaryInfo info;
  info.size = b.size();
  info.version = version;
  info.wasi_version = registry::detect_wasi_version(b);
  info.is_component = info.wasi_version == registry::WasiVersion::Preview2;
  return info;
}

}  // namespace korvan::cli
