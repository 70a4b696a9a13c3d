#include "registry/src/manifest.hpp"

#include <openssl/evp.h>

#include "core/src/json_reader.hpp"
#include "core/src/sha256.hpp"

namespace korvan::registry {

namespace {

using core::JsonRecord;
using core::JsonUnknownKeys;
using core::json_optional_field;
using core::json_required;

const JsonRecord<ContentDescriptor>& descriptor_record() {
  static const JsonRecord<ContentDescriptor> record(
      "struct Descriptor",
      {
          json_required("mediaType", &ContentDescriptor::media_type),
          json_required("digest", &ContentDescriptor::digest),
          json_required("size", &ContentDescriptor::size),
          json_optional_field("urls", &ContentDescriptor::urls),
          json_optional_field("annotations", &ContentDescriptor::annotations),
      },
      JsonUnknownKeys::Skip);
  return record;
}

auto descriptor_reader() {
  return [](core::JsonSource& s) { return descriptor_record().read(s); };
}

const JsonRecord<ManifestRecord>& manifest_record() {
  static const JsonRecord<ManifestRecord> record(
      "struct OciImageManifest",
      {
          json_required("schemaVersion", &ManifestRecord::schema_version),
          json_optional_field("mediaType", &ManifestRecord::media_type),
          json_required("config", &ManifestRecord::config, descriptor_reader()),
          json_required("layers", &ManifestRecord::layers, core::json_list(descriptor_reader())),
          json_optional_field("subject", &ManifestRecord::subject,
                              core::json_optional(descriptor_reader())),
          json_optional_field("artifactType", &ManifestRecord::artifact_type),
          json_optional_field("annotations", &ManifestRecord::annotations),
      },
      JsonUnknownKeys::Skip);
  return record;
}

struct RawIndexEntry {
  std::string media_type;
  std::string digest;
  std::int64_t size = 0;
  std::optional<Platform> platform;
};

struct RawIndex {
  std::uint32_t schema_version = 2;
  std::optional<std::string> media_type;
  std::vector<RawIndexEntry> manifests;
};

const JsonRecord<Platform>& platform_record() {
  static const JsonRecord<Platform> record(
      "struct Platform",
      {json_required("os", &Platform::os), json_required("architecture", &Platform::architecture)},
      JsonUnknownKeys::Skip);
  return record;
}

const JsonRecord<RawIndex>& index_record() {
  static const JsonRecord<RawIndexEntry> entry(
      "struct IndexEntry",
      {
          json_required("mediaType", &RawIndexEntry::media_type),
          json_required("digest", &RawIndexEntry::digest),
          json_required("size", &RawIndexEntry::size),
          json_optional_field("platform", &RawIndexEntry::platform,
                              core::json_optional([](core::JsonSource& s) {
                                return platform_record().read(s);
                              })),
      },
      JsonUnknownKeys::Skip);
  static const JsonRecord<RawIndex> record(
      "struct OciImageIndex",
      {
          json_required("schemaVersion", &RawIndex::schema_version),
          json_optional_field("mediaType", &RawIndex::media_type),
          json_required("manifests", &RawIndex::manifests,
                        core::json_list([](core::JsonSource& s) { return entry.read(s); })),
      },
      JsonUnknownKeys::Skip);
  return record;
}

std::string strip_params(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string out(content_type.substr(0, semi));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

core::Status check_descriptor(const ContentDescriptor& d, std::string_view what) {
  if (!is_valid_digest(d.digest)) {
    return core::Error::make("invalid " + std::string(what) + " digest '" + d.digest + "'");
  }
  if (d.size < 0) return core::Error::make("negative " + std::string(what) + " size");
  return core::ok();
}

bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_valid_digest(std::string_view digest) {
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view algo = digest.substr(0, colon);
  std::string_view hex = digest.substr(colon + 1);
  size_t want = algo == "sha256" ? 64 : algo == "sha384" ? 96 : algo == "sha512" ? 128 : 0;
  return want != 0 && hex.size() == want && is_hex(hex);
}

std::optional<std::string> digest_like(std::string_view like, std::string_view bytes) {
  if (like.starts_with("sha256:")) return core::sha256_digest(bytes);
  const EVP_MD* md = like.starts_with("sha384:")   ? EVP_sha384()
                     : like.starts_with("sha512:") ? EVP_sha512()
                                                   : nullptr;
  if (!md) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr);
  return std::string(like.substr(0, like.find(':') + 1)) + core::to_hex({out, len});
}

core::Result<ManifestKind> classify_manifest(std::string_view bytes, std::string_view content_type) {
  // Only the top level is needed here; the strict record reading follows.
  auto value = core::json_parse(bytes);
  if (!value) return value.error().to_error().with_context("Failed to parse manifest");
  if (value->kind() != core::JsonValue::Kind::Object) {
    return core::Error::make("manifest is not a JSON object");
  }
  std::string type;
  if (const auto* mt = value->find("mediaType");
      mt && mt->kind() == core::JsonValue::Kind::String) {
    type = mt->as_string();
  } else {
    type = strip_params(content_type);
  }
  if (type == kOciManifestType || type == kDockerManifestType) return ManifestKind::Image;
  if (type == kOciIndexType || type == kDockerManifestListType) return ManifestKind::Index;
  if (type.starts_with("application/vnd.docker.distribution.manifest.v1")) {
    return core::Error::make("unsupported manifest schema 1 (" + type + ")");
  }
  if (type.empty() || type == "application/json" || type == "application/octet-stream") {
    // OCI lets both documents leave mediaType out; their members tell them apart.
    if (value->find("manifests")) return ManifestKind::Index;
    if (value->find("config")) return ManifestKind::Image;
  }
  return core::Error::make("unsupported manifest media type '" + type + "'");
}

core::Result<ManifestRecord> parse_manifest(std::string_view bytes) {
  auto record = core::json_read_text(bytes, manifest_record().reader()).to_result();
  if (!record) return std::move(record).error().with_context("Failed to parse manifest");
  if (record->schema_version != 2) {
    return core::Error::make("unsupported manifest schemaVersion " +
                             std::to_string(record->schema_version));
  }
  KORVAN_TRY(check_descriptor(record->config, "config"));
  for (const auto& layer : record->layers) KORVAN_TRY(check_descriptor(layer, "layer"));
  return record;
}

core::Result<std::vector<IndexEntry>> parse_index(std::string_view bytes) {
  auto raw = core::json_read_text(bytes, index_record().reader()).to_result();
  if (!raw) return std::move(raw).error().with_context("Failed to parse image index");
  if (raw->schema_version != 2) {
    return core::Error::make("unsupported image index schemaVersion " +
                             std::to_string(raw->schema_version));
  }
  std::vector<IndexEntry> out;
  for (auto& e : raw->manifests) {
    IndexEntry entry{{e.media_type, e.digest, e.size, std::nullopt, std::nullopt}, e.platform};
    KORVAN_TRY(check_descriptor(entry.descriptor, "index entry"));
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace korvan::registry
