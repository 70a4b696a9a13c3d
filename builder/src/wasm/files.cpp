#include "builder/src/wasm/files_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/file_read.hpp"
#include "core/src/process.hpp"
#include "core/src/utf8.hpp"

namespace korvan::builder::wasm_files {

bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

core::Result<std::string> read_utf8(const std::filesystem::path& p) {
  auto text = core::read_file(p);
  if (!text) return text;
  if (!core::is_valid_utf8(*text)) return core::Error::make("stream did not contain valid UTF-8");
  return text;
}

}  // namespace korvan::builder::wasm_files
