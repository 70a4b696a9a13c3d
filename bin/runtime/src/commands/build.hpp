#pragma once
// Pieces of `korvan build` that stand on their own.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/src/runtime_templates.hpp"
#include "core/src/error.hpp"

namespace korvan::cli {

// The runtime template a project's files suggest, looking only in `context`
// itself (the first rule that matches wins; none: no template).
std::optional<builder::RuntimeTemplate> detect_runtime_template(const std::filesystem::path& context);

// "KEY=VALUE" texts split at the first "="; a later key replaces an earlier
// one; a text without "=" is skipped with a warning line on `warnings`.
std::map<std::string, std::string> parse_build_args(const std::vector<std::string>& args, std::ostream& warnings);

// Whether the user `euid` can build with buildah: root can; another user
// needs subordinate user and group ids in `subuid` and `subgid` (buildah's
// user namespace). Otherwise one plain error naming the user, the files and
// how to go on.
core::Status check_build_privileges(unsigned euid, const std::filesystem::path& subuid = "/etc/subuid",
                                    const std::filesystem::path& subgid = "/etc/subgid");

}  // namespace korvan::cli
