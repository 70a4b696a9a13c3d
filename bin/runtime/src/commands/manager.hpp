#pragma once
// The management UI's deployment spec, written by `manager init`.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::cli {

// The manager image lives under this fixed account of a public registry; the
// tag is the requested version.
inline constexpr std::string_view kManagerImageRepository = "ghcr.io/korvan-project/korvan-manager";
inline constexpr std::string_view kManagerSpecFileName = "manager.korvan.yml";
// The deployment name the spec gives; status and stop find its containers by it.
inline constexpr std::string_view kManagerDeployment = "korvan-manager";

// "<repository>:<version>"
std::string manager_image(std::string_view version);
// The complete "manager.korvan.yml" text for `version` and `port`.
std::string manager_spec_text(std::string_view version, std::uint16_t port);

}  // namespace korvan::cli
