#pragma once
// What the end-to-end tests of `korvan deploy` with real runc share: the
// programs and peers such a deploy needs, and runc's view of the containers
// under a test's state directory.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvan::testing {

// The first of root, runc, WireGuard, the registry peers and busybox-static
// that this machine lacks, named as a test reports it; nothing when all are
// there. For KORVAN_REQUIRE(!missing, *missing).
std::optional<std::string> missing_for_deploy();

// runc's containers under `state` (its "runc" root): "name status" lines.
std::vector<std::string> runc_containers(const std::filesystem::path& state);
// Their names alone.
std::vector<std::string> runc_container_names(const std::filesystem::path& state);

}  // namespace korvan::testing
