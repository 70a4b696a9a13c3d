#pragma once
// Pieces of `korvan build` that stand on their own.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "builder/src/runtime_templates.hpp"

namespace korvan::cli {

// The runtime template a project's files suggest, looking only in `context`
// itself (the first rule that matches wins; none: no template).
std::optional<builder::RuntimeTemplate> detect_runtime_template(const std::filesystem::path& context);

// "KEY=VALUE" texts split at the first "="; a later key replaces an earlier
// one; a text without "=" is skipped with a warning line on `warnings`.
std::map<std::string, std::string> parse_build_args(const std::vector<std::string>& args, std::ostream& warnings);

}  // namespace korvan::cli
