#pragma once
// OCI and Docker manifest documents as the registry client reads them: the
// image manifest record, content descriptors, image indexes (manifest lists)
// and the media types that tell them apart.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::registry {

inline constexpr std::string_view kDockerManifestType =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view kDockerManifestListType =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kOciIndexType = "application/vnd.oci.image.index.v1+json";
// The Accept header of manifest requests: both image manifest forms and both
// index forms, in this order.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.docker.distribution.manifest.v2+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.oci.image.manifest.v1+json, application/vnd.oci.image.index.v1+json";
// Manifests are small documents; anything larger is refused unread.
inline constexpr std::uint64_t kMaxManifestSize = 4ull << 20;

struct ContentDescriptor {
  std::string media_type;  // "mediaType"
  std::string digest;      // "digest"
  std::int64_t size = 0;   // "size"
  std::optional<std::vector<std::string>> urls;
  std::optional<std::map<std::string, std::string>> annotations;
  bool operator==(const ContentDescriptor&) const = default;
};

struct ManifestRecord {
  std::uint32_t schema_version = 2;           // "schemaVersion"
  std::optional<std::string> media_type;      // "mediaType"
  ContentDescriptor config;                   // "config"
  std::vector<ContentDescriptor> layers;      // "layers"
  std::optional<ContentDescriptor> subject;   // "subject"
  std::optional<std::string> artifact_type;   // "artifactType"
  std::optional<std::map<std::string, std::string>> annotations;
  bool operator==(const ManifestRecord&) const = default;
};

struct Platform {
  std::string os;
  std::string architecture;
};

struct IndexEntry {
  ContentDescriptor descriptor;
  std::optional<Platform> platform;
};

enum class ManifestKind { Image, Index };

// Decides what a manifest document is from its own "mediaType" member, else
// from the Content-Type it arrived with, else from its shape ("manifests"
// makes an index, "config" an image manifest). Schema 1 manifests and unknown
// media types are refused.
core::Result<ManifestKind> classify_manifest(std::string_view bytes, std::string_view content_type);

// Strict reading: duplicate members, wrong types, nesting beyond the reader's
// budget, a schemaVersion other than 2 and malformed descriptor digests fail.
core::Result<ManifestRecord> parse_manifest(std::string_view bytes);
core::Result<std::vector<IndexEntry>> parse_index(std::string_view bytes);

// True for "<algorithm>:<hex>" with sha256 (64 hex digits) or sha384/sha512
// (96/128), lowercase hex as registries write them.
bool is_valid_digest(std::string_view digest);
// The digest of `bytes` in the algorithm `like` uses ("sha256:", "sha384:",
// "sha512:"); nothing for another algorithm.
std::optional<std::string> digest_like(std::string_view like, std::string_view bytes);

}  // namespace korvan::registry
