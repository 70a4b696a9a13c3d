#include "bin/runtime/src/commands/image_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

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

// export and import on a store whose index is damaged: the report names
// the file and what to do, and the file stays as it was.
TEST(ImageStoreCommands, DamagedIndexIsNamedWithTheRemedy) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  const fs::path index = dir / "state" / "registry" / "index.json";
  const std::string torn = "{\n  \"schema_version\": 1,\n  \"images\": {\n    \"app\": {\n      \"name\": \"ap";
  testing::write_file(index, torn);
  const std::string bin = testing::korvan_binary().string();
  const std::string state = (dir / "state").string();
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {bin, "--state-dir", state, "export", "-o", (dir / "app.tar").string(), "app:v1"},
           {bin, "--state-dir", state, "import", (dir / "app.tar").string()}}) {
    SCOPED_TRACE(argv[3]);
    auto r = testing::run_command(argv);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("The image index " + index.string() + " is damaged: move it aside (for example to " +
                         index.string() + ".damaged) and pull or import the images again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(testing::read_file(index), torn);
  }
}

// Two names that map to one store directory ("team/app" and "team_app")
// each give back the image imported under them; the import is logged.
TEST(ImageStoreCommands, ImportedNamesNeverCollide) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  const std::string bin = testing::korvan_binary().string();
  const fs::path source = dir / "source";
  std::map<std::string, std::string> digests;  // archive -> manifest digest
  {
    auto store = core::block_on(registry::LocalRegistry::load_index(source / "registry"));
    ASSERT_TRUE(store);
    for (const std::string os : {"linux", "plan9"}) {
      std::string config = R"({"architecture":"amd64","os":")" + os + R"(","rootfs":{"type":"layers","diff_ids":[]}})";
      ASSERT_TRUE(core::block_on((*store)->put_blob(registry::as_bytes(config))));
      std::string manifest = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                             registry::compute_sha256_digest(config) + R"(","size":)" +
                             std::to_string(config.size()) + R"(},"layers":[]})";
      auto digest = core::block_on((*store)->put_manifest(os, "v1", registry::as_bytes(manifest)));
      ASSERT_TRUE(digest);
      digests[os] = *digest;
    }
  }
  const fs::path state = dir / "state";
  for (const auto& [os, tag] : std::vector<std::pair<std::string, std::string>>{{"linux", "team/app:v1"},
                                                                                 {"plan9", "team_app:v1"}}) {
    const fs::path archive = dir / (os + ".tar");
    auto exported = testing::run_command({bin, "--state-dir", source.string(), "export", "-o", archive.string(), os + ":v1"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    auto imported = testing::run_command({bin, "-v", "--state-dir", state.string(), "import", archive.string(), "--tag", tag});
    ASSERT_EQ(imported.exit_code, 0) << imported.err;
    EXPECT_NE(imported.err.find("\"Importing from " + archive.string() + "\""), std::string::npos) << imported.err;
    EXPECT_NE(imported.err.find("korvan_runtime::commands::registry"), std::string::npos) << imported.err;
  }
  for (const auto& [tag, os] : std::vector<std::pair<std::string, std::string>>{{"team/app:v1", "linux"},
                                                                                 {"team_app:v1", "plan9"}}) {
    SCOPED_TRACE(tag);
    auto exported = testing::run_command(
        {bin, "--state-dir", state.string(), "export", "-o", (dir / "out.tar").string(), tag});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_NE(exported.out.find("  Digest: " + digests[os] + "\n"), std::string::npos) << exported.out;
  }
}

}  // namespace
}  // namespace korvan::cli
