#pragma once
// Uploading a WebAssembly OCI artifact (built by export_wasm_as_oci) to a
// registry with the distribution API: each blob by a monolithic upload
// (skipped when the registry already has it), then the manifest under the
// reference's tag or digest. Anonymous, basic or bearer-token access; plain
// HTTP only for loopback registries that do not speak TLS.

#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_export.hpp"

namespace korvan::registry {

struct WasmPushResult {
  std::string reference;  // registry/repository:tag (or @digest)
  std::string manifest_digest;
  std::vector<std::string> blobs_pushed;  // in upload order
};

core::Task<core::Result<WasmPushResult>> push_wasm(std::string reference, const WasmExportResult& artifact,
                                                   RegistryCredentials credentials,
                                                   core::HttpClientPtr http = nullptr);

}  // namespace korvan::registry
