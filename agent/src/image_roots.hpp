#pragma once
// Unpacked images shared by containers. An image's layers are unpacked once,
// into a directory of their own under the runtime's root directory (named by
// a digest of the layers' digests, so one set of layers is one directory),
// and every container of that image gets its root file system as an overlay
// mount: the shared directory read-only below, an upper and a work directory
// of its bundle on top. Ten replicas of a service unpack their image once;
// what a container writes stays in its own upper directory and goes with its
// bundle.
//
// A shared root, once its directory exists under its final name, is complete
// and never changed again: it is unpacked into a temporary directory and
// renamed into place, under a lock file per root that serialises the unpack
// across threads and processes.
//
// The unpacker never creates device nodes and never applies extended
// attributes, so an image cannot plant what the overlay file system reads as
// its own metadata (whiteout devices, "trusted.overlay.*" attributes) in a
// shared root.
//
// Where overlay mounts are unavailable (no privilege, a file system the
// kernel refuses as upper directory, paths the mount options cannot carry),
// callers fall back to unpacking the layers into the bundle itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.hpp"
#include "registry/src/unpack.hpp"

namespace korvan::agent {

// What identifies a set of layers: each layer's digest and media type, in order.
struct LayerIdentity {
  std::string digest;
  std::string media_type;
};

// The name of the shared root of `layers`: 64 hex digits, or nothing when
// there are no layers or a digest is not a valid "sha256:" digest.
std::optional<std::string> image_root_key(const std::vector<LayerIdentity>& layers);

class ImageRoots {
 public:
  explicit ImageRoots(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // The complete shared root named `key`, when it exists.
  std::optional<std::filesystem::path> find(const std::string& key) const;

  // The shared root named `key`, unpacked from `layers` unless it already
  // exists. Blocks (run it on the blocking pool); waits while another thread
  // or process unpacks the same root. A failed unpack leaves nothing behind.
  core::Result<std::filesystem::path> ensure_blocking(const std::string& key,
                                                      const std::vector<registry::Layer>& layers) const;

 private:
  std::filesystem::path dir_;
};

// Whether overlay mounts work for bundles under `bundle_dir`: probed once per
// process by mounting an overlay in a scratch directory there.
bool overlay_roots_supported(const std::filesystem::path& bundle_dir);

// Mounts the container root "{bundle}/rootfs": an overlay with `lower` below
// and "{bundle}/upper" and "{bundle}/work" (created here, the upper one with
// the owner and mode of `lower`) on top. Writes "{bundle}/rootfs.lower" naming
// `lower`, so the mount can be made again from the bundle alone (after a
// reboot). Blocks.
//
// Where the kernel has it, the mount is volatile: nothing syncs the upper
// directory (fsync in the container returns at once for its root file
// system; volumes are not affected), and unmounting does not flush the whole
// file system below the bundles. A container's changes to its image are
// thrown away with it anyway; after a crash they cannot be trusted, so a
// remount after the host restarted starts them over.
core::Status mount_container_root(const std::filesystem::path& lower, const std::filesystem::path& bundle);

// Mounts "{bundle}/rootfs" again from "{bundle}/rootfs.lower" when the bundle
// has one and the mount is missing: with the container's changes when the
// host has not restarted since they were made, else from the image alone.
// Success when there is nothing to do.
core::Status remount_container_root(const std::filesystem::path& bundle);

// Unmounts "{bundle}/rootfs" when it is a mount point; success when it is
// not, or when there is no such directory. Blocks.
core::Status release_container_root(const std::filesystem::path& bundle);

}  // namespace korvan::agent
