#pragma once
// The pull command: fetches an image from its registry into the local image
// store ("registry" inside the base directory), printing progress.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/src/async.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// Where pull keeps its store, whatever --state-dir says.
inline constexpr std::string_view kPullBaseDir = "/var/lib/korvan";

// Pulls `image` into the store under `base_dir`, writing progress to `out`.
// Credentials come from the Docker client configuration of the user.
core::Task<core::Status> pull_image_to_store(std::string image, std::filesystem::path base_dir,
                                             std::ostream& out);

}  // namespace korvan::cli
