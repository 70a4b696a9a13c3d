#pragma once
// Pulling an image into the local image store as one operation: the registry
// client streams every blob straight into a staging file of the store,
// hashing it once on the way; the store takes each verified file by rename,
// told its digest rather than reading it again. No blob is ever held in memory
// whole, so memory use does not grow with the image.
//
// Store order: the layers in manifest order, then the configuration, then the
// manifest with its tag, last. Every blob is downloaded and verified before
// the first one enters the store, so a failed download leaves the store as it
// was: no blob, no staging file, no tag. A blob the store already holds with
// sound content is not downloaded again.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/client.hpp"

namespace korvan::registry {

// What the pull reports while it runs, in this order, each at most once
// except `layer_stored`. Called on the pulling task; a callback must not
// block for long (downloads may be running).
struct StorePullProgress {
  // The manifest is known; no blob has been fetched yet.
  std::function<void(const PulledManifest&)> manifest_fetched;
  // Every layer and the configuration are downloaded and verified (or were
  // already stored); none of the new ones is in the store yet.
  std::function<void(std::size_t layers)> layers_downloaded;
  // Layer `index` (counted from 0) is in the store under `digest`, `size`
  // bytes long.
  std::function<void(std::size_t index, const std::string& digest, std::uint64_t size)> layer_stored;
};

struct StorePullResult {
  std::string name;             // the image name the store keeps it under
  std::string tag;              // or the digest of a digest reference
  std::string manifest_digest;  // the registry's digest of the stored manifest
  std::size_t layers = 0;
  std::size_t blobs_downloaded = 0;  // blobs the store did not hold before
};

// Pulls `image` into the store under `store_root` (opened, and created when
// missing, once the manifest is known). At most as many downloads at once as
// the client allows (3). Errors carry the step that failed as their outermost
// message: "Failed to pull manifest", "Failed to open local registry",
// "Failed to pull image layers", "Failed to pull config blob", "Failed to
// store layer blob", "Failed to store config blob", "Failed to store
// manifest". When a step after the first blob entered the store fails, the
// blobs this pull put in the store itself are removed again, but only those
// that no manifest of the store's index names, decided under the index
// lock: a blob another pull or import stored or used beside this one stays.
core::Task<core::Result<StorePullResult>> pull_into_store(RegistryClient client,
                                                          std::filesystem::path store_root,
                                                          std::string image,
                                                          RegistryCredentials credentials,
                                                          StorePullProgress progress = {});

// Called with the image and the step about to run: "adopt" before the first
// blob enters the store, "manifest" before the manifest is stored. A failure
// is that step's failure. Lets a test put another command's work, or a
// fault, between the steps of a pull. Empty by default.
using StorePullHook = std::function<core::Task<core::Status>(std::string image, std::string step)>;
void set_store_pull_hook_for_test(StorePullHook hook);

}  // namespace korvan::registry
