#include "agent/src/image_roots.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "registry/testing/tar_builder.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::write_file;

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
constexpr const char* kTar = "application/vnd.oci.image.layer.v1.tar";

registry::Layer tar_layer(const std::string& tar, const std::string& digest) {
  return registry::Layer{registry::Bytes(tar.begin(), tar.end()), kTar, digest};
}

std::vector<registry::Layer> two_layers() {
  using registry::testing::TarBuilder;
  auto base = TarBuilder().dir("etc").file("etc/hostname", "base\n").file("etc/gone", "x").tar();
  auto top = TarBuilder().file("etc/hostname", "top\n").whiteout("etc/.wh.gone").tar();
  return {tar_layer(base, kDigestA), tar_layer(top, kDigestB)};
}

// Names of the entries of `dir`.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

TEST(ImageRootKey, NamesTheLayersInOrder) {
  const std::string gz = "application/vnd.oci.image.layer.v1.tar+gzip";
  auto ab = image_root_key({{kDigestA, gz}, {kDigestB, gz}});
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->size(), 64u);
  EXPECT_EQ(ab, image_root_key({{kDigestA, gz}, {kDigestB, gz}}));

  struct Case {
    const char* what;
    std::vector<LayerIdentity> layers;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the other order", {{kDigestB, gz}, {kDigestA, gz}}, true},
      {"another media type", {{kDigestA, kTar}, {kDigestB, gz}}, true},
      {"one layer fewer", {{kDigestA, gz}}, true},
      {"no layers", {}, false},
      {"a digest that is not sha256", {{"sha512:" + std::string(128, 'a'), gz}}, false},
      {"a digest with a path in it", {{"sha256:../../etc", gz}}, false},
      {"an empty digest", {{"", gz}}, false},
      {"a newline in the media type", {{kDigestA, "x\n" + kDigestB + " y"}}, false},
  };
  for (const auto& c : cases) {
    auto key = image_root_key(c.layers);
    EXPECT_EQ(key.has_value(), c.valid) << c.what;
    if (key) EXPECT_NE(key, ab) << c.what;
  }
}

TEST(ImageRoots, UnpacksOnceForConcurrentCallersAndLeavesNoTemporaries) {
  korvan::testing::TempDir dir;
  ImageRoots roots(dir / "rootfs");
  const auto layers = two_layers();
  const std::string key = *image_root_key({{kDigestA, kTar}, {kDigestB, kTar}});
  EXPECT_FALSE(roots.find(key).has_value());

  // A killed unpack of the same root left its temporary directory behind.
  write_file(dir / "rootfs" / (".tmp-" + key + "-999999") / "half", "x");

  std::vector<std::thread> threads;
  std::vector<core::Result<fs::path>> results(8, core::Error::make("not run"));
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = roots.ensure_blocking(key, layers); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().flat();
    EXPECT_EQ(*r, dir / "rootfs" / key);
  }
  EXPECT_EQ(read_file(dir / "rootfs" / key / "etc/hostname"), "top\n");
  EXPECT_FALSE(fs::exists(dir / "rootfs" / key / "etc/gone"));
  EXPECT_EQ(entries(dir / "rootfs"), (std::set<std::string>{key, "." + key + ".lock"}));
  EXPECT_EQ(roots.find(key), dir / "rootfs" / key);
}

TEST(ImageRoots, AFailedUnpackLeavesNothingAndNamesAreChecked) {
  korvan::testing::TempDir dir;
  ImageRoots roots(dir / "rootfs");
  const std::string key = std::string(64, 'c');
  std::vector<registry::Layer> broken = {
      registry::Layer{registry::Bytes{0x1f, 0x8b, 0x08, 0x00, 0x01}, "application/vnd.oci.image.layer.v1.tar+gzip",
                      kDigestA}};
  auto failed = roots.ensure_blocking(key, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(roots.find(key).has_value());
  EXPECT_EQ(entries(dir / "rootfs"), (std::set<std::string>{"." + key + ".lock"}));

  for (const std::string& bad : std::vector<std::string>{"../escape", "", std::string(63, 'a'), std::string(64, 'A')}) {
    auto refused = roots.ensure_blocking(bad, two_layers());
    EXPECT_FALSE(refused.has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST(ContainerRoot, WritesStayInTheBundleAndSurviveARemountUntilTheHostRestarts) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (to mount overlays)");
  korvan::testing::TempDir dir;
  KORVAN_REQUIRE(overlay_roots_supported(dir.path()), "overlay mounts");
  ImageRoots roots(dir / "rootfs");
  const std::string key = *image_root_key({{kDigestA, kTar}, {kDigestB, kTar}});
  auto lower = roots.ensure_blocking(key, two_layers());
  ASSERT_TRUE(lower.has_value()) << lower.error().flat();
  ::chmod(lower->c_str(), 0751);

  const fs::path one = dir / "bundles" / "one";
  const fs::path two = dir / "bundles" / "two";
  for (const auto& bundle : {one, two}) {
    fs::create_directories(bundle);
    auto mounted = mount_container_root(*lower, bundle);
    ASSERT_TRUE(mounted.has_value()) << mounted.error().flat();
  }
  struct stat st;
  ASSERT_EQ(::stat((one / "rootfs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u) << "the root directory keeps the image's mode";

  // What one container changes, the other and the shared root never see.
  write_file(one / "rootfs/etc/hostname", "one\n");
  std::error_code ec;
  fs::remove_all(one / "rootfs/etc", ec);
  ASSERT_FALSE(ec) << ec.message();
  write_file(two / "rootfs/mine", "two\n");
  EXPECT_FALSE(fs::exists(one / "rootfs/etc"));
  EXPECT_EQ(read_file(two / "rootfs/etc/hostname"), "top\n");
  EXPECT_FALSE(fs::exists(one / "rootfs/mine"));
  EXPECT_EQ(read_file(*lower / "etc/hostname"), "top\n");
  EXPECT_FALSE(fs::exists(*lower / "mine"));

  // As after a reboot: the mount is gone, the bundle makes it again.
  ASSERT_TRUE(release_container_root(two).has_value());
  EXPECT_FALSE(fs::exists(two / "rootfs/etc"));
  ASSERT_TRUE(remount_container_root(two).has_value());
  EXPECT_EQ(read_file(two / "rootfs/mine"), "two\n");
  EXPECT_TRUE(remount_container_root(two).has_value()) << "mounted already: nothing to do";
  EXPECT_EQ(korvan::testing::mount_points_below(two).size(), 1u);

  // As after the host went down: what the container wrote since its mount
  // cannot be trusted, so it starts over from the image.
  const std::string record = read_file(two / "rootfs.lower");
  if (record.find("\nvolatile ") != std::string::npos) {
    ASSERT_TRUE(release_container_root(two).has_value());
    write_file(two / "rootfs.lower", record.substr(0, record.find('\n')) + "\nvolatile another-boot\n");
    auto fresh = remount_container_root(two);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().flat();
    EXPECT_FALSE(fs::exists(two / "rootfs/mine"));
    EXPECT_EQ(read_file(two / "rootfs/etc/hostname"), "top\n");
    EXPECT_NE(read_file(two / "rootfs.lower"), record.substr(0, record.find('\n')) + "\nvolatile another-boot\n");
  }

  for (const auto& bundle : {one, two}) {
    ASSERT_TRUE(release_container_root(bundle).has_value());
    EXPECT_TRUE(release_container_root(bundle).has_value()) << "released already";
  }
  EXPECT_TRUE(korvan::testing::mount_points_below(dir.path()).empty());
  EXPECT_TRUE(remount_container_root(dir / "bundles" / "none").has_value()) << "no record: nothing to mount";
}

}  // namespace
}  // namespace korvan::agent
