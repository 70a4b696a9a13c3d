#pragma once
// Test and benchmark support: a one-layer busybox image (an OCI manifest, an
// image configuration and an uncompressed tar layer built from the host's
// static busybox) stored straight into a blob cache, so that the registry
// client finds it there and no registry is needed. Header-only.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/testing/oci_test_rootfs.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"
#include "registry/src/cache.hpp"

namespace korvan::agent::oci_testing {

struct BusyboxImage {
  std::string manifest;
  std::string config;
  std::string layer;  // tar bytes
};

// Builds the image; `config` is the image configuration's "config" member.
inline core::Result<BusyboxImage> make_busybox_image(const std::filesystem::path& scratch,
                                                     const nlohmann::json& config) {
  auto rootfs = scratch / "image-rootfs";
  if (!make_busybox_rootfs(rootfs)) return core::Error::make("failed to build the busybox root file system");
  core::ProcessOptions tar;
  tar.argv = {"tar", "--numeric-owner", "-C", rootfs.string(), "-cf", "-", "."};
  tar.max_output = 64u << 20;
  auto out = core::run_process_sync(tar);
  if (!out) return std::move(out).error();
  if (!out->success()) return core::Error::make("tar failed: " + out->describe());
  BusyboxImage image;
  image.layer = std::move(out->out);
  auto layer_digest = registry::compute_sha256_digest(image.layer);
  nlohmann::json cfg = {{"architecture", "amd64"},
                        {"os", "linux"},
                        {"config", config},
                        {"rootfs", {{"type", "layers"}, {"diff_ids", {layer_digest}}}}};
  image.config = cfg.dump();
  nlohmann::json manifest = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.oci.image.config.v1+json"},
        {"digest", registry::compute_sha256_digest(image.config)},
        {"size", image.config.size()}}},
      {"layers",
       {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"},
         {"digest", layer_digest},
         {"size", image.layer.size()}}}}};
  image.manifest = manifest.dump();
  return image;
}

// Stores the image in `cache` the way a pull of `reference` would have.
inline core::Task<core::Status> store_image(registry::BlobCache& cache, std::string reference,
                                            const BusyboxImage& image) {
  // (No braced list in this coroutine: g++ 12 miscompiles those.)
  auto put_config = co_await cache.put(registry::compute_sha256_digest(image.config), registry::as_bytes(image.config));
  if (!put_config) co_return put_config;
  auto put_layer = co_await cache.put(registry::compute_sha256_digest(image.layer), registry::as_bytes(image.layer));
  if (!put_layer) co_return put_layer;
  co_return co_await cache.put("manifest:" + reference, registry::as_bytes(image.manifest));
}

// Every directory of the runtime under `root`, with an in-memory blob cache,
// so a test never writes to the host's state directories.
inline OciRuntimeConfig runtime_config_in(const std::filesystem::path& root) {
  OciRuntimeConfig c;
  c.state_dir = root / "containers";
  c.rootfs_dir = root / "rootfs";
  c.bundle_dir = root / "bundles";
  c.cache_dir = root / "cache";
  c.volume_dir = root / "volumes";
  c.exec_dir = root / "exec";
  c.cache = registry::CacheConfig{registry::MemoryCacheConfig{}};
  return c;
}

}  // namespace korvan::agent::oci_testing
