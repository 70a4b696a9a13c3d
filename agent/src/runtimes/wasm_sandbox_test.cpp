#include "agent/src/runtimes/wasm_sandbox.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;

// Where each guest path lands inside the sandbox, or why it cannot: a
// preopen never covers, shadows or sits inside the runner's own files.
TEST(WasmSandbox, GuestPathsInsideTheSandbox) {
  SandboxBase base;
  base.reserved = {"/usr/bin/node", "/usr/lib/x86_64-linux-gnu", "/lib64", "/proc", "/dev", "/korvan"};
  struct Case {
    std::string guest;
    std::string inside;  // "" when refused
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/data", "/data", ""},
      {"data", "/data", ""},
      {"/data/", "/data", ""},
      {"/a/./b//c", "/a/b/c", ""},
      {"/../../data", "/data", ""},
      {"/usr/share/app", "/usr/share/app", ""},
      {"/", "", "the guest path is the sandbox's root"},
      {".", "", "the guest path is the sandbox's root"},
      {"/x/..", "", "the guest path is the sandbox's root"},
      {"/usr", "", "the guest path '/usr' meets the guest runner's own '/usr/bin/node'"},
      {"/usr/lib/x86_64-linux-gnu/sub", "", "the guest path '/usr/lib/x86_64-linux-gnu/sub' meets the guest runner's own '/usr/lib/x86_64-linux-gnu'"},
      {"/lib64", "", "the guest path '/lib64' meets the guest runner's own '/lib64'"},
      {"/proc/self", "", "the guest path '/proc/self' meets the guest runner's own '/proc'"},
      {"korvan/out", "", "the guest path '/korvan/out' meets the guest runner's own '/korvan'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    auto got = sandbox_guest_path(c.guest, base);
    if (c.inside.empty()) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.reason);
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(got)) << std::get<std::string>(got);
      EXPECT_EQ(std::get<fs::path>(got), fs::path(c.inside));
    }
  }
}

// A volume is handed over whole, links themselves and not what they point
// at, and only when its root is someone else's; a file with a second name
// stays its owner's.
TEST(WasmSandbox, HandOverReownsTheTreeButNeverFollowsLinks) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (changes owners)");
  korvan::testing::TempDir dir;
  const fs::path volume = dir / "volume";
  const fs::path outside = dir / "outside";
  fs::create_directories(volume / "a" / "b");
  fs::create_directories(outside);
  korvan::testing::write_file(volume / "a" / "b" / "f", "x");
  korvan::testing::write_file(outside / "kept", "x");
  fs::create_directory_symlink(outside, volume / "a" / "to-outside");
  fs::create_symlink(outside / "kept", volume / "file-link");
  // A second name for a file outside: the file keeps its owner.
  korvan::testing::write_file(outside / "linked", "x");
  fs::create_hard_link(outside / "linked", volume / "a" / "hard-link");
  const SandboxUser user{65532, 65533};
  auto left = hand_over_to_sandbox_user(volume, user);
  ASSERT_TRUE(left.has_value()) << left.error().flat();
  EXPECT_EQ(*left, std::vector<std::string>{(volume / "a" / "hard-link").string()});
  auto owner = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::make_pair(st.st_uid, st.st_gid);
  };
  const auto handed = std::make_pair(65532u, 65533u);
  for (const auto& p : {volume, volume / "a", volume / "a" / "b", volume / "a" / "b" / "f", volume / "a" / "to-outside",
                        volume / "file-link"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(owner(p), handed);
  }
  EXPECT_EQ(owner(outside), std::make_pair(0u, 0u));
  EXPECT_EQ(owner(outside / "kept"), std::make_pair(0u, 0u));
  EXPECT_EQ(owner(outside / "linked"), std::make_pair(0u, 0u));

  // Root already the user's: nothing is walked.
  ASSERT_EQ(::lchown((volume / "a" / "b" / "f").c_str(), 0, 0), 0);
  ASSERT_TRUE(hand_over_to_sandbox_user(volume, user).has_value());
  EXPECT_EQ(owner(volume / "a" / "b" / "f"), std::make_pair(0u, 0u));

  // A volume that is itself a link is refused.
  fs::create_directory_symlink(outside, dir / "link-volume");
  EXPECT_FALSE(hand_over_to_sandbox_user(dir / "link-volume", user).has_value());
  EXPECT_EQ(owner(outside), std::make_pair(0u, 0u));
}

}  // namespace
}  // namespace korvan::agent
