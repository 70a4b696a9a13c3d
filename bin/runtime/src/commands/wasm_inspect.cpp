#include "bin/runtime/src/commands/wasm_inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/src/process.hpp"

namespace korvan::cli {

namespace {

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A core module is version 1, layer 0; a component carries its encoding's
// version (0x0d, and the pre-releases 0x0a to 0x0c) in the low half and
// layer 1 in the high half.
bool is_known_version(std::uint32_t word) {
  if (word == 1) return true;
  const std::uint32_t layer = word >> 16;
  const std::uint32_t version = word & 0xffff;
  return layer == 1 && version >= 0x0a && version <= 0x0d;
}

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

std::string file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

core::Result<WasmBinaryInfo> inspect_wasm_binary(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return registry::WasmBinaryError::too_short();
  if (b[0] != 0x00 || b[1] != 0x61 || b[2] != 0x73 || b[3] != 0x6d) return registry::WasmBinaryError::invalid_magic();
  const std::uint32_t version = le32(b, 4);
  if (version == 0) return registry::WasmBinaryError::invalid_structure("WASM version cannot be 0");
  if (!is_known_version(version))
    return registry::WasmBinaryError::invalid_structure("unknown WASM binary version " + hex32(version));
  // Every section, of a module or a component alike: an id byte, then its
  // size as an unsigned LEB128 of at most 32 bits, then that many bytes.
  std::size_t at = 8;
  while (at < b.size()) {
    const std::size_t header = at;
    const unsigned id = b[at++];
    std::uint64_t size = 0;
    unsigned shift = 0;
    for (;;) {
      if (at >= b.size())
        return registry::WasmBinaryError::invalid_structure("truncated section header at offset " +
                                                            std::to_string(header));
      const std::uint8_t byte = b[at++];
      size |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
      if (shift >= 35)
        return registry::WasmBinaryError::invalid_structure("section size at offset " + std::to_string(header) +
                                                            " is longer than 5 bytes");
    }
    if (size > 0xffffffffu)
      return registry::WasmBinaryError::invalid_structure("section size at offset " + std::to_string(header) +
                                                          " exceeds 32 bits");
    const std::size_t left = b.size() - at;
    if (size > left)
      return registry::WasmBinaryError::invalid_structure(
          "section " + std::to_string(id) + " at offset " + std::to_string(header) + " claims " +
          std::to_string(size) + " bytes but only " + std::to_string(left) + " remain in the file");
    at += static_cast<std::size_t>(size);
  }
  WasmBinaryInfo info;
  info.size = b.size();
  info.version = version;
  info.wasi_version = registry::detect_wasi_version(b);
  info.is_component = info.wasi_version == registry::WasiVersion::Preview2;
  return info;
}

core::Result<std::vector<std::uint8_t>> read_wasm_file_bytes(const std::filesystem::path& path) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a
  // writer. The flag does not change reads of a regular file.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return core::Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return core::Error::make("Not a regular file: " + file_kind(st.st_mode));
  // What grows after the open is not read: the inspection covers the size
  // the file had, and memory stays bounded by it.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace korvan::cli
