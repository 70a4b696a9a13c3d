#pragma once
// A streaming writer of the tar archives that image-layout exports produce:
// GNU-format headers ("ustar " magic, typeflag NUL, mode 0644, owner and time
// zero) so the same image always gives the same bytes, optionally wrapped in
// one gzip stream with a fixed header (no name, time 0, OS 255). Entries are
// written as their data arrives, so an archive never has to fit in memory.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::registry {

// The 512-byte header of one regular-file entry; fails when `name` does not
// fit the 100-byte name field.
core::Result<std::array<std::uint8_t, 512>> tar_header(std::string_view name, std::uint64_t size);

class TarWriter {
 public:
  // Writes to the open descriptor `fd` (not owned); gzip-compresses at
  // level 6 when `gzip` is set.
  static core::Result<std::unique_ptr<TarWriter>> create(int fd, bool gzip);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  // Starts an entry of `size` bytes; its data follows through write_data.
  core::Status begin_entry(std::string_view name, std::uint64_t size);
  core::Status write_data(std::span<const std::uint8_t> data);
  // Ends the current entry, padding it to a whole block; fails when fewer or
  // more bytes than announced were written.
  core::Status end_entry();
  // One whole entry.
  core::Status append(std::string_view name, std::span<const std::uint8_t> data);
  // Writes the two closing zero blocks and the gzip trailer.
  core::Status finish();
  // Bytes written to the descriptor so far.
  std::uint64_t bytes_out() const;

 private:
  struct Impl;
  explicit TarWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::registry
