#include "agent/src/image_store.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "registry/src/local_registry.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;

std::string text_of(const registry::Bytes& b) { return std::string(b.begin(), b.end()); }

class AdoptStoredImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = core::block_on(registry::LocalRegistry::load_index(dir_ / "store"));
    ASSERT_TRUE(opened.has_value()) << opened.error().flat();
    store_ = std::move(*opened);
    config_digest_ = *core::block_on(store_->put_blob(registry::as_bytes(config_)));
    layer_digest_ = *core::block_on(store_->put_blob(registry::as_bytes(layer_)));
    nlohmann::json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", {{"mediaType", "application/vnd.oci.image.config.v1+json"}, {"digest", config_digest_}, {"size", config_.size()}}},
        {"layers", {{{"mediaType", "application/vnd.oci.image.layer.v1.tar"}, {"digest", layer_digest_}, {"size", layer_.size()}}}}};
    manifest_ = manifest.dump();
    auto stored = core::block_on(store_->put_manifest("local/app", "v1", registry::as_bytes(manifest_)));
    ASSERT_TRUE(stored.has_value()) << stored.error().flat();
    manifest_digest_ = *stored;
  }

  korvan::testing::TempDir dir_;
  std::unique_ptr<registry::LocalRegistry> store_;
  std::string config_ = R"({"architecture":"amd64","os":"linux","config":{}})";
  std::string layer_ = "layer bytes";
  std::string config_digest_, layer_digest_, manifest_, manifest_digest_;
};

TEST_F(AdoptStoredImageTest, CopiesAStoredImageUnderThePullKeys) {
  struct Case {
    std::string image;
    fs::path store;
    bool found;
  };
  const Case cases[] = {
      {"local/app:v1", dir_ / "store", true},
      {"local/app@" + manifest_digest_, dir_ / "store", true},
      {"local/app:v2", dir_ / "store", false},   // other tag
      {"local/other:v1", dir_ / "store", false}, // other image
      {"local/app:v1", dir_ / "absent", false},  // no store at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " in " + c.store.string());
    registry::MemoryBlobCache cache;
    auto adopted = core::block_on(adopt_stored_image(c.store, c.image, cache));
    ASSERT_TRUE(adopted.has_value()) << adopted.error().flat();
    EXPECT_EQ(*adopted, c.found);
    auto manifest = core::block_on(cache.get("manifest:" + c.image));
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(text_of(**manifest), manifest_);
    EXPECT_EQ(text_of(**core::block_on(cache.get(config_digest_))), config_);
    EXPECT_EQ(text_of(**core::block_on(cache.get(layer_digest_))), layer_);
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent")) << "looking does not create a store";
}

TEST_F(AdoptStoredImageTest, ADamagedBlobIsAnErrorAndTheManifestIsNotCached) {
  {
    std::ofstream damaged(store_->blob_path(layer_digest_), std::ios::trunc);
    damaged << "other bytes";
  }
  registry::MemoryBlobCache cache;
  auto adopted = core::block_on(adopt_stored_image(dir_ / "store", "local/app:v1", cache));
  ASSERT_FALSE(adopted.has_value());
  EXPECT_FALSE(core::block_on(cache.get("manifest:local/app:v1"))->has_value());
}

}  // namespace
}  // namespace korvan::agent
