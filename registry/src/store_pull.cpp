#include "registry/src/store_pull.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/async_semaphore.hpp"
#include "core/src/process.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"
#include "registry/src/errors.hpp"
#include "registry/src/local_registry.hpp"

namespace korvan::registry {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "korvan_registry::client";

using core::Error;
using core::Result;
using core::Task;

// The downloads of one pull. Each reports here exactly once, whatever happens
// to it; `all_done` fires when every one has reported. The first failure
// raises `cancel`, which stops the others at their next piece. Guarded by
// `mu`: downloads finish on any thread of the pool.
struct Downloads {
  explicit Downloads(std::size_t count) : results(count), remaining(count) {}

  std::mutex mu;
  std::vector<std::optional<Result<std::uint64_t>>> results;  // bytes written
  std::size_t remaining;
  std::optional<std::size_t> first_failure;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  core::AsyncEvent all_done;

  void finish(std::size_t index, Result<std::uint64_t> result) {
    bool last = false;
    {
      std::lock_guard lock(mu);
      if (!result && !first_failure) {
        first_failure = index;
        cancel->store(true);
      }
      results[index].emplace(std::move(result));
      last = --remaining == 0;
    }
    if (last) all_done.set();
  }
};

// How much of a blob is written before the disk is asked to start on it.
constexpr std::uint64_t kWritebackStep = 8u << 20;

core::Status write_fully(int fd, std::string_view chunk, const fs::path& path) {
  while (!chunk.empty()) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LocalRegistryError::io(io_error("failed to write " + path.string(), errno));
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

// One blob into its staging file: streamed, verified by the client, then
// synced, so that the rename that follows publishes content that is on disk.
Task<Result<std::uint64_t>> download_to_file(RegistryClient client, std::string image, ContentDescriptor blob,
                                             RegistryCredentials credentials, fs::path file,
                                             DownloadCancel cancel) {
  // The digest comes from the registry's manifest and names a file: only
  // the one well-formed shape may do that.
  if (!core::is_sha256_digest(blob.digest)) {
    co_return RegistryError::cache(CacheError::invalid_digest("not a sha256 digest: " + blob.digest));
  }
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) co_return LocalRegistryError::io(io_error("failed to create " + file.string(), errno));
  std::uint64_t written = 0;
  std::uint64_t handed_to_disk = 0;
  const int raw = fd.get();
  auto streamed = co_await client.stream_blob(
      image, blob, credentials,
      [raw, &file, &written, &handed_to_disk](std::string_view chunk) -> core::Status {
        KORVAN_TRY(write_fully(raw, chunk, file));
        written += chunk.size();
        // The disk starts on what has arrived while the rest is still on
        // its way, so the sync at the end waits for the last piece only.
        // Only a hint: a failure here shows up in the sync.
        if (written - handed_to_disk >= kWritebackStep) {
          ::sync_file_range(raw, static_cast<off_t>(handed_to_disk), static_cast<off_t>(written - handed_to_disk),
                            SYNC_FILE_RANGE_WRITE);
          handed_to_disk = written;
        }
        return core::ok();
      },
      cancel);
  if (!streamed) co_return std::move(streamed).error();
  int synced = co_await core::run_blocking([raw] { return ::fsync(raw) == 0 ? 0 : errno; });
  if (synced != 0) co_return LocalRegistryError::io(io_error("failed to sync " + file.string(), synced));
  co_return written;
}

Task<void> download_into(RegistryClient client, std::string image, ContentDescriptor blob,
                         RegistryCredentials credentials, fs::path file, std::shared_ptr<Downloads> downloads,
                         std::size_t index) {
  // Whatever ends this download, the pull hears of it: one that died without
  // a word would leave the pull waiting forever.
  std::optional<Result<std::uint64_t>> result;
  try {
    result.emplace(co_await download_to_file(client, image, blob, credentials, file, downloads->cancel));
  } catch (const std::exception& e) {
    result.emplace(RegistryError::oci(Error::make("Failed to pull blob " + blob.digest + ": " + e.what())));
  }
  downloads->finish(index, std::move(*result));
}

// One distinct blob of the image: where it comes from and how it stands.
struct Blob {
  ContentDescriptor descriptor;
  bool stored = false;                     // held by the store before this pull
  std::optional<std::size_t> download;     // its slot in Downloads when fetched
  bool adopted = false;                    // offered to the store (once)
  std::uint64_t size = 0;                  // bytes, once known
};

StorePullHook& store_pull_hook() {
  static StorePullHook hook;
  return hook;
}

Task<core::Status> run_store_pull_hook(const std::string& image, std::string_view step) {
  const StorePullHook& hook = store_pull_hook();
  if (!hook) co_return core::ok();
  co_return co_await hook(image, std::string(step));
}

}  // namespace

void set_store_pull_hook_for_test(StorePullHook hook) { store_pull_hook() = std::move(hook); }

Task<Result<StorePullResult>> pull_into_store(RegistryClient client, fs::path store_root, std::string image,
                                              RegistryCredentials credentials, StorePullProgress progress) {
  auto pulled_r = co_await client.pull_manifest(image, credentials);
  if (!pulled_r) co_return std::move(pulled_r).error().with_context("Failed to pull manifest");
  const PulledManifest pulled = std::move(*pulled_r);
  const ManifestRecord& manifest = pulled.manifest;
  if (progress.manifest_fetched) progress.manifest_fetched(pulled);

  auto store_r = co_await LocalRegistry::load_index(store_root);
  if (!store_r) co_return std::move(store_r).error().with_context("Failed to open local registry");
  const LocalRegistry& store = **store_r;
  // Declared before the downloads and destroyed after them: the staging
  // directory, with whatever a failed pull left in it, goes when the pull
  // ends, however it ends.
  auto staging_r = co_await core::run_blocking([&store] { return store.open_blob_staging(); });
  if (!staging_r) co_return std::move(staging_r).error().with_context("Failed to open local registry");
  const BlobStaging staging = std::move(*staging_r);

  // The distinct blobs in store order (layers, then the configuration); a
  // digest named twice is fetched and stored once.
  std::vector<Blob> blobs;
  std::map<std::string, std::size_t> by_digest;
  std::vector<std::size_t> layer_blob;  // manifest layer -> index in `blobs`
  auto add_blob = [&](const ContentDescriptor& d) {
    auto [it, inserted] = by_digest.try_emplace(d.digest, blobs.size());
    if (inserted) blobs.push_back(Blob{d, false, std::nullopt, false, 0});
    return it->second;
  };
  for (const auto& layer : manifest.layers) layer_blob.push_back(add_blob(layer));
  const std::size_t config_blob = add_blob(manifest.config);

  // Which blobs the store holds already. Digests that are not sha256 fail
  // later, in the client, with the error of the step they belong to.
  co_await core::run_blocking([&] {
    for (auto& blob : blobs) {
      if (!store.has_blob(blob.descriptor.digest)) continue;
      blob.stored = true;
      std::error_code ec;
      auto size = fs::file_size(store.blob_path(blob.descriptor.digest), ec);
      blob.size = ec ? 0 : size;
    }
  });

  KORVAN_INFO(kLog, "pulling image layers", {{"image", image}, {"layer_count", manifest.layers.size()}});
  std::size_t to_fetch = 0;
  for (auto& blob : blobs) {
    if (!blob.stored) blob.download = to_fetch++;
  }
  auto downloads = std::make_shared<Downloads>(to_fetch);
  if (to_fetch > 0) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < manifest.layers.size(); ++i) {
      const auto& layer = manifest.layers[i];
      KORVAN_DEBUG(kLog, "pulling layer",
                   {{"layer", i}, {"digest", layer.digest}, {"media_type", layer.media_type}, {"size", layer.size}});
    }
    // Started in store order, so with the client's three permits the first
    // layers arrive first.
    for (const auto& blob : blobs) {
      if (!blob.download) continue;
      core::spawn(ex,
                  download_into(client, image, blob.descriptor, credentials,
                                staging.file_for(blob.descriptor.digest), downloads, *blob.download),
                  "pull blob into store");
    }
    // Every download is waited for, failed or not: none may still be writing
    // into the staging directory when it is removed.
    co_await downloads->all_done.wait();
  }
  {
    std::lock_guard lock(downloads->mu);
    if (downloads->first_failure) {
      const std::size_t slot = *downloads->first_failure;
      std::size_t failed = 0;
      while (blobs[failed].download != slot) ++failed;
      Error error = std::move(*downloads->results[slot]).error();
      const std::error_code code = error.code();
      if (failed == config_blob && std::count(layer_blob.begin(), layer_blob.end(), config_blob) == 0) {
        co_return std::move(error).with_context("Failed to pull config blob");
      }
      std::size_t layer = 0;
      while (layer_blob[layer] != failed) ++layer;
      co_return std::move(error)
          .with_context("Failed to pull layer " + std::to_string(layer) + " (" + blobs[failed].descriptor.digest +
                            ") of " + image,
                        code)
          .with_context("Failed to pull image layers");
    }
    for (auto& blob : blobs) {
      if (blob.download) blob.size = **downloads->results[*blob.download];
    }
  }
  KORVAN_INFO(kLog, "image pull complete", {{"image", image}, {"layers_pulled", manifest.layers.size()}});
  if (progress.layers_downloaded) progress.layers_downloaded(manifest.layers.size());

  // A failed pull takes out again only the blobs it put in the store itself,
  // and of those only what no recorded manifest names: a blob another pull
  // or import stored, or used for an image it recorded, stays.
  std::vector<std::string> put_in;
  auto fail = [&](Error error) -> Task<Error> {
    auto removed = co_await core::run_blocking([&] { return store.remove_unreferenced_blobs(put_in); });
    if (!removed) {
      KORVAN_WARN(kLog, "failed to remove the blobs of a failed pull",
                  {{"image", image}, {"error", removed.error().flat()}});
    }
    co_return std::move(error);
  };
  // Puts a downloaded blob in the store; one stored before is left alone.
  // The staged copy stays until the pull ends, in case the blob leaves the
  // store again before the manifest is recorded. Blocking.
  auto adopt = [&](Blob& blob) -> core::Status {
    if (!blob.download || blob.adopted) return core::ok();
    const std::string& digest = blob.descriptor.digest;
    const bool moved =
        KORVAN_TRY(store.adopt_blob(staging.file_for(digest), digest, LocalRegistry::StagedCopy::Keep));
    if (moved) put_in.push_back(digest);
    blob.adopted = true;  // a digest named twice is adopted once
    return core::ok();
  };
  if (auto hooked = co_await run_store_pull_hook(image, "adopt"); !hooked) {
    co_return std::move(hooked).error().with_context("Failed to store layer blob");
  }
  for (std::size_t i = 0; i < manifest.layers.size(); ++i) {
    Blob& blob = blobs[layer_blob[i]];
    if (auto adopted = co_await core::run_blocking([&] { return adopt(blob); }); !adopted) {
      co_return co_await fail(std::move(adopted).error().with_context("Failed to store layer blob"));
    }
    if (progress.layer_stored) progress.layer_stored(i, blob.descriptor.digest, blob.size);
  }
  if (auto adopted = co_await core::run_blocking([&] { return adopt(blobs[config_blob]); }); !adopted) {
    co_return co_await fail(std::move(adopted).error().with_context("Failed to store config blob"));
  }
  if (!put_in.empty()) {
    auto synced = co_await core::run_blocking([&store] { return store.sync_blobs(); });
    if (!synced) co_return co_await fail(std::move(synced).error().with_context("Failed to store config blob"));
  }

  auto [name, tag] = split_store_reference(image);
  std::vector<NeededBlob> needed;
  for (const auto& blob : blobs) {
    needed.push_back({blob.descriptor.digest, blob.download ? staging.file_for(blob.descriptor.digest) : fs::path()});
  }
  if (auto hooked = co_await run_store_pull_hook(image, "manifest"); !hooked) {
    co_return co_await fail(std::move(hooked).error().with_context("Failed to store manifest"));
  }
  // The manifest is stored exactly as the registry sent it, so its digest in
  // the store is the registry's digest.
  auto stored = co_await store.put_manifest(name, tag, as_bytes(pulled.bytes), std::move(needed));
  if (!stored) co_return co_await fail(std::move(stored).error().with_context("Failed to store manifest"));
  co_return StorePullResult{std::move(name), std::move(tag), pulled.digest, manifest.layers.size(), to_fetch};
}

}  // namespace korvan::registry
