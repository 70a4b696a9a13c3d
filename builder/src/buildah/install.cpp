#include "builder/src/buildah/install.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "builder/src/buildah/executor.hpp"
#include "core/src/process.hpp"
#include "core/src/utf8.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;
using core::Task;

namespace {

constexpr std::string_view kTarget = "korvan_builder::buildah::install";

std::optional<fs::path> home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

core::ProcessOptions captured(std::vector<std::string> argv) {
  core::ProcessOptions p;
  p.argv = std::move(argv);
  p.in = core::Stdio::null();  // a version query reads nothing of ours
  return p;
}

// The value of the first line of `path` that begins with `key`, without
// surrounding double quotes, lower-cased.
std::optional<std::string> release_value(const fs::path& path, std::string_view key) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    while (!v.empty() && v.front() == '"') v.erase(v.begin());
    while (!v.empty() && v.back() == '"') v.pop_back();
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> version_parts(std::string_view v) {
  v = v.substr(0, v.find('-'));
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = v.find('.', start);
    auto piece = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

BuildahInstallError install_error(BuildahInstallError::Kind kind, std::string text) {
  BuildahInstallError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

}  // namespace

std::string BuildahInstallError::message() const {
  switch (kind) {
    case Kind::NotInstalled: return "Buildah not found. " + BuildahInstaller::install_instructions();
    case Kind::VersionTooOld:
      return "Buildah version " + found + " is below minimum required version " + required;
    case Kind::VersionParseFailed: return "Failed to parse buildah version output: " + text;
    case Kind::ExecutionFailed: return "Failed to execute buildah: " + text;
  }
  return {};
}

BuildahInstaller BuildahInstaller::create() { return BuildahInstaller(home_directory()); }

BuildahInstaller::BuildahInstaller(std::optional<fs::path> home)
    : home_(std::move(home)),
      install_dir_(home_ ? *home_ / ".korvan" / "bin" : fs::path("/usr/local/lib/korvan")),
      check_ownership_(::geteuid() == 0) {}

std::vector<fs::path> BuildahInstaller::candidate_paths() const {
  if (candidates_) return *candidates_;
  std::vector<fs::path> all{install_dir_ / "buildah"};
  if (home_) all.push_back(*home_ / ".korvan" / "bin" / "buildah");
  for (const char* p : {"/usr/local/lib/korvan/buildah", "/usr/bin/buildah", "/usr/local/bin/buildah", "/bin/buildah"})
    all.emplace_back(p);
  std::vector<fs::path> out;
  for (auto& p : all)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  return out;
}

bool BuildahInstaller::is_usable_candidate(const fs::path& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!check_ownership_) return true;
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    KORVAN_WARN(kTarget, "Skipping buildah candidate not owned by root or writable by others: " + path.string());
    return false;
  }
  return true;
}

// The answer of one "--version" run (a plain function: g++ 12 miscompiles
// some temporaries inside coroutines).
InstallResult<std::string> version_from(const core::Result<core::ProcessOutput>& run) {
  if (!run) return install_error(BuildahInstallError::Kind::ExecutionFailed, run.error().flat());
  if (!run->status.success())
    return install_error(BuildahInstallError::Kind::ExecutionFailed,
                         "buildah --version failed: " + trim_text(core::lossy_utf8(run->err)));
  return BuildahInstaller::parse_version(core::lossy_utf8(run->out));
}

Task<InstallResult<std::string>> BuildahInstaller::get_version(fs::path program) {
  auto opts = captured(std::vector<std::string>{program.string(), std::string("--version")});
  auto run = co_await core::run_process(std::move(opts));
  co_return version_from(run);
}

InstallResult<std::string> BuildahInstaller::parse_version(std::string_view output) {
  const std::string trimmed = trim_text(output);
  std::string lower = trimmed;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto failed = [&] {
    return install_error(BuildahInstallError::Kind::VersionParseFailed, "Could not parse version from: " + trimmed);
  };
  auto at = lower.find("version");
  if (at == std::string::npos) return failed();
  std::size_t i = at + 7;
  while (i < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[i]))) ++i;
  std::size_t j = i;
  while (j < trimmed.size()) {
    unsigned char c = trimmed[j];
    if (!(std::isalnum(c) || c == '-' || c == '.') || c >= 0x80) break;
    ++j;
  }
  std::string run = trimmed.substr(i, j - i);
  while (!run.empty() && run.back() == '-') run.pop_back();
  if (run.find('.') == std::string::npos) return failed();
  return run;
}

bool BuildahInstaller::version_meets_minimum(std::string_view version, std::string_view minimum) {
  auto v = version_parts(version);
  if (!v) return false;
  auto m = version_parts(minimum);
  if (!m) return true;
  for (std::size_t i = 0; i < std::min(v->size(), m->size()); ++i)
    if ((*v)[i] != (*m)[i]) return (*v)[i] > (*m)[i];
  return v->size() >= m->size();
}

std::string BuildahInstaller::install_instructions() {
  return install_instructions_from("/etc/os-release", "/etc/lsb-release");
}

std::string BuildahInstaller::install_instructions_from(const fs::path& os_release, const fs::path& lsb_release) {
  auto id = release_value(os_release, "ID=");
  if (!id) id = release_value(lsb_release, "DISTRIB_ID=");
  const std::string v = id.value_or("");
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), v) != names.end();
  };
  if (id) {
    if (is({"ubuntu", "debian", "pop", "mint", "elementary"})) return "Install with: sudo apt install buildah";
    if (is({"fedora", "centos", "rhel", "rocky", "alma"})) return "Install with: sudo dnf install buildah";
    if (is({"arch", "manjaro", "endeavouros"})) return "Install with: sudo pacman -S buildah";
    if (is({"suse", "opensuse"})) return "Install with: sudo zypper install buildah";
    if (is({"alpine"})) return "Install with: sudo apk add buildah";
    if (is({"void"})) return "Install with: sudo xbps-install buildah";
    if (is({"gentoo"})) return "Install with: sudo emerge app-containers/buildah";
  }
  return "Install buildah using your distribution's package manager.\n"
         "Common commands:\n"
         "- Debian/Ubuntu: sudo apt install buildah\n"
         "- Fedora/RHEL: sudo dnf install buildah\n"
         "- Arch: sudo pacman -S buildah\n"
         "- openSUSE: sudo zypper install buildah";
}

Task<std::optional<fs::path>> BuildahInstaller::find_in_path() const {
  // (Argument lists are built outside the co_await: g++ 12 cannot keep an
  // initializer list's array alive across a suspension.)
  auto which_opts = captured(std::vector<std::string>{which_, std::string("buildah")});
  auto which = co_await core::run_process(std::move(which_opts));
  if (!which) co_return std::nullopt;
  if (which->status.success()) {
    auto named = trim_text(core::lossy_utf8(which->out));
    if (!named.empty()) co_return fs::path(named);
  }
  auto sh_opts = captured(std::vector<std::string>{sh_, std::string("-c"), std::string("command -v buildah")});
  auto sh = co_await core::run_process(std::move(sh_opts));
  if (!sh || !sh->status.success()) co_return std::nullopt;
  auto path = trim_text(core::lossy_utf8(sh->out));
  if (path.empty()) co_return std::nullopt;
  co_return fs::path(path);
}

Task<std::optional<BuildahInstallation>> BuildahInstaller::find_existing() const {
  for (const auto& path : candidate_paths()) {
    KORVAN_TRACE(kTarget, "Checking for buildah at: " + path.string());
    if (!is_usable_candidate(path)) continue;
    auto version = co_await get_version(path);
    if (auto* v = std::get_if<std::string>(&version)) {
      KORVAN_INFO(kTarget, "Found buildah at " + path.string() + " (version " + *v + ")");
      co_return BuildahInstallation{path, *v};
    }
    KORVAN_DEBUG(kTarget, "Found buildah at " + path.string() + " but couldn't get version: " +
                              std::get<BuildahInstallError>(version).message());
  }
  auto found = co_await find_in_path();
  if (!found) co_return std::nullopt;
  // The search path names a program of the user's choosing; as root the same
  // ownership rule holds for it as for the fixed places.
  if (check_ownership_ && !is_usable_candidate(*found)) co_return std::nullopt;
  auto answer = co_await get_version(*found);
  if (auto* v = std::get_if<std::string>(&answer)) {
    KORVAN_INFO(kTarget, "Found buildah in PATH at " + found->string() + " (version " + *v + ")");
    co_return BuildahInstallation{*found, *v};
  }
  KORVAN_DEBUG(kTarget, "Found buildah in PATH at " + found->string() + " but couldn't get version: " +
                            std::get<BuildahInstallError>(answer).message());
  co_return std::nullopt;
}

Task<InstallResult<BuildahInstallation>> BuildahInstaller::locate() const {
  auto found = co_await find_existing();
  if (!found) {
    KORVAN_WARN(kTarget, "Buildah not found on system");
    co_return install_error(BuildahInstallError::Kind::NotInstalled, {});
  }
  if (!version_meets_minimum(found->version, kMinBuildahVersion)) {
    KORVAN_WARN(kTarget, "Found buildah " + found->version + " but minimum required version is " +
                             std::string(kMinBuildahVersion));
    auto e = install_error(BuildahInstallError::Kind::VersionTooOld, {});
    e.found = found->version;
    e.required = std::string(kMinBuildahVersion);
    co_return e;
  }
  KORVAN_INFO(kTarget, "Using buildah " + found->version + " at " + found->path.string());
  co_return std::move(*found);
}

}  // namespace korvan::builder
