#pragma once
// The inspection shared by `wasm validate` and `wasm info`: the file read
// and the header and section walk.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/src/error.hpp"
#include "registry/src/wasm_artifact.hpp"

namespace korvan::cli {

struct WasmBinaryInfo {
  std::uint64_t size = 0;
  // The little-endian word at offset 4: 1 for a core module, the component
  // encoding's version and layer (0x1000d) for a component.
  std::uint32_t version = 0;
  registry::WasiVersion wasi_version = registry::WasiVersion::Unknown;
  // True exactly when the WASI version is preview 2.
  bool is_component = false;
};

// Fewer than 8 bytes: too short; wrong magic: invalid magic; version word 0:
// invalid structure "WASM version cannot be 0". Then an invalid structure for
// a version word that is neither a core module's nor a component's, and for
// the first section header that is cut short or whose section runs past the
// end of the bytes. Section contents are not looked at.
core::Result<WasmBinaryInfo> inspect_wasm_binary(std::span<const std::uint8_t> bytes);

// Reads a file for inspection: only a regular file (a FIFO, a device or a
// directory is refused without reading, and opening never blocks), and never
// more than the size it had when it was opened.
core::Result<std::vector<std::uint8_t>> read_wasm_file_bytes(const std::filesystem::path& path);

}  // namespace korvan::cli
