#include "builder/src/buildah/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/async.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::string version_or_error(const InstallResult<std::string>& r) {
  if (auto* v = std::get_if<std::string>(&r)) return *v;
  return "ERR " + std::get<BuildahInstallError>(r).message();
}

TEST(BuildahInstaller, ParsesVersionOutput) {
  struct Case {
    std::string output, expected;
  };
  const std::vector<Case> cases = {
      {"buildah version 1.28.2 (image-spec 1.1.0-rc2, runtime-spec 1.0.2-dev)\n", "1.28.2"},
      {"BUILDAH VERSION 1.30.0", "1.30.0"},
      {"buildah version 1.28.0-dev", "1.28.0-dev"},
      {"buildah version 1.30.0-", "1.30.0"},
      {"  version\t 2.0 extra", "2.0"},
      {"Version: 1.30.0",
       "ERR Failed to parse buildah version output: Could not parse version from: Version: 1.30.0"},
      {"buildah 1.30.0", "ERR Failed to parse buildah version output: Could not parse version from: buildah 1.30.0"},
      {"version 130", "ERR Failed to parse buildah version output: Could not parse version from: version 130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(version_or_error(BuildahInstaller::parse_version(c.output)), c.expected);
  }
}

TEST(BuildahInstaller, ComparesVersionsWithTheMinimum) {
  struct Case {
    std::string version, minimum;
    bool meets;
  };
  const std::vector<Case> cases = {
      {"1.28.0", "1.28.0", true},    {"1.28.0.1", "1.28.0", true}, {"1.28", "1.28.0", false},
      {"1.27.9", "1.28.0", false},   {"1.28.0-rc1", "1.28.0", true}, {"1.28-rc1", "1.28.0", false},
      {"v1.30.0", "1.28.0", false},  {"1.30.0", "garbage", true},  {"2.0", "1.28.0", true},
      {"1.99999999999.0", "1.28.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " vs " + c.minimum);
    EXPECT_EQ(BuildahInstaller::version_meets_minimum(c.version, c.minimum), c.meets);
  }
}

TEST(BuildahInstaller, CandidatePathsDependOnTheHomeDirectory) {
  BuildahInstaller with_home(fs::path("/home/u"));
  EXPECT_EQ(with_home.install_dir(), fs::path("/home/u/.korvan/bin"));
  EXPECT_EQ(with_home.candidate_paths(),
            (std::vector<fs::path>{"/home/u/.korvan/bin/buildah", "/usr/local/lib/korvan/buildah", "/usr/bin/buildah",
                                   "/usr/local/bin/buildah", "/bin/buildah"}));
  BuildahInstaller no_home(std::nullopt);
  EXPECT_EQ(no_home.candidate_paths(), (std::vector<fs::path>{"/usr/local/lib/korvan/buildah", "/usr/bin/buildah",
                                                              "/usr/local/bin/buildah", "/bin/buildah"}));
}

TEST(BuildahInstaller, InstallHintFollowsTheDistribution) {
  struct Case {
    std::string os_release, lsb_release, hint;
  };
  const std::string generic =
      "Install buildah using your distribution's package manager.\nCommon commands:\n"
      "- Debian/Ubuntu: sudo apt install buildah\n- Fedora/RHEL: sudo dnf install buildah\n"
      "- Arch: sudo pacman -S buildah\n- openSUSE: sudo zypper install buildah";
  const std::vector<Case> cases = {
      {"NAME=x\nID=\"rhel\"\n", "", "Install with: sudo dnf install buildah"},
      {"ID_LIKE=debian\n", "DISTRIB_ID=Ubuntu\n", "Install with: sudo apt install buildah"},
      {"ID=linuxmint\n", "", generic},
      {"ID=alpine\r\n", "", "Install with: sudo apk add buildah"},
      {"", "", generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    TempDir dir;
    if (!c.os_release.empty()) write_file(dir / "os-release", c.os_release);
    if (!c.lsb_release.empty()) write_file(dir / "lsb-release", c.lsb_release);
    EXPECT_EQ(BuildahInstaller::install_instructions_from(dir / "os-release", dir / "lsb-release"), c.hint);
  }
}

// A fake buildah that answers "--version" with `answer` (or fails).
fs::path fake_buildah(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return path;
}

struct Found {
  std::string path, version, error;
};

Found locate(const BuildahInstaller& inst) {
  auto r = core::block_on(inst.locate());
  if (auto* e = std::get_if<BuildahInstallError>(&r)) return {"", "", e->message()};
  auto& ok = std::get<BuildahInstallation>(r);
  return {ok.path.string(), ok.version, ""};
}

TEST(BuildahInstaller, SearchTakesTheFirstCandidateThatAnswers) {
  TempDir dir;
  fs::create_directories(dir / "dir" / "buildah");  // a directory: skipped
  auto broken = fake_buildah(dir / "broken", "echo nope >&2; exit 1");
  auto old = fake_buildah(dir / "old", "echo 'buildah version 1.27.0'");
  auto good = fake_buildah(dir / "good", "echo 'buildah version 1.35.0 (x)'");

  BuildahInstaller inst(std::nullopt);
  inst.set_check_ownership_for_test(false);
  inst.set_search_programs_for_test("/nonexistent/which", "/nonexistent/sh");

  inst.set_candidates_for_test({dir / "missing", dir / "dir" / "buildah", broken, good, old});
  auto f = locate(inst);
  EXPECT_EQ(f.path, good.string());
  EXPECT_EQ(f.version, "1.35.0");

  // An older program that answers first decides; the newer one is not asked.
  inst.set_candidates_for_test({old, good});
  EXPECT_EQ(locate(inst).error, "Buildah version 1.27.0 is below minimum required version 1.28.0");

  inst.set_candidates_for_test({broken});
  EXPECT_EQ(locate(inst).error.rfind("Buildah not found. ", 0), 0u);
}

TEST(BuildahInstaller, ProgramSearchFallsBackToTheShell) {
  TempDir dir;
  auto good = fake_buildah(dir / "good", "echo 'buildah version 1.30.0'");
  auto which_blank = fake_buildah(dir / "which", "echo '   '");
  auto sh_names = fake_buildah(dir / "sh", "echo " + good.string());
  BuildahInstaller inst(std::nullopt);
  inst.set_check_ownership_for_test(false);
  inst.set_candidates_for_test({});

  inst.set_search_programs_for_test(which_blank.string(), sh_names.string());
  EXPECT_EQ(locate(inst).path, good.string());

  // Without `which` the shell is not asked.
  inst.set_search_programs_for_test((dir / "no-which").string(), sh_names.string());
  EXPECT_EQ(locate(inst).error.rfind("Buildah not found. ", 0), 0u);
}

TEST(BuildahInstaller, AsRootCandidatesOthersCanReplaceAreSkipped) {
  TempDir dir;
  auto good = fake_buildah(dir / "good", "echo 'buildah version 1.30.0'");
  auto writable = fake_buildah(dir / "writable", "echo 'buildah version 1.31.0'");
  fs::permissions(writable, fs::perms::others_write | fs::perms::group_write, fs::perm_options::add);
  BuildahInstaller inst(std::nullopt);
  inst.set_check_ownership_for_test(true);
  inst.set_search_programs_for_test("/nonexistent/which", "/nonexistent/sh");
  inst.set_candidates_for_test({writable, good});
  EXPECT_FALSE(inst.is_usable_candidate(writable));
  if (::geteuid() == 0) {
    EXPECT_EQ(locate(inst).path, good.string());
  } else {
    // Files we made are not root's: nothing qualifies.
    EXPECT_FALSE(inst.is_usable_candidate(good));
  }
}

TEST(BuildahInstaller, FindsTheInstalledBuildah) {
  KORVAN_REQUIRE(testing::have_program("buildah"), "buildah");
  auto f = locate(BuildahInstaller::create());
  EXPECT_EQ(f.error, "");
  EXPECT_TRUE(BuildahInstaller::version_meets_minimum(f.version, "1.28.0"));
}

}  // namespace
}  // namespace korvan::builder
