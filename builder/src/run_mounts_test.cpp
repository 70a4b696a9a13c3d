#include "builder/src/run_mounts.hpp"

#include <gtest/gtest.h>

#include <set>

#include "builder/src/error.hpp"
#include "testing/src/support.hpp"

namespace korvan::builder {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Every way into the tree ends inside it: absolute links start at its root,
// "../" stops there, and what is not there is refused, not looked up on the
// host.
TEST(ResolveInRoot, LinksAndClimbsStayInsideTheTree) {
  TempDir root;
  TempDir host;
  testing::write_file(host / "f", "host\n");
  testing::write_file(root / "real" / "f", "image\n");
  fs::create_directory_symlink("/real", root / "abs");
  fs::create_directory_symlink("../../../../../../../../real", root / "real" / "up");
  fs::create_directory_symlink(host.path(), root / "to-host");
  fs::create_directories(root / host.path().relative_path());
  struct Case {
    std::string source;
    std::string expected;  // resolved path, or empty when refused
  };
  const std::vector<Case> cases = {
      {"", "/"},
      {"/", "/"},
      {"real", "/real"},
      {"/real/f", "/real/f"},
      {"abs", "/real"},
      {"abs/f", "/real/f"},
      {"real/up/up/up", "/real"},
      {"../../../../real", "/real"},
      {"to-host", host.path().string()},
      {"nowhere", ""},
      {"to-host/f", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto got = resolve_in_root(root.path(), c.source);
    if (c.expected.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_TRUE(got.error().has(Errc::InvalidInstruction));
      EXPECT_EQ(got.error().message(), "Invalid instruction 'RUN': mount option 'source' cannot be resolved in the "
                                       "image: '" + c.source + "' (No such file or directory)");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().flat();
      EXPECT_EQ(*got, c.expected);
    }
  }
}

// Cache ids that would climb out of buildah's cache directory are refused;
// every cache gets a flat name, the same for the same id (or target) only.
TEST(ConfineRunMounts, CacheMountsGetFlatNamesAndClimbingIdsAreRefused) {
  TempDir ctx;
  auto run_with = [](std::vector<RunMount> mounts) {
    RunInstruction run;
    run.mounts = std::move(mounts);
    return run;
  };
  for (const std::string id : {"/abs", "..", "../x", "a/../../b", "a/.."}) {
    SCOPED_TRACE(id);
    auto got = confine_run_mounts(run_with({CacheMount{"/c", id}}), ctx.path());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "Invalid instruction 'RUN': mount option 'id' of a cache mount may be neither "
                                     "absolute nor hold '..': '" + id + "'");
  }
  auto got = confine_run_mounts(run_with({CacheMount{"/c", "npm"}, CacheMount{"/c", "npm/x"}, CacheMount{"/c/", {}},
                                          CacheMount{"/c", {}}, CacheMount{"/d", "npm"}}),
                                ctx.path());
  ASSERT_TRUE(got.has_value()) << got.error().flat();
  std::vector<std::string> names;
  for (const auto& m : got->mounts) names.push_back(*std::get<CacheMount>(m).id);
  for (const auto& n : names) {
    EXPECT_EQ(n.find('/'), std::string::npos) << n;
    EXPECT_EQ(n.rfind("korvan-cache-", 0), 0u) << n;
  }
  EXPECT_EQ(names[0], names[4]) << "the same id, whatever the target";
  EXPECT_EQ(names[2], names[3]) << "the same target";
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
}

}  // namespace
}  // namespace korvan::builder
