#pragma once
// The local image store as a source of images for the OCI back-end.
//
// `korvan pull` and `korvan import` keep images in a local store (an OCI
// layout with an index of names and tags). A container back-end pulls through
// its blob cache; `adopt_stored_image` copies a stored image into that cache
// under the keys a registry pull would have used ("manifest:" + reference,
// then every blob by digest), so an imported image deploys with no registry
// at all. Every blob is checked against its digest on the way.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/cache.hpp"

namespace korvan::agent {

// True once the stored image is in `cache`; false when the store (a missing
// directory included) does not hold it. Fails when the store holds the image
// but it cannot be read whole, or the cache refuses it.
core::Task<core::Result<bool>> adopt_stored_image(std::filesystem::path store, std::string image,
                                                  registry::BlobCache& cache);

}  // namespace korvan::agent
