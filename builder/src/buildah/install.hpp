#pragma once
// Finding a usable buildah. Nothing is ever downloaded or installed: the
// search looks at a fixed list of places, then asks the shell's program search
// (`which`, then `sh -c "command -v buildah"`), runs the first program found
// with "--version" and checks it against the minimum "1.28.0". The first
// program that answers its version decides: an older one is not passed over
// for a later candidate.
//
// Running as root, a candidate file that is not owned by root or that group
// or others may write is skipped: root must never execute a program that an
// unprivileged user could have replaced.
//
// Nothing is cached; every search starts processes anew, one at a time, on the
// caller's executor. Log target "korvan_builder::buildah::install".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/async.hpp"

namespace korvan::builder {

inline constexpr std::string_view kMinBuildahVersion = "1.28.0";

struct BuildahInstallError {
  enum class Kind { NotInstalled, VersionTooOld, VersionParseFailed, ExecutionFailed };
  Kind kind = Kind::NotInstalled;
  std::string found;     // VersionTooOld
  std::string required;  // VersionTooOld
  std::string text;      // VersionParseFailed, ExecutionFailed
  // "Buildah not found. {hint}", "Buildah version {found} is below minimum
  // required version {required}", "Failed to parse buildah version output:
  // {text}", "Failed to execute buildah: {text}".
  std::string message() const;
};

struct BuildahInstallation {
  std::filesystem::path path;
  std::string version;
};

// A value or the search's own error (held apart from core::Error so callers
// can tell the kinds apart and word the builder's error from the message).
template <class T>
using InstallResult = std::variant<T, BuildahInstallError>;

class BuildahInstaller {
 public:
  // Home directory from HOME (when set and not empty), else from the account
  // entry of our user id.
  static BuildahInstaller create();
  // With an explicit home directory (none: no home known).
  explicit BuildahInstaller(std::optional<std::filesystem::path> home);

  const std::filesystem::path& install_dir() const { return install_dir_; }
  std::string_view min_version() const { return kMinBuildahVersion; }

  // The fixed places, in search order, duplicates removed (no file access).
  std::vector<std::filesystem::path> candidate_paths() const;

  // The whole search with the version check.
  core::Task<InstallResult<BuildahInstallation>> locate() const;
  core::Task<std::optional<BuildahInstallation>> find_existing() const;
  core::Task<std::optional<std::filesystem::path>> find_in_path() const;
  static core::Task<InstallResult<std::string>> get_version(std::filesystem::path program);

  static InstallResult<std::string> parse_version(std::string_view output);
  static bool version_meets_minimum(std::string_view version, std::string_view minimum);
  // The distribution's install hint, from /etc/os-release, else /etc/lsb-release.
  static std::string install_instructions();
  static std::string install_instructions_from(const std::filesystem::path& os_release,
                                               const std::filesystem::path& lsb_release);

  // Replaces the fixed places (tests).
  void set_candidates_for_test(std::vector<std::filesystem::path> paths) { candidates_ = std::move(paths); }
  // Replaces the program-search step's programs (tests): `which` and `sh`.
  void set_search_programs_for_test(std::string which, std::string sh) {
    which_ = std::move(which);
    sh_ = std::move(sh);
  }
  // Applies the root-only ownership rule regardless of our user id (tests).
  void set_check_ownership_for_test(bool on) { check_ownership_ = on; }

  // May a candidate at `path` be run? False when it is not a regular file
  // (symbolic links followed), and, under the ownership rule, when it is not
  // owned by root or group or others may write it.
  bool is_usable_candidate(const std::filesystem::path& path) const;

 private:
  std::optional<std::filesystem::path> home_;
  std::filesystem::path install_dir_;
  std::optional<std::vector<std::filesystem::path>> candidates_;
  std::string which_ = "which";
  std::string sh_ = "sh";
  bool check_ownership_;
};

}  // namespace korvan::builder
