#pragma once
// Publishing a WebAssembly binary (prepared by export_wasm_as_oci) to a
// registry as an OCI artifact: a two-byte configuration blob, one layer
// holding the binary, and an image manifest naming both with the artifact's
// type, uploaded through the registry client's push operations.

#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_export.hpp"

namespace korvan::registry {

struct WasmPushResult {
  // The digest of the manifest bytes as pushed.
  std::string manifest_digest;
  std::vector<std::string> blobs_pushed;  // in upload order: config, then the binary
  std::string reference;                  // exactly as the caller passed it
};

// The client a push runs on: a fresh in-memory cache (10 GiB limit), 30 s to
// connect, 300 s of silence at most, 60 s for a token that states no
// lifetime, chunked blob uploads. `options` may set the HTTP client and
// registries reachable over plain HTTP (tests).
RegistryClient make_push_client(RegistryClientOptions options = {});

// The manifest pushed for an artifact, in canonical JSON (no whitespace,
// members sorted, only '"' and '\' escaped).
std::string wasm_push_manifest(const WasmExportResult& artifact);

// Errors (WasmPushError): InvalidReference before any request,
// AuthenticationFailed, BlobUploadFailed naming the blob, ManifestUploadFailed.
// Blobs uploaded before a failure stay in the registry.
core::Task<core::Result<WasmPushResult>> push_wasm(const RegistryClient& client, std::string reference,
                                                   const WasmExportResult& artifact,
                                                   const RegistryCredentials& credentials);

}  // namespace korvan::registry
