#include "registry/src/errors.hpp"

#include <cstring>
#include <utility>

namespace korvan::registry {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan_registry"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::CacheIo: return "cache I/O error";
      case Errc::CacheDatabase: return "cache database error";
      case Errc::CacheNotFound: return "blob not found in cache";
      case Errc::CacheCorrupted: return "cache corrupted";
      case Errc::CacheInvalidDigest: return "invalid digest format";
      case Errc::RegistryOci: return "OCI distribution error";
      case Errc::RegistryCache: return "registry cache error";
      case Errc::RegistryNotFound: return "image not found";
      case Errc::RegistryAuthFailed: return "registry authentication failed";
      case Errc::RegistryPullCancelled: return "pull cancelled";
      case Errc::PushAuthenticationFailed: return "push authentication failed";
      case Errc::PushBlobUploadFailed: return "blob upload failed";
      case Errc::PushManifestUploadFailed: return "manifest upload failed";
      case Errc::PushNetworkError: return "push network error";
      case Errc::PushInvalidReference: return "invalid image reference";
      case Errc::PushOciError: return "push OCI distribution error";
      case Errc::LocalIo: return "local registry I/O error";
      case Errc::LocalCache: return "local registry cache error";
      case Errc::LocalManifestNotFound: return "manifest not found";
      case Errc::LocalBlobNotFound: return "blob not found";
      case Errc::LocalImageNotFound: return "image not found";
      case Errc::LocalInvalidReference: return "invalid reference format";
      case Errc::LocalJson: return "local registry JSON error";
      case Errc::ExportImageNotFound: return "export image not found";
      case Errc::ExportIo: return "export I/O error";
      case Errc::ExportRegistry: return "export registry error";
      case Errc::ExportSerialization: return "export serialization error";
      case Errc::ExportInvalidReference: return "export invalid reference";
      case Errc::ImportInvalidLayout: return "invalid OCI layout";
      case Errc::ImportIo: return "import I/O error";
      case Errc::ImportRegistry: return "import registry error";
      case Errc::ImportSerialization: return "import serialization error";
      case Errc::ImportBlobNotFound: return "blob not found in archive";
      case Errc::RegistryInvalidReference: return "invalid image reference";
    }
    return "unknown registry error";
  }
};

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

core::Error leaf(Errc code, std::string text) { return core::Error::make(std::move(text), code); }

// A variant that wraps a lower error: its text is the prefix followed by the
// lower error's own message, and the lower chain stays as its causes.
core::Error wrap(Errc code, std::string_view prefix, core::Error inner) {
  std::string text = cat({prefix, inner.message()});
  return std::move(inner).with_context(std::move(text), code);
}

}  // namespace

const std::error_category& registry_category() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), registry_category()}; }

core::Error io_error(std::string_view what, int err) {
  return core::Error::make(cat({what, ": ", std::strerror(err), " (os error ", std::to_string(err), ")"}),
                           std::error_code(err, std::system_category()));
}

core::Error CacheError::io(core::Error io) { return wrap(Errc::CacheIo, "IO error: ", std::move(io)); }
core::Error CacheError::database(std::string_view text) {
  return leaf(Errc::CacheDatabase, cat({"database error: ", text}));
}
core::Error CacheError::not_found(std::string_view digest) {
  return leaf(Errc::CacheNotFound, cat({"blob ", digest, " not found in cache"}));
}
core::Error CacheError::corrupted(std::string_view text) {
  return leaf(Errc::CacheCorrupted, cat({"cache corrupted: ", text}));
}
core::Error CacheError::invalid_digest(std::string_view text) {
  return leaf(Errc::CacheInvalidDigest, cat({"invalid digest format: ", text}));
}

core::Error RegistryError::oci(core::Error client_error) {
  return wrap(Errc::RegistryOci, "OCI distribution error: ", std::move(client_error));
}
core::Error RegistryError::cache(core::Error cache_error) {
  return wrap(Errc::RegistryCache, "cache error: ", std::move(cache_error));
}
core::Error RegistryError::not_found(std::string_view registry, std::string_view image) {
  return leaf(Errc::RegistryNotFound, cat({"image ", image, " not found in registry ", registry}));
}
core::Error RegistryError::auth_failed(std::string_view registry, std::string_view reason) {
  return leaf(Errc::RegistryAuthFailed,
              cat({"authentication failed for registry ", registry, ": ", reason}));
}
core::Error RegistryError::pull_cancelled(std::string_view image) {
  return leaf(Errc::RegistryPullCancelled, cat({"pull cancelled for image ", image}));
}
core::Error RegistryError::invalid_reference(const core::Error& parse_error) {
  return leaf(Errc::RegistryInvalidReference, parse_error.message());
}

core::Error WasmPushError::authentication_failed(std::string_view registry, std::string_view reason) {
  return leaf(Errc::PushAuthenticationFailed,
              cat({"authentication failed for registry ", registry, ": ", reason}));
}
core::Error WasmPushError::blob_upload_failed(std::string_view digest, std::string_view reason) {
  return leaf(Errc::PushBlobUploadFailed, cat({"failed to upload blob ", digest, ": ", reason}));
}
core::Error WasmPushError::manifest_upload_failed(std::string_view reason) {
  return leaf(Errc::PushManifestUploadFailed, cat({"failed to upload manifest: ", reason}));
}
core::Error WasmPushError::network_error(std::string_view text) {
  return leaf(Errc::PushNetworkError, cat({"network error: ", text}));
}
core::Error WasmPushError::invalid_reference(std::string_view reference) {
  return leaf(Errc::PushInvalidReference, cat({"invalid image reference: ", reference}));
}
core::Error WasmPushError::oci_error(core::Error client_error) {
  return wrap(Errc::PushOciError, "OCI distribution error: ", std::move(client_error));
}

core::Error LocalRegistryError::io(core::Error io) { return wrap(Errc::LocalIo, "IO error: ", std::move(io)); }
core::Error LocalRegistryError::cache(core::Error cache_error) {
  return wrap(Errc::LocalCache, "cache error: ", std::move(cache_error));
}
core::Error LocalRegistryError::manifest_not_found(std::string_view name, std::string_view reference) {
  return leaf(Errc::LocalManifestNotFound, cat({"manifest not found: ", name, ":", reference}));
}
core::Error LocalRegistryError::blob_not_found(std::string_view digest) {
  return leaf(Errc::LocalBlobNotFound, cat({"blob not found: ", digest}));
}
core::Error LocalRegistryError::image_not_found(std::string_view name) {
  return leaf(Errc::LocalImageNotFound, cat({"image not found: ", name}));
}
core::Error LocalRegistryError::invalid_reference(std::string_view text) {
  return leaf(Errc::LocalInvalidReference, cat({"invalid reference format: ", text}));
}
core::Error LocalRegistryError::json(core::Error json_error) {
  return wrap(Errc::LocalJson, "JSON error: ", std::move(json_error));
}

core::Error ExportError::image_not_found(std::string_view text) {
  return leaf(Errc::ExportImageNotFound, cat({"image not found: ", text}));
}
core::Error ExportError::io(core::Error io) { return wrap(Errc::ExportIo, "IO error: ", std::move(io)); }
core::Error ExportError::registry(std::string_view text) {
  return leaf(Errc::ExportRegistry, cat({"registry error: ", text}));
}
core::Error ExportError::serialization(core::Error json_error) {
  return wrap(Errc::ExportSerialization, "serialization error: ", std::move(json_error));
}
core::Error ExportError::invalid_reference(std::string_view text) {
  return leaf(Errc::ExportInvalidReference, cat({"invalid reference: ", text}));
}

core::Error ImportError::invalid_layout(std::string_view text) {
  return leaf(Errc::ImportInvalidLayout, cat({"invalid OCI layout: ", text}));
}
core::Error ImportError::io(core::Error io) { return wrap(Errc::ImportIo, "IO error: ", std::move(io)); }
core::Error ImportError::registry(std::string_view text) {
  return leaf(Errc::ImportRegistry, cat({"registry error: ", text}));
}
core::Error ImportError::serialization(core::Error json_error) {
  return wrap(Errc::ImportSerialization, "serialization error: ", std::move(json_error));
}
core::Error ImportError::blob_not_found(std::string_view text) {
  return leaf(Errc::ImportBlobNotFound, cat({"blob not found in archive: ", text}));
}

}  // namespace korvan::registry
