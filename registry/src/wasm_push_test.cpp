#include "registry/src/wasm_push.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/async.hpp"
#include "core/src/secret.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/client.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;

WasmExportResult artifact(const fs::path& dir) {
  std::string binary("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14);
  std::ofstream(dir / "app.wasm", std::ios::binary) << binary;
  auto r = core::block_on(export_wasm_as_oci(WasmExportConfig{dir / "app.wasm", "app", {}, std::nullopt}));
  EXPECT_TRUE(r);
  return std::move(r).value();
}

// A pushed artifact reads back through the registry: manifest by tag, the
// layer by its digest.
TEST(WasmPush, ArtifactReadsBackFromTheRegistry) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(), "the reference registry and skopeo");
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  struct Case {
    korvan::testing::RegistryAuth auth;
    RegistryCredentials creds;
  };
  std::vector<Case> cases = {
      {korvan::testing::RegistryAuth::None, RegistryCredentials::anonymous()},
      {korvan::testing::RegistryAuth::Basic, RegistryCredentials::basic("korvan", core::Secret("pull-secret-42"))},
      {korvan::testing::RegistryAuth::Token, RegistryCredentials::basic("korvan", core::Secret("pull-secret-42"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.auth));
    korvan::testing::RegistryOptions options;
    options.auth = c.auth;
    auto registry = korvan::testing::RegistryFixture::start(options);
    std::string ref = registry->host() + "/wasm/app:v1";
    auto pushed = core::block_on(push_wasm(ref, a, c.creds));
    ASSERT_TRUE(pushed) << pushed.error().flat() << registry->log();
    EXPECT_EQ(pushed->manifest_digest, a.manifest_digest);
    EXPECT_EQ(pushed->blobs_pushed, (std::vector<std::string>{a.config_digest, a.wasm_layer_digest}));
    EXPECT_EQ(pushed->reference, ref);

    std::vector<std::string> creds_args;
    if (c.auth != korvan::testing::RegistryAuth::None) creds_args = {"--creds", "korvan:pull-secret-42"};
    std::vector<std::string> argv = {"skopeo", "inspect", "--raw", "--tls-verify=false"};
    argv.insert(argv.end(), creds_args.begin(), creds_args.end());
    argv.push_back("docker://" + ref);
    auto raw = korvan::testing::run_command(argv);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_EQ(raw.out, a.manifest_json);

    // Pushing again finds the blobs present and succeeds.
    EXPECT_TRUE(core::block_on(push_wasm(ref, a, c.creds)));
  }
}

TEST(WasmPush, FailuresAreNamed) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(), "the reference registry and skopeo");
  korvan::testing::TempDir dir;
  WasmExportResult a = artifact(dir.path());
  auto bad = core::block_on(push_wasm("Not A Reference", a, RegistryCredentials::anonymous()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid image reference: Not A Reference");

  korvan::testing::RegistryOptions options;
  options.auth = korvan::testing::RegistryAuth::Basic;
  auto registry = korvan::testing::RegistryFixture::start(options);
  auto denied = core::block_on(push_wasm(registry->host() + "/wasm/app:v1", a,
                                         RegistryCredentials::basic("korvan", core::Secret("wrong"))));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message().rfind("authentication failed for registry " + registry->host(), 0), 0u)
      << denied.error().flat();
}

}  // namespace
}  // namespace korvan::registry
