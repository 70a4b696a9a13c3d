#pragma once
// Helpers of `wasm export`: the module name taken from an artifact name or
// reference, and the index.json of the image layout it writes.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::cli {

// The text after the last '/', cut before the first ':' and then the first
// '@': "ghcr.io/org/app:v1" gives "app". May be empty.
std::string artifact_module_name(std::string_view text);

// index.json naming the one manifest, members sorted by key, two-space indent.
std::string wasm_layout_index_json(std::string_view name, std::string_view manifest_digest,
                                   std::uint64_t manifest_size);

}  // namespace korvan::cli
