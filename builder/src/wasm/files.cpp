#include "builder/src/wasm/files_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/src/process.hpp"
#include "core/src/utf8.hpp"

namespace korvan::builder::wasm_files {

bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

core::Result<std::string> read_utf8(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno);
  core::UniqueFd owned(fd);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!core::is_valid_utf8(text)) return core::Error::make("stream did not contain valid UTF-8");
  return text;
}

}  // namespace korvan::builder::wasm_files
