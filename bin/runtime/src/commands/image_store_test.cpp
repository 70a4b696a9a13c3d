#include "bin/runtime/src/commands/image_store.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/async.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/local_registry.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;

TEST(ExportOutputPath, GzipReplacesTheLastExtension) {
  struct Case {
    std::string given;
    bool gzip;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"app.tar", true, "app.tar.gz"},       {"app", true, "app.tar.gz"},
      {"out/app.tgz", true, "out/app.tar.gz"}, {"app.tar.gz", true, "app.tar.gz"},
      {"app.tar", false, "app.tar"},         {"app.tgz", false, "app.tgz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(export_output_path(c.given, c.gzip).string(), c.expected);
  }
}

// export and import through the program, on the store under --state-dir.
TEST(ImageStoreCommands, ExportThenImportThroughTheProgram) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  fs::path state = dir / "state";
  {
    auto store = core::block_on(registry::LocalRegistry::load_index(state / "registry"));
    ASSERT_TRUE(store);
    std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
    ASSERT_TRUE(core::block_on((*store)->put_blob(registry::as_bytes(config))));
    std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                           registry::compute_sha256_digest(config) + R"(","size":)" + std::to_string(config.size()) +
                           R"(},"layers":[]})";
    ASSERT_TRUE(core::block_on((*store)->put_manifest("app", "v1", registry::as_bytes(manifest))));
  }
  std::string bin = testing::korvan_binary().string();
  auto exported = testing::run_command(
      {bin, "--state-dir", state.string(), "export", "--gzip", "-o", (dir / "app.tar").string(), "app:v1"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find("Exported successfully!\n"), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("  Output: " + (dir / "app.tar.gz").string()), std::string::npos);
  ASSERT_TRUE(fs::exists(dir / "app.tar.gz"));

  fs::path other = dir / "other";
  auto imported = testing::run_command(
      {bin, "--state-dir", other.string(), "import", (dir / "app.tar.gz").string(), "--tag", "copy:v2"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_NE(imported.out.find("  Tagged as: copy:v2\n"), std::string::npos) << imported.out;
  EXPECT_TRUE(fs::exists(other / "registry" / "manifests" / "copy" / "tags" / "v2"));

  auto missing = testing::run_command({bin, "--state-dir", state.string(), "import", (dir / "none.tar").string()});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_NE(missing.err.find("Failed to import image"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace korvan::cli
