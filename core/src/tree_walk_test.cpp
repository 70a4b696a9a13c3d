#include "core/src/tree_walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/src/process.hpp"
#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

namespace fs = std::filesystem;

// Depth of the chains: well past what one path may name (4096 bytes) and
// past what a walk on the call stack survives.
constexpr std::size_t kDeep = 30000;

UniqueFd open_dir(const fs::path& p) { return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

TEST(TreeWalk, VisitsChildrenFirstAndNeverFollowsLinks) {
  testing::TempDir dir;
  const fs::path root = dir / "root";
  testing::write_file(root / "a" / "b" / "f", "x");
  testing::write_file(dir / "outside" / "secret", "y");
  fs::create_directory_symlink(dir / "outside", root / "a" / "out");
  std::vector<std::string> seen;
  auto fd = open_dir(root);
  ASSERT_TRUE(walk_tree_bottom_up(fd.get(), "root", [&](const WalkedEntry& e) -> Status {
                seen.push_back(e.shown() + (S_ISLNK(e.st.st_mode) ? " link" : ""));
                return ok();
              }).has_value());
  std::map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < seen.size(); ++i) at[seen[i]] = i;
  ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(at.contains("root/a/out link"));
  EXPECT_LT(at["root/a/b/f"], at["root/a/b"]);
  EXPECT_LT(at["root/a/b"], at["root/a"]);
  EXPECT_LT(at["root/a/out link"], at["root/a"]);
}

TEST(TreeWalk, WalksAChainDeeperThanAnyPath) {
  testing::TempDir dir(testing::quick_scratch_dir());
  testing::make_directory_chain(dir / "deep", kDeep);
  auto fd = open_dir(dir / "deep");
  std::size_t visited = 0;
  std::size_t deepest = 0;
  ASSERT_TRUE(walk_tree_bottom_up(fd.get(), "deep", [&](const WalkedEntry& e) -> Status {
                ++visited;
                deepest = std::max(deepest, e.depth);
                return ok();
              }).has_value());
  EXPECT_EQ(visited, kDeep);
  EXPECT_EQ(deepest, kDeep);
  // A visitor's error ends the walk and comes back as it is.
  auto failed = walk_tree_bottom_up(fd.get(), "deep", [](const WalkedEntry& e) -> Status {
    return Error::make("stop at depth " + std::to_string(e.depth));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "stop at depth " + std::to_string(kDeep));
}

TEST(TreeWalk, RemovesDeepTreesAndOnlyLinksOfLinks) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target, const fs::path& outside)> make;
  };
  const std::vector<Case> cases = {
      {"a chain deeper than any path", [](const fs::path& t, const fs::path&) { testing::make_directory_chain(t, kDeep); }},
      {"links to outside inside the tree",
       [](const fs::path& t, const fs::path& o) {
         testing::write_file(t / "a" / "f", "x");
         fs::create_directory_symlink(o, t / "a" / "dir-link");
         fs::create_symlink(o / "keep.txt", t / "file-link");
       }},
      {"the path itself a link", [](const fs::path& t, const fs::path& o) { fs::create_directory_symlink(o, t); }},
      {"a plain file", [](const fs::path& t, const fs::path&) { testing::write_file(t, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir(testing::quick_scratch_dir());
    testing::write_file(dir / "outside" / "keep.txt", "precious");
    c.make(dir / "target", dir / "outside");
    ASSERT_TRUE(remove_tree_at(dir / "target").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "target")));
    EXPECT_EQ(testing::read_file(dir / "outside" / "keep.txt"), "precious");
  }
  testing::TempDir dir;
  EXPECT_TRUE(remove_tree_at(dir / "never-there").has_value());
  EXPECT_FALSE(remove_tree_at(dir.path() / "..").has_value());
}

}  // namespace
}  // namespace korvan::core
