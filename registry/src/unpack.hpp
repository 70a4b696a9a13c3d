#pragma once
// Image layer unpacking: turns the layers of an OCI image (tar streams, plain,
// gzip or zstd, base layer first) into a container's root file system.
//
// Layers are untrusted input handled as root, so every file-system operation
// is made relative to a descriptor of the root directory:
// - writes resolve with openat2(RESOLVE_IN_ROOT): a symbolic link met on the
//   way is followed as if the root were "/", and ".." never climbs above it;
// - whiteout targets resolve with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: a
//   path through a symbolic link counts as absent, nothing behind a link is
//   ever listed or removed;
// - entries with absolute names or ".." components are skipped;
// - modes and owners are set on descriptors (fchmod/fchown), never on paths.
//
// Owners from the archive are applied only when running as root; otherwise
// set-user-ID and set-group-ID bits of files are cleared, so such a bit never
// lands on a file owned by someone the archive did not name. Device nodes and
// FIFOs are never created. Timestamps and extended attributes are not applied.
//
// A whiteout or opaque marker removes only what lower layers left: entries
// its own layer wrote stay. Each layer's unpacked bytes and entry count are
// capped (UnpackLimits) so a decompression bomb ends with an error.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"
#include "registry/src/cache.hpp"

namespace korvan::registry {

enum class LayerCompression { None, Gzip, Zstd };

std::string_view to_string(LayerCompression c);

// From the first bytes: zstd frame magic, gzip magic, else plain tar (also for
// fewer than 4 bytes, with a warning).
LayerCompression detect_layer_compression(ByteView data);
// From the media type by exact comparison; any other type falls back to the
// magic bytes.
LayerCompression layer_compression_from_media_type(std::string_view media_type, ByteView data);

// One layer as pulled: its complete (compressed) content and its media type.
struct Layer {
  Bytes data;
  std::string media_type;
  std::string digest;  // as the manifest names it; may be empty
  // When set, the content is this file's instead of `data`: it is read
  // piece by piece from its start, never whole.
  std::shared_ptr<const core::UniqueFd> file = {};
};

// Caps per layer against decompression bombs. The defaults are far above any
// real image layer.
struct UnpackLimits {
  // Bytes of the decompressed tar stream, and of the declared sizes of its files.
  std::uint64_t max_bytes = 64ULL * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 10'000'000;
};

// Applies layers to one root directory. Used by one task at a time; different
// containers use different unpackers and roots. The root is never cleared
// first: layers go over whatever it already holds.
class LayerUnpacker {
 public:
  explicit LayerUnpacker(std::filesystem::path rootfs, UnpackLimits limits = {});

  const std::filesystem::path& rootfs() const { return rootfs_; }

  // Applies every layer in order on the blocking pool (`layers` must stay
  // alive until the task completes); the first failure ends
  // the whole operation (what was written stays). Fails on an empty list, an
  // empty layer, or a root that is empty afterwards.
  core::Task<core::Status> unpack_layers(const std::vector<Layer>& layers);
  // Applies one layer on the blocking pool.
  core::Task<core::Status> unpack_layer(ByteView data, std::string media_type);

  // The same, on the calling thread, for callers already on the blocking pool.
  core::Status unpack_layers_blocking(const std::vector<Layer>& layers);
  core::Status unpack_layer_blocking(ByteView data, std::string_view media_type);
  // One layer read from the file `fd` (from its start, piece by piece).
  core::Status unpack_layer_file_blocking(int fd, std::string_view media_type);

  // Removes whatever is at `relative` (a directory with all below it, anything
  // else as one entry); nothing there, or a path through a symbolic link,
  // is no error.
  core::Status remove_whiteout_target(const std::filesystem::path& relative);
  // Empties the directory at `relative` and keeps it; does nothing when it is
  // missing, not a directory, or reached through a symbolic link.
  core::Status clear_opaque_directory(const std::filesystem::path& relative);
  // True when the root can be listed and holds at least one entry.
  bool dir_has_entries() const;

 private:
  std::filesystem::path rootfs_;
  UnpackLimits limits_;
};

}  // namespace korvan::registry
