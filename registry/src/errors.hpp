#pragma once
// The error values of the registry library. Every component reports through
// core::Error; the functions here build the outermost frame with the fixed
// text of each variant and the code that classifies it. Variants that wrap a
// lower error keep it as their cause, so a report shows both levels:
//
//   Error: cache error: IO error: failed to remove file /r/x: Permission denied (os error 13)
//   Caused by:
//       0: IO error: failed to remove file /r/x: Permission denied (os error 13)
//       1: failed to remove file /r/x: Permission denied (os error 13)

#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::registry {

enum class Errc {
  // blob caches
  CacheIo = 1,
  CacheDatabase,
  CacheNotFound,
  CacheCorrupted,
  CacheInvalidDigest,
  // registry client pulls
  RegistryOci,
  RegistryCache,
  RegistryNotFound,
  RegistryAuthFailed,
  RegistryPullCancelled,
  // WebAssembly artifact push
  PushAuthenticationFailed,
  PushBlobUploadFailed,
  PushManifestUploadFailed,
  PushNetworkError,
  PushInvalidReference,
  PushOciError,
  // local image store
  LocalIo,
  LocalCache,
  LocalManifestNotFound,
  LocalBlobNotFound,
  LocalImageNotFound,
  LocalInvalidReference,
  LocalJson,
  // OCI image-layout export
  ExportImageNotFound,
  ExportIo,
  ExportRegistry,
  ExportSerialization,
  ExportInvalidReference,
  // OCI image-layout import
  ImportInvalidLayout,
  ImportIo,
  ImportRegistry,
  ImportSerialization,
  ImportBlobNotFound,
  // registry client pulls, continued
  RegistryInvalidReference,
};

const std::error_category& registry_category();
std::error_code make_error_code(Errc e);

// An operating-system I/O error: "{what}: {strerror} (os error {err})", with
// the errno value as its code so callers can still ask for the kind.
core::Error io_error(std::string_view what, int err);

// Errors of the blob caches and of layer unpacking.
struct CacheError {
  // "IO error: {io}"; the I/O error stays the cause.
  static core::Error io(core::Error io);
  static core::Error database(std::string_view text);          // "database error: {text}"
  static core::Error not_found(std::string_view digest);       // "blob {digest} not found in cache"
  static core::Error corrupted(std::string_view text);         // "cache corrupted: {text}"
  static core::Error invalid_digest(std::string_view text);    // "invalid digest format: {text}"
};

// Errors of the registry client's pulls.
struct RegistryError {
  static core::Error oci(core::Error client_error);  // "OCI distribution error: {0}"
  static core::Error cache(core::Error cache_error);  // "cache error: {0}"
  static core::Error not_found(std::string_view registry, std::string_view image);
  static core::Error auth_failed(std::string_view registry, std::string_view reason);
  static core::Error pull_cancelled(std::string_view image);
  // "invalid reference '{text}': {why}", from the reference parser's error.
  static core::Error invalid_reference(const core::Error& parse_error);
};

// Errors of the WebAssembly artifact push.
struct WasmPushError {
  static core::Error authentication_failed(std::string_view registry, std::string_view reason);
  static core::Error blob_upload_failed(std::string_view digest, std::string_view reason);
  static core::Error manifest_upload_failed(std::string_view reason);
  static core::Error network_error(std::string_view text);
  static core::Error invalid_reference(std::string_view reference);
  static core::Error oci_error(core::Error client_error);
};

// Errors of the on-disk local image store.
struct LocalRegistryError {
  static core::Error io(core::Error io);
  static core::Error cache(core::Error cache_error);
  static core::Error manifest_not_found(std::string_view name, std::string_view reference);
  static core::Error blob_not_found(std::string_view digest);
  static core::Error image_not_found(std::string_view name);
  static core::Error invalid_reference(std::string_view text);
  static core::Error json(core::Error json_error);
};

// Errors of exporting a stored image to an OCI image-layout archive.
struct ExportError {
  static core::Error image_not_found(std::string_view text);
  static core::Error io(core::Error io);
  static core::Error registry(std::string_view text);
  static core::Error serialization(core::Error json_error);
  static core::Error invalid_reference(std::string_view text);
};

// Errors of importing an OCI image-layout archive.
struct ImportError {
  static core::Error invalid_layout(std::string_view text);
  static core::Error io(core::Error io);
  static core::Error registry(std::string_view text);
  static core::Error serialization(core::Error json_error);
  static core::Error blob_not_found(std::string_view text);
};

}  // namespace korvan::registry

template <>
struct std::is_error_code_enum<korvan::registry::Errc> : std::true_type {};
