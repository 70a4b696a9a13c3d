#include "agent/src/replica_cgroups.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;

// A cgroup root drawn as the host shows it: controller hierarchies, one of
// them mounted under two names (a link), cgroupfs and systemd placements,
// and names that only look alike.
TEST(ReplicaCgroups, FindsADeploymentsReplicasInEveryHierarchyAndNoOtherDeployments) {
  testing::TempDir dir;
  const fs::path root = dir / "cgroup";
  auto cgroup = [&](const fs::path& path, const std::string& procs) {
    fs::create_directories(root / path);
    testing::write_file(root / path / "cgroup.procs", procs);
  };
  cgroup("memory/korvan/korvan.shop.web.1", "101\n102\n");
  cgroup("memory/korvan/korvan.shop.web.2", "");
  cgroup("memory/korvan/korvan.shop-b.web.1", "201\n");  // another deployment, same start
  cgroup("memory/korvan/korvan.shopx.web.1", "202\n");
  cgroup("memory/other/korvan.shop.web.3", "203\n");     // not korvan's parent
  cgroup("cpu,cpuacct/korvan/korvan.shop.web.1", "101\n102\n");
  cgroup("cpu,cpuacct/korvan/korvan.shop.db.1", "");
  fs::create_directory_symlink("cpu,cpuacct", root / "cpu");
  cgroup("systemd/system.slice/korvan-korvan.shop.api.1.scope", "301\n");
  cgroup("systemd/system.slice/korvan-korvan.blog.api.1.scope", "401\n");
  cgroup("systemd/system.slice/korvan.shop.api.2", "");  // no scope form
  testing::write_file(root / "memory" / "korvan" / "korvan.shop.file", "not a directory");

  struct Case {
    const char* prefix;
    std::vector<std::pair<std::string, std::size_t>> expected;  // container, hierarchies
  };
  const std::vector<Case> cases = {
      {"korvan.shop.",
       {{"korvan.shop.api.1", 1}, {"korvan.shop.db.1", 1}, {"korvan.shop.web.1", 2}, {"korvan.shop.web.2", 1}}},
      {"korvan.shop.web.", {{"korvan.shop.web.1", 2}, {"korvan.shop.web.2", 1}}},
      {"korvan.shop-b.", {{"korvan.shop-b.web.1", 1}}},
      {"korvan.news.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    std::vector<std::pair<std::string, std::size_t>> found;
    for (const auto& g : find_replica_cgroups(c.prefix, root)) found.emplace_back(g.container, g.dirs.size());
    EXPECT_EQ(found, c.expected);
  }
  auto shop = find_replica_cgroups("korvan.shop.web.", root);
  ASSERT_EQ(shop.size(), 2u);
  EXPECT_TRUE(shop[0].has_processes());
  EXPECT_FALSE(shop[1].has_processes());
  EXPECT_TRUE(find_replica_cgroups("korvan.shop.", dir / "missing").empty());
}

// A bundle whose root file system is still mounted (with a mount on top of
// it) after the runtime lost the container: all unmounted, the bundle gone.
TEST(ReplicaCgroups, ReleaseBundleUnmountsTheDeepestFirstAndRemovesTheBundle) {
  KORVAN_REQUIRE(testing::is_root(), "root (to mount)");
  testing::TempDir dir;
  const fs::path bundle = dir / "bundles" / "korvan.shop.web.1";
  const fs::path sibling = dir / "bundles" / "korvan.shop.web.10";
  fs::create_directories(bundle / "rootfs");
  fs::create_directories(sibling / "rootfs");
  ASSERT_EQ(::mount("tmpfs", (bundle / "rootfs").c_str(), "tmpfs", 0, "size=1m"), 0);
  fs::create_directories(bundle / "rootfs" / "data");
  ASSERT_EQ(::mount("tmpfs", (bundle / "rootfs" / "data").c_str(), "tmpfs", 0, "size=1m"), 0);
  testing::write_file(bundle / "rootfs" / "data" / "x", "x");
  ASSERT_EQ(::mount("tmpfs", (sibling / "rootfs").c_str(), "tmpfs", 0, "size=1m"), 0);

  auto released = release_bundle(bundle);
  EXPECT_TRUE(released.has_value()) << released.error().flat();
  EXPECT_TRUE(testing::mount_points_below(bundle).empty());
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(testing::mount_points_below(sibling).size(), 1u) << "a bundle whose name only starts alike stays";
  EXPECT_TRUE(release_bundle(bundle).has_value()) << "nothing left is no error";
  ::umount2((sibling / "rootfs").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace korvan::agent
