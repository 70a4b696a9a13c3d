#include "registry/src/wasm_push.hpp"

#include <memory>
#include <string_view>

#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/wasm_artifact.hpp"

namespace korvan::registry {

namespace {

constexpr std::string_view kLog = "korvan_registry::client";

// A JSON string with only the quotation mark and the backslash escaped.
void append_canonical_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void append_descriptor(std::string& out, std::string_view digest, std::string_view media_type,
                       std::uint64_t size) {
  out += "{\"digest\":";
  append_canonical_string(out, digest);
  out += ",\"mediaType\":";
  append_canonical_string(out, media_type);
  out += ",\"size\":" + std::to_string(size) + "}";
}

}  // namespace

RegistryClient make_push_client(RegistryClientOptions options) {
  options.connect_timeout = std::chrono::seconds(30);
  options.read_timeout = std::chrono::seconds(300);
  options.default_token_lifetime = std::chrono::seconds(60);
  return RegistryClient(std::make_shared<MemoryBlobCache>(kDefaultMaxCacheSize), std::move(options));
}

std::string wasm_push_manifest(const WasmExportResult& artifact) {
  std::string out = "{\"artifactType\":";
  append_canonical_string(out, artifact.artifact_type);
  out += ",\"config\":";
  append_descriptor(out, artifact.config_digest, "application/vnd.wasm.config.v0+json", artifact.config_size);
  out += ",\"layers\":[";
  append_descriptor(out, artifact.wasm_layer_digest, "application/wasm", artifact.wasm_size);
  out += "],\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"schemaVersion\":2}";
  return out;
}

core::Task<core::Result<WasmPushResult>> push_wasm(const RegistryClient& client, std::string reference,
                                                   const WasmExportResult& artifact,
                                                   const RegistryCredentials& credentials) {
  const std::string wasi_version(wasi_version_text(artifact.wasi_version));
  obs::Span span(obs::Level::Info, kLog, "push_wasm",
                 {{"reference", reference}, {"wasm_size", artifact.wasm_size}, {"wasi_version", wasi_version}});
  auto parsed = parse_registry_reference(reference);
  if (!parsed) co_return WasmPushError::invalid_reference(reference);
  const ImageReference ref = *parsed;
  {
    auto entered = span.enter();
    KORVAN_INFO(kLog, "pushing WASM artifact to registry",
                {{"reference", reference},
                 {"wasm_size", artifact.wasm_size},
                 {"wasi_version", wasi_version},
                 {"artifact_type", artifact.artifact_type}});
  }

  auto authenticated = co_await client.authenticate_push(ref, credentials);
  if (!authenticated) co_return WasmPushError::authentication_failed(ref.api_host(), authenticated.error().flat());

  std::vector<std::string> blobs_pushed;
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kLog, "pushing config blob", {{"digest", artifact.config_digest}, {"size", artifact.config_size}});
  }
  const std::string_view config(artifact.config_json);
  auto config_pushed = co_await client.push_blob(ref, config, artifact.config_digest);
  if (!config_pushed) {
    co_return WasmPushError::blob_upload_failed(artifact.config_digest, config_pushed.error().flat());
  }
  blobs_pushed.push_back(artifact.config_digest);

  {
    auto entered = span.enter();
    KORVAN_DEBUG(kLog, "pushing WASM layer blob",
                 {{"digest", artifact.wasm_layer_digest}, {"size", artifact.wasm_size}});
  }
  const std::string_view binary(reinterpret_cast<const char*>(artifact.wasm_bytes.data()), artifact.wasm_bytes.size());
  auto layer_pushed = co_await client.push_blob(ref, binary, artifact.wasm_layer_digest);
  if (!layer_pushed) {
    co_return WasmPushError::blob_upload_failed(artifact.wasm_layer_digest, layer_pushed.error().flat());
  }
  blobs_pushed.push_back(artifact.wasm_layer_digest);

  const std::string manifest = wasm_push_manifest(artifact);
  {
    auto entered = span.enter();
    KORVAN_DEBUG(kLog, "pushing manifest",
                 {{"config_digest", artifact.config_digest}, {"wasm_digest", artifact.wasm_layer_digest}});
  }
  const std::string_view manifest_view(manifest);
  const std::string media_type = "application/vnd.oci.image.manifest.v1+json";
  auto manifest_pushed = co_await client.push_manifest(ref, manifest_view, media_type);
  if (!manifest_pushed) co_return WasmPushError::manifest_upload_failed(manifest_pushed.error().flat());

  // The digest of the bytes the registry now holds under the reference, not
  // the export's own (differently written) manifest.
  WasmPushResult result;
  result.manifest_digest = "sha256:" + core::sha256_hex(manifest);
  result.blobs_pushed = std::move(blobs_pushed);
  result.reference = reference;
  {
    auto entered = span.enter();
    KORVAN_INFO(kLog, "WASM artifact pushed successfully",
                {{"reference", reference},
                 {"manifest_digest", result.manifest_digest},
                 {"blobs_pushed", result.blobs_pushed.size()}});
  }
  co_return result;
}

}  // namespace korvan::registry
