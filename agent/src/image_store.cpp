#include "agent/src/image_store.hpp"

#include <system_error>

#include "registry/src/local_registry.hpp"
#include "registry/src/manifest.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

core::Task<core::Result<bool>> adopt_stored_image(fs::path store, std::string image, registry::BlobCache& cache) {
  std::error_code ec;
  // Opening a store creates its directories: a missing one is not opened.
  if (!fs::is_directory(store, ec)) co_return false;
  auto [name, reference] = registry::split_store_reference(image);
  if (name.empty() || reference.empty()) co_return false;
  auto opened = co_await registry::LocalRegistry::load_index(store);
  if (!opened.has_value()) co_return std::move(opened).error().with_context("Failed to open the local image store");
  const auto& local = **opened;
  // Only an image stored under this very name counts.
  auto found = co_await local.find_manifest(name, reference);
  if (!found.has_value())
    co_return std::move(found).error().with_context("Failed to read image '" + image + "' from the local image store");
  if (!*found) co_return false;

  auto manifest_bytes = co_await local.get_manifest(name, reference);
  if (!manifest_bytes.has_value())
    co_return std::move(manifest_bytes).error().with_context("Failed to read image '" + image + "' from the local image store");
  auto manifest = registry::parse_manifest(
      std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest.has_value())
    co_return std::move(manifest).error().with_context("Failed to read image '" + image + "' from the local image store");

  std::vector<std::string> digests{manifest->config.digest};
  for (const auto& layer : manifest->layers) digests.push_back(layer.digest);
  for (const auto& digest : digests) {
    auto present = co_await cache.contains(digest);
    if (present.has_value() && *present) continue;
    auto blob = co_await local.get_blob(digest);  // checked against its digest
    if (!blob.has_value())
      co_return std::move(blob).error().with_context("Failed to read blob " + digest + " of image '" + image + "'");
    auto put = co_await cache.put(digest, registry::ByteView(*blob));
    if (!put.has_value()) co_return std::move(put).error().with_context("Failed to cache blob " + digest);
  }
  // The manifest last: a cache that has it has every blob it names.
  auto put = co_await cache.put(std::string(registry::kManifestKeyPrefix) + image, registry::ByteView(*manifest_bytes));
  if (!put.has_value()) co_return std::move(put).error().with_context("Failed to cache the manifest of '" + image + "'");
  co_return true;
}

}  // namespace korvan::agent
