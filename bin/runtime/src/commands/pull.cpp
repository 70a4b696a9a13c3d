#include "bin/runtime/src/commands/pull.hpp"

#include <cstdio>
#include <iostream>

#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/auth/resolver.hpp"
#include "core/src/state_dir.hpp"
#include "core/src/trusted_path.hpp"
#include "core/src/writable_dir.hpp"
#include "observability/src/log.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/client.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/store_pull.hpp"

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

  // Root writes what it pulls below the state directory: not into one that
  // another user owns or can write, nor through a part of it that they made.
  // It is made 0700 when missing, as every command makes it.
  auto opened = co_await core::run_blocking(
      [&base_dir] { return core::open_state_dir(base_dir, core::StateDirAccess::Create); });
  if (!opened) co_return std::move(opened).error().with_context("Failed to open local registry");
  if (auto made = core::ensure_trusted_dir(base_dir / "cache", 0700); !made)
    co_return std::move(made).error().with_context("Failed to create cache directory");
  // The store must take the image before anything is downloaded for it (a
  // store not made yet will be made in the state directory).
  std::error_code ec;
  const auto store_dir = std::filesystem::is_directory(base_dir / "registry", ec) ? base_dir / "registry" : base_dir;
  if (auto writable = core::ensure_writable_dir(store_dir, "--state-dir"); !writable)
    co_return std::move(writable).error().with_context("Failed to open local registry");
  // The memory cache keeps only the manifest: blobs stream from the registry
  // straight into the store.
  auto cache = std::make_shared<registry::MemoryBlobCache>();
  registry::RegistryClient client(cache);

  core::auth::AuthResolver resolver = registry::make_auth_resolver();
  auto credentials = registry::RegistryCredentials::from(resolver.resolve_for_image(image));

  out << "Fetching manifest..." << std::endl;
  registry::StorePullProgress progress;
  progress.manifest_fetched = [&out](const registry::PulledManifest& pulled) {
    std::int64_t total = 0;
    for (const auto& layer : pulled.manifest.layers) total += layer.size;
    out << "  Manifest: " << short_digest(pulled.digest) << " (" << pulled.manifest.layers.size() << " layers)\n"
        << "  Total size: " << megabytes(static_cast<double>(total)) << " MB\n\n"
        << "Pulling layers..." << std::endl;
  };
  progress.layers_downloaded = [&out](std::size_t layers) {
    out << "  Downloaded " << layers << " layers" << std::endl;
  };
  progress.layer_stored = [&out](std::size_t index, const std::string& digest, std::uint64_t size) {
    out << "  Layer " << index + 1 << ": " << short_digest(digest) << " (" << megabytes(static_cast<double>(size))
        << " MB)" << std::endl;
  };
  auto pulled = co_await registry::pull_into_store(client, base_dir / "registry", image, std::move(credentials),
                                                   std::move(progress));
  if (!pulled) co_return std::move(pulled).error();

  out << "\nPull complete!\n"
      << "  Image: " << pulled->name << ":" << pulled->tag << "\n"
      << "  Digest: " << pulled->manifest_digest << "\n"
      << "  Layers: " << pulled->layers << std::endl;
  co_return core::ok();
}

core::Task<core::Status> run_pull(const PullArgs& args, const Cli& cli) {
  // The store export and import read: "registry" in the state directory.
  co_return co_await pull_image_to_store(args.image, cli.state_dir, std::cout);
}

}  // namespace korvan::cli
