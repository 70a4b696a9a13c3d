#include "agent/src/image_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "registry/src/local_registry.hpp"
#include "registry/src/manifest.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

// Copies the store's blob `digest` (the file `file`) into `sink` a piece at a
// time, hashing it on the way: a blob of any size passes through without
// being held in memory whole. Blocks.
core::Status copy_blob(const fs::path& file, const std::string& digest, registry::BlobPut& sink) {
  core::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return core::Error::from_errno(errno).with_context("failed to open " + file.string());
  core::Sha256 hash;
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno).with_context("failed to read " + file.string());
    }
    if (r == 0) break;
    hash.update(buf.data(), static_cast<std::size_t>(r));
    KORVAN_TRY(sink.write(std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(r))));
  }
  std::string got = hash.finish_digest();
  if (got != digest) return core::Error::make("stored blob " + digest + " does not match its digest (got " + got + ")");
  return core::ok();
}

}  // namespace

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
    // In pieces, checked against its digest on the way.
    auto started = co_await cache.begin_put(digest);
    if (!started.has_value()) co_return std::move(started).error().with_context("Failed to cache blob " + digest);
    registry::BlobPut& sink = **started;
    const fs::path file = local.blob_path(digest);
    auto copied = co_await core::run_blocking([&] { return copy_blob(file, digest, sink); });
    if (!copied.has_value())
      co_return std::move(copied).error().with_context("Failed to read blob " + digest + " of image '" + image + "'");
    auto put = co_await sink.commit();
    if (!put.has_value()) co_return std::move(put).error().with_context("Failed to cache blob " + digest);
  }
  // The manifest last: a cache that has it has every blob it names.
  auto put = co_await cache.put(std::string(registry::kManifestKeyPrefix) + image, registry::ByteView(*manifest_bytes));
  if (!put.has_value()) co_return std::move(put).error().with_context("Failed to cache the manifest of '" + image + "'");
  co_return true;
}

}  // namespace korvan::agent
