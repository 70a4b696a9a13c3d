#pragma once
// Finding and loading the deployment spec of the commands that work on one
// (deploy, up, down, stop, validate, node). Log events go to the target
// korvan_runtime::util.
//
// find_spec_file: an explicit path is returned as given; otherwise the first
// of ".korvan.yml", ".korvan.yaml", "korvan.yml", "korvan.yaml" that exists in
// the directory, else the one regular file named "*.korvan.yml" or
// "*.korvan.yaml" there (none or several is an error listing what was found).
//
// load_spec reads the file (regular files only, at most kMaxSpecBytes) and
// runs parse_and_validate_spec; any failure becomes
// "Failed to parse spec file: <path>" with the SpecError as its cause.
// Both are blocking and keep no state.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/src/error.hpp"
#include "spec/src/errors.hpp"
#include "spec/src/types.hpp"

namespace korvan::cli {

// Larger spec files are refused before they are read into memory.
inline constexpr std::size_t kMaxSpecBytes = 4 * 1024 * 1024;

// The text of a spec file, read as load_spec reads it: regular files only,
// at most kMaxSpecBytes, valid UTF-8. A failure is the SpecError of kind Io,
// naming the path ("IO error reading <path>: ...").
std::variant<std::string, spec::SpecError> read_spec_text(const std::filesystem::path& path);

core::Result<std::filesystem::path> find_spec_file(const std::optional<std::filesystem::path>& explicit_path,
                                                   const std::filesystem::path& dir = ".");

core::Result<spec::DeploymentSpec> load_spec(const std::filesystem::path& path);
// load_spec for a run with the --host-network choice: with `host_network` the
// spec must also pass spec::check_host_network (its services share the host's
// ports), else it fails as "Spec file <path> cannot run with --host-network"
// with the SpecError as its cause.
core::Result<spec::DeploymentSpec> load_spec(const std::filesystem::path& path, bool host_network);

// "  - <path>" per path, in order.
std::vector<std::string> format_spec_list(const std::vector<std::filesystem::path>& paths);

}  // namespace korvan::cli
