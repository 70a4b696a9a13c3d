#pragma once
// The registry client: pulls manifests, blobs, image layers, image
// configurations and WebAssembly artifacts from OCI registries (the OCI
// Distribution protocol over HTTPS, plain HTTP only for loopback and listed
// insecure registries) through a shared BlobCache. The cache always comes
// first, so a cached image needs no network traffic at all.
//
// Content is verified before it is used or cached: manifests fetched by
// digest must hash to that digest, blobs must hash to their digest, and a
// download stops as soon as it exceeds the size its descriptor declares.
// Manifests are kept byte for byte as the registry sent them, so their digest
// is always the registry's digest.
//
// Credentials are recorded per registry host (the first ones recorded for a
// host stay for the client's life) and sent only to that registry and to its
// token service when that is reached over HTTPS or at the registry's own
// scheme, host and port; redirects to other origins never carry them. Passwords and
// tokens never appear in logs or errors.
//
// A RegistryClient is a cheap handle: copies share the cache, the recorded
// credentials and tokens, and the limit of 3 concurrent blob downloads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/auth/resolver.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "core/src/secret.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/image_config.hpp"
#include "registry/src/manifest.hpp"
#include "registry/src/wasm_artifact.hpp"

namespace korvan::registry {

struct RegistryCredentials {
  enum class Kind { Anonymous, Basic };
  Kind kind = Kind::Anonymous;
  std::string username;
  core::Secret password;

  static RegistryCredentials anonymous() { return {}; }
  static RegistryCredentials basic(std::string username, core::Secret password) {
    return {Kind::Basic, std::move(username), std::move(password)};
  }
  // The resolver's answer: a pair becomes Basic, nothing Anonymous.
  static RegistryCredentials from(const std::optional<core::auth::BasicCredentials>& found);
};

// The credential resolver every pull uses: built from `config` (the user's
// Docker client configuration by default). A configuration that cannot be
// loaded leaves every answer anonymous and is logged at DEBUG, "Failed to
// load Docker config, using anonymous auth as fallback", under the
// resolver's own target (korvan_core::auth::resolver).
core::auth::AuthResolver make_auth_resolver(core::auth::AuthConfig config = {});

// An image reference split by the OCI reference grammar.
struct ImageReference {
  std::string registry;    // "127.0.0.1:5000", "docker.io", ...
  std::string repository;  // "library/busybox" ("library/" added on the default registry)
  std::string tag;         // "latest" when neither tag nor digest was given
  std::optional<std::string> digest;

  // The host the API answers on ("registry-1.docker.io" for "docker.io").
  std::string api_host() const;
  // What the manifest request names: the digest when present, else the tag.
  std::string reference() const { return digest ? *digest : tag; }
};

// Fails on text that is not a valid reference (upper case in the repository,
// bad tag or digest, empty components, ...).
core::Result<ImageReference> parse_registry_reference(std::string_view text);

// Whether pull_manifest may answer a tag from the cache: CacheFirst (the pull
// policy IfNotPresent, and every digest reference) or Refresh (the pull
// policy Always: the tag is resolved against the registry again).
enum class ManifestPolicy { CacheFirst, Refresh };

struct PulledManifest {
  ManifestRecord manifest;
  std::string digest;  // of `bytes`
  std::string bytes;   // exactly as the registry sent them
};

struct PulledLayer {
  Bytes data;
  std::string media_type;
  std::string digest;  // as the manifest names it
};

struct PulledWasm {
  Bytes data;
  WasmArtifactInfo info;
};

// Where a streamed blob goes, piece by piece in order; an error stops the
// download and becomes its failure.
using BlobWriter = std::function<core::Status(std::string_view)>;
// Set from outside to stop downloads: a download stops at its next piece, or
// before it starts.
using DownloadCancel = std::shared_ptr<const std::atomic<bool>>;

// The longest a registry may stay silent (no byte) in the middle of an
// exchange: KORVAN_REGISTRY_READ_TIMEOUT (a duration above zero, "30s") when
// it is set and valid, else 300 seconds.
std::chrono::milliseconds default_registry_read_timeout();

struct RegistryClientOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // Silence, not the time a transfer takes, ends a download: a blob on a
  // slow but steady link arrives however long it takes.
  std::chrono::milliseconds read_timeout = default_registry_read_timeout();
  // Hosts ("host:port" as written in references) that may be reached over
  // plain HTTP when they do not speak TLS; loopback hosts always may.
  std::vector<std::string> insecure_registries;
  // Limit for any blob: a blob whose descriptor declares more is refused
  // before a byte is fetched, and a blob whose size nobody declared may not
  // grow past it.
  std::uint64_t max_blob_size = kDefaultMaxCacheSize;
  // Each small exchange (a token, a manifest, a push step) must be over
  // within `blob_deadline_base` plus the time its size (declared, else its
  // limit) takes at `min_blob_rate` bytes per second, however steadily the
  // bytes trickle in. Blob downloads have no such bound: only the read
  // time-out ends them.
  std::chrono::milliseconds blob_deadline_base{60'000};
  std::uint64_t min_blob_rate = 256 * 1024;
  // Lifetime of a registry token that states none.
  std::chrono::seconds default_token_lifetime{60};
  // Blob uploads go up in chunks of at most this many bytes (more when the
  // registry asks for a larger minimum).
  std::size_t upload_chunk_size = 8u << 20;
  // The HTTP client to use; a fresh one when empty.
  core::HttpClientPtr http;
};

class RegistryClient {
 public:
  explicit RegistryClient(BlobCacheSharedPtr cache, RegistryClientOptions options = {});

  // The image manifest (the linux/amd64 entry when the reference names an
  // index) and its digest. Cache key "manifest:" + image; a cache failure or
  // an unreadable cached value counts as a miss.
  core::Task<core::Result<PulledManifest>> pull_manifest(
      std::string image, RegistryCredentials credentials,
      ManifestPolicy policy = ManifestPolicy::CacheFirst) const;

  // One blob by digest, from the cache or downloaded (at most 3 downloads of
  // this client at once), verified, then cached. `declared_size` is the size
  // its descriptor gives: the download stops once the body exceeds it.
  core::Task<core::Result<Bytes>> pull_blob(std::string image, std::string digest,
                                            RegistryCredentials credentials,
                                            std::optional<std::int64_t> declared_size = {}) const;

  // One blob of the image's manifest straight into `write`, bypassing the
  // cache: the bytes pass through once, hashed on the way, and never gather
  // in memory. Only "sha256:" digests (CacheError::InvalidDigest otherwise,
  // before any request). Success means the bytes written, taken together, are
  // exactly the blob `blob.digest` names (never empty, never more than
  // `blob.size`); on failure whatever was written is for the caller to
  // discard. Takes one of the client's download permits while it downloads;
  // `write` runs on the calling task's executor, never concurrently with
  // itself.
  core::Task<core::Result<void>> stream_blob(std::string image, ContentDescriptor blob,
                                             RegistryCredentials credentials, BlobWriter write,
                                             DownloadCancel cancel = {}) const;

  // Every layer of the image in manifest order. The layers download side by
  // side; the first download to fail ends the pull with its error (naming the
  // blob) and cancels the downloads still running or waiting.
  core::Task<core::Result<std::vector<PulledLayer>>> pull_image_layers(
      std::string image, RegistryCredentials credentials,
      ManifestPolicy policy = ManifestPolicy::CacheFirst) const;

  // Every layer of the image into the cache, as pull_image_layers brings
  // them (side by side, the first failure ending the pull), but passed to the
  // cache in pieces (BlobCache::begin_put) and never returned: with a cache
  // that keeps blobs in files no layer is ever held in memory whole. Layers
  // the cache holds already are not fetched. The layers' descriptors, in
  // manifest order.
  core::Task<core::Result<std::vector<ContentDescriptor>>> cache_image_layers(
      std::string image, RegistryCredentials credentials,
      ManifestPolicy policy = ManifestPolicy::CacheFirst) const;

  // The "config" member of the image's configuration document.
  core::Task<core::Result<ImageConfig>> pull_image_config(
      std::string image, RegistryCredentials credentials,
      ManifestPolicy policy = ManifestPolicy::CacheFirst) const;

  // The binary of a WebAssembly artifact and what its manifest says of it.
  core::Task<core::Result<PulledWasm>> pull_wasm(std::string image,
                                                 RegistryCredentials credentials) const;

  // Push side, for publishing artifacts. Records `credentials` for the
  // reference's registry (the first credentials given for a host stay) and,
  // where the registry demands a token, obtains one for the repository's
  // pull and push scope, which the following pushes use.
  core::Task<core::Result<void>> authenticate_push(const ImageReference& ref,
                                                   RegistryCredentials credentials) const;
  // Uploads one blob under `digest` by the chunked upload sequence (start,
  // chunks, closing PUT with the digest) and returns the blob's URL. `bytes`
  // must stay valid until the task ends.
  core::Task<core::Result<std::string>> push_blob(const ImageReference& ref, std::string_view bytes,
                                                  std::string digest) const;
  // Uploads a manifest document under the reference's tag (or digest) with
  // `media_type` as its Content-Type; returns the registry's Location for it,
  // or the manifest's path when it sends none. `document` must stay valid
  // until the task ends.
  core::Task<core::Result<std::string>> push_manifest(const ImageReference& ref, std::string_view document,
                                                      std::string media_type) const;

  const BlobCacheSharedPtr& cache() const;

  // Shared by all copies; defined in client.cpp.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvan::registry
