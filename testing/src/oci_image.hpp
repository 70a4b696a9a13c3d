#pragma once
// Test images built offline as OCI image layouts (the directory form that
// `skopeo copy oci:DIR:TAG ...` reads): layers packed from directory trees
// with the `tar` and `gzip` (or `zstd`) programs, configuration, manifests and indexes
// written here. The busybox image is the project's standard test image: a
// static busybox with its applet links, Cmd ["/bin/sh"].

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvan::testing {

struct OciDescriptor {
  std::string media_type;
  std::string digest;  // "sha256:<hex>"
  std::int64_t size = 0;
};

struct OciImageConfig {
  std::vector<std::string> entrypoint;
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::string working_dir;
  std::string user;
};

inline constexpr const char* kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciIndexType = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* kOciConfigType = "application/vnd.oci.image.config.v1+json";
inline constexpr const char* kOciLayerGzipType = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr const char* kOciLayerZstdType = "application/vnd.oci.image.layer.v1.tar+zstd";

enum class LayerCompression { Gzip, Zstd };

class OciLayoutBuilder {
 public:
  // Creates (or reuses) an OCI image layout at `dir`.
  explicit OciLayoutBuilder(std::filesystem::path dir);

  // Writes `content` as a blob and returns its descriptor.
  OciDescriptor add_blob(const std::string& content, const std::string& media_type);
  // Packs the tree under `root` as a tar layer (root-owned, sorted, no
  // timestamps) compressed with the `gzip` or the `zstd` program (as the
  // zstd tool writes a frame: checksum on, level 3), and returns its
  // descriptor.
  OciDescriptor add_layer_from_dir(const std::filesystem::path& root,
                                   LayerCompression compression = LayerCompression::Gzip);
  // Writes the image configuration (linux/amd64 unless told otherwise) and the
  // manifest for `layers`; returns the manifest's descriptor.
  OciDescriptor add_image(const std::vector<OciDescriptor>& layers, const OciImageConfig& config,
                          const std::string& os = "linux", const std::string& arch = "amd64");
  // Writes an image index whose entries carry the given platforms
  // (os/architecture; an empty pair writes an entry without a platform).
  OciDescriptor add_index(
      const std::vector<std::pair<OciDescriptor, std::pair<std::string, std::string>>>& entries);
  // Names `target` in index.json with the tag `tag`.
  void tag(const std::string& tag, const OciDescriptor& target);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write_index_json();
  std::filesystem::path dir_;
  std::vector<std::pair<std::string, OciDescriptor>> tags_;
};

// Builds the busybox test image into the layout at `dir` under `tag`; returns
// the manifest descriptor. Throws when busybox-static is not installed.
// `filler_layers` layers of `filler_bytes` incompressible bytes each (one
// file per layer, from a fixed seed) go on top: an image whose transfer takes
// a while, e.g. over a slowed link.
OciDescriptor build_busybox_image(const std::filesystem::path& dir, const std::string& tag = "latest",
                                  std::size_t filler_layers = 0, std::size_t filler_bytes = 0);

// Path of the static busybox binary, or nothing when it is not installed.
std::optional<std::filesystem::path> busybox_binary();

}  // namespace korvan::testing
