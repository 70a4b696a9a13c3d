#pragma once
// Moving one image between the local store and a single OCI image-layout
// archive (a tar file, optionally gzip-compressed) that other OCI tools read.
//
// Both directions stream: the export copies each stored blob into the archive
// as it reads it, and the import writes each archive entry to a private
// staging directory of the store while hashing it. Neither holds an image in
// memory, and a decompression bomb fills no memory. The export writes to a
// temporary file renamed into place only when complete, so a failure leaves
// no output and an existing file untouched. The import checks every blob and
// the manifest against its descriptor's digest and size before anything is
// moved into the store, so a bad archive stores nothing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/local_registry.hpp"

namespace korvan::registry {

inline constexpr std::string_view kRefNameAnnotation = "org.opencontainers.image.ref.name";
inline constexpr std::string_view kOciIndexMediaType = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view kOciManifestMediaType = "application/vnd.oci.image.manifest.v1+json";

struct ExportResult {
  std::string digest;
  std::filesystem::path output;
  std::uint64_t size = 0;  // bytes written, after compression
  std::uint64_t layers = 0;
};

struct ImportResult {
  std::string digest;
  std::optional<std::string> tag;  // "name:tag" when the image was tagged
  std::uint64_t layers = 0;
};

// `image`: "name", "name:tag" or "name@sha256:<hex>". Compresses when the
// output path ends with ".gz" or ".tgz".
core::Task<core::Result<ExportResult>> export_to_oci_layout(const LocalRegistry& registry, std::string image,
                                                            std::filesystem::path output);

// Bounds on what an import may stage from one archive before checking it.
// Blobs the image does not reference are skipped once the index and the
// manifest have been read; until then every blob is staged, within these.
struct ImportLimits {
  std::uint64_t max_blobs = 4096;
  std::uint64_t max_staged_bytes = 64ull << 30;
};

// `tag`: "name", "name:tag" or "name@..." (stored under the digest only);
// without it the archive's reference-name annotation names the image, else
// "imported-" and the digest's first 12 hex digits.
core::Task<core::Result<ImportResult>> import_from_oci_layout(const LocalRegistry& registry,
                                                              std::filesystem::path input,
                                                              std::optional<std::string> tag,
                                                              ImportLimits limits = {});

std::optional<std::string> ref_name_annotation(const std::optional<std::map<std::string, std::string>>& annotations);
std::string short_digest(std::string_view digest);

// The name and tag an import stores under (tag absent: digest only).
struct ImportName {
  std::string name;
  std::optional<std::string> tag;
  bool operator==(const ImportName&) const = default;
};
ImportName choose_import_name(const std::optional<std::string>& tag_option,
                              const std::optional<std::string>& annotation, std::string_view digest);

}  // namespace korvan::registry
