#include "bin/runtime/src/commands/pull.hpp"

#include <cstdio>
#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/auth/resolver.hpp"
#include "core/src/writable_dir.hpp"
#include "observability/src/log.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/client.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/local_registry.hpp"

namespace korvan::cli {

namespace {

constexpr std::string_view kLog = "korvan_runtime::commands::registry";

std::string short_digest(const std::string& digest) { return digest.substr(0, 19); }

std::string megabytes(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", bytes / 1024.0 / 1024.0);
  return buf;
}

}  // namespace

core::Task<core::Status> pull_image_to_store(std::string image, std::filesystem::path base_dir,
                                             std::ostream& out) {
  KORVAN_INFO(kLog, "Pulling image from registry", {{"image", image}});
  out << "Pulling " << image << "..." << std::endl;

  std::error_code ec;
  std::filesystem::create_directories(base_dir / "cache", ec);
  if (ec) {
    co_return registry::io_error("failed to create " + (base_dir / "cache").string(), ec.value())
        .with_context("Failed to create cache directory");
  }
  // The store must take the image before anything is downloaded for it (a
  // store not made yet will be made in the state directory).
  const auto store_dir = std::filesystem::is_directory(base_dir / "registry", ec) ? base_dir / "registry" : base_dir;
  if (auto writable = core::ensure_writable_dir(store_dir, "--state-dir"); !writable)
    co_return std::move(writable).error().with_context("Failed to open local registry");
  // The blobs pass through memory only: the store below keeps the image.
  auto cache = std::make_shared<registry::MemoryBlobCache>();
  registry::RegistryClient client(cache);

  core::auth::AuthResolver resolver{core::auth::AuthConfig{}};
  if (resolver.load_error()) {
    KORVAN_DEBUG("korvan_core::auth::resolver", "Failed to load Docker config, using anonymous auth as fallback");
  }
  auto credentials = registry::RegistryCredentials::from(resolver.resolve_for_image(image));

  out << "Fetching manifest..." << std::endl;
  auto pulled = co_await client.pull_manifest(image, credentials);
  if (!pulled) co_return std::move(pulled).error().with_context("Failed to pull manifest");
  const auto& manifest = pulled->manifest;
  std::int64_t total = 0;
  for (const auto& layer : manifest.layers) total += layer.size;
  out << "  Manifest: " << short_digest(pulled->digest) << " (" << manifest.layers.size() << " layers)\n"
      << "  Total size: " << megabytes(static_cast<double>(total)) << " MB\n\n"
      << "Pulling layers..." << std::endl;

  auto layers = co_await client.pull_image_layers(image, credentials);
  if (!layers) co_return std::move(layers).error().with_context("Failed to pull image layers");
  out << "  Downloaded " << layers->size() << " layers" << std::endl;

  // Every blob arrives before the store changes, so a failed download
  // leaves nothing behind in it.
  auto config = co_await client.pull_blob(image, manifest.config.digest, credentials, manifest.config.size);
  if (!config) co_return std::move(config).error().with_context("Failed to pull config blob");

  auto store = co_await registry::LocalRegistry::load_index(base_dir / "registry");
  if (!store) co_return std::move(store).error().with_context("Failed to open local registry");
  // Blobs this pull adds are removed again if the image cannot be completed:
  // without its manifest nothing refers to them.
  std::vector<std::filesystem::path> added;
  auto forget_added = [&added] {
    std::error_code rec;
    for (const auto& path : added) std::filesystem::remove(path, rec);
  };
  // The blobs in store order, each with the digest its descriptor names:
  // the layers, then the configuration.
  std::vector<std::pair<const registry::Bytes*, std::string>> blobs;
  for (size_t i = 0; i < layers->size(); ++i) blobs.emplace_back(&(*layers)[i].data, manifest.layers[i].digest);
  blobs.emplace_back(&*config, manifest.config.digest);
  for (size_t i = 0; i < blobs.size(); ++i) {
    const registry::Bytes* data = blobs[i].first;
    const bool is_config = i + 1 == blobs.size();
    // Checks the digest's form before it names a path.
    bool existed = (*store)->stored_blob_file(blobs[i].second).has_value();
    auto digest = co_await (*store)->put_blob(registry::ByteView(*data));
    if (!digest) {
      forget_added();
      co_return std::move(digest).error().with_context(is_config ? "Failed to store config blob"
                                                                 : "Failed to store layer blob");
    }
    if (!existed) added.push_back((*store)->blob_path(*digest));
    if (!is_config) {
      out << "  Layer " << i + 1 << ": " << short_digest(*digest) << " ("
          << megabytes(static_cast<double>(data->size())) << " MB)" << std::endl;
    }
  }

  auto [name, tag] = registry::split_store_reference(image);
  // The manifest is stored exactly as the registry sent it, so its digest in
  // the store is the registry's digest.
  auto stored = co_await (*store)->put_manifest(name, tag, registry::as_bytes(pulled->bytes));
  if (!stored) {
    forget_added();
    co_return std::move(stored).error().with_context("Failed to store manifest");
  }

  out << "\nPull complete!\n"
      << "  Image: " << name << ":" << tag << "\n"
      << "  Digest: " << pulled->digest << "\n"
      << "  Layers: " << layers->size() << std::endl;
  co_return core::ok();
}

core::Task<core::Status> run_pull(const PullArgs& args, const Cli& cli) {
  // The store export and import read: "registry" in the state directory.
  co_return co_await pull_image_to_store(args.image, cli.state_dir, std::cout);
}

}  // namespace korvan::cli
