#include "registry/src/s3_cache.hpp"

#include <gtest/gtest.h>

#include "registry/src/blob_cache_contract.hpp"
#include "registry/src/errors.hpp"
#include "testing/src/s3_fixture.hpp"

namespace korvan::registry {
namespace {

using testing::S3Fixture;

constexpr const char* kBucket = "korvan-cache";

S3ClientSettings settings_for(const S3Fixture& server, std::string secret = S3Fixture::kSecretAccessKey) {
  S3ClientSettings s;
  s.credentials = core::AwsCredentials{S3Fixture::kAccessKeyId, core::Secret(std::move(secret)), std::nullopt};
  s.region = "us-east-1";
  s.endpoint = server.endpoint();
  s.path_style = true;
  return s;
}

S3CacheConfig config_for(const S3Fixture& server, bool local = false) {
  S3CacheConfig c;
  c.bucket = kBucket;
  c.endpoint = server.endpoint();
  c.path_style = true;
  if (local) c.local_cache = "on";
  return c;
}

// The cache and the server behind it, kept alive together.
struct CacheWithServer {
  std::unique_ptr<S3Fixture> server;
  std::shared_ptr<S3BlobCache> cache;
};

BlobCacheSharedPtr make_s3_cache(const std::filesystem::path&) {
  if (!S3Fixture::available()) {
    // The contract's SetUp sees the skip (or, under CI, the failure).
    [] { KORVAN_REQUIRE(false, "node and the S3 test server (scripts/install-test-peers)"); }();
    return nullptr;
  }
  auto both = std::make_shared<CacheWithServer>();
  both->server = S3Fixture::start({kBucket});
  both->cache = std::make_shared<S3BlobCache>(config_for(*both->server), settings_for(*both->server));
  return BlobCacheSharedPtr(both, both->cache.get());
}

// Writes an object behind the cache's back, as damage at rest would.
void store_raw(BlobCache& cache, const std::string& key, ByteView data) {
  auto& s3 = static_cast<S3BlobCache&>(cache);
  auto req = s3.signed_request("PUT", key, std::string(data.begin(), data.end()));
  ASSERT_TRUE(req.has_value());
  auto resp = core::block_on(core::make_http_client()->request(std::move(*req)));
  ASSERT_TRUE(resp.has_value()) << resp.error().flat();
  ASSERT_EQ(resp->status, 200) << resp->body;
}

INSTANTIATE_TEST_SUITE_P(S3, BlobCacheContract,
                         ::testing::Values(BlobCacheContractParam{"S3", make_s3_cache, store_raw}),
                         blob_cache_contract_name);

TEST(S3ObjectKey, JoinsPrefixAndKeyWithColonsAsSlashes) {
  struct Case {
    std::string prefix, key, object;
  };
  const std::string hex(64, 'a');
  for (const auto& c : std::vector<Case>{
           {"korvan/blobs/", "sha256:" + hex, "korvan/blobs/sha256/" + hex},
           {"korvan/blobs/", "manifest:app:1.0", "korvan/blobs/manifest/app/1.0"},
           {"blobs", "sha256:" + hex, "blobssha256/" + hex},
           {"", "manifest:reg:5000/a:b", "manifest/reg/5000/a/b"},
       }) {
    S3CacheConfig config;
    config.prefix = c.prefix;
    EXPECT_EQ(s3_object_key(config, c.key), c.object);
  }
}

TEST(S3BlobCacheUrls, PathStyleAndVirtualHostStyle) {
  S3CacheConfig config;
  config.bucket = "b";
  S3ClientSettings s;
  s.endpoint = "https://s3.example.com:8443";
  s.path_style = true;
  EXPECT_EQ(S3BlobCache(config, s).object_url("manifest:app:v1"),
            "https://s3.example.com:8443/b/korvan/blobs/manifest/app/v1");
  s.path_style = false;
  EXPECT_EQ(S3BlobCache(config, s).object_url("manifest:a b"),
            "https://b.s3.example.com:8443/korvan/blobs/manifest/a%20b");
  config.region = "eu-west-3";
  auto from_env = S3ClientSettings::from_env(config);
  EXPECT_EQ(from_env.region, "eu-west-3");
  EXPECT_EQ(from_env.endpoint, "https://s3.eu-west-3.amazonaws.com");
}

class S3BlobCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(S3Fixture::available(), "node and the S3 test server (scripts/install-test-peers)");
    server_ = S3Fixture::start({kBucket});
  }
  std::unique_ptr<S3Fixture> server_;
};

TEST_F(S3BlobCacheTest, ServiceFailuresAreIoErrorsWithoutSecrets) {
  const std::string secret = "definitely-wrong-secret";
  S3BlobCache wrong(config_for(*server_), settings_for(*server_, secret));
  auto got = core::block_on(wrong.get("manifest:app"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().has(Errc::CacheIo));
  EXPECT_EQ(got.error().message().rfind("IO error: S3 get failed: 403", 0), 0u) << got.error().message();
  EXPECT_EQ(got.error().flat().find(secret), std::string::npos);

  S3CacheConfig no_bucket = config_for(*server_);
  no_bucket.bucket = "missing-bucket";
  S3BlobCache missing(no_bucket, settings_for(*server_));
  auto put = core::block_on(missing.put("manifest:app", as_bytes("x")));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message().rfind("IO error: S3 put failed: 404", 0), 0u) << put.error().message();

  // Building never contacts the service; the first operation does.
  S3CacheConfig nowhere = config_for(*server_);
  nowhere.endpoint = "http://127.0.0.1:" + std::to_string(testing::free_port());
  auto built = core::block_on(build_cache(CacheConfig{nowhere}));
  ASSERT_TRUE(built.has_value()) << built.error().flat();
  auto head = core::block_on((*built)->contains("manifest:x"));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().message().rfind("IO error: S3 head failed: ", 0), 0u) << head.error().message();
}

TEST_F(S3BlobCacheTest, LocalCopiesAnswerWithoutTheService) {
  S3BlobCache cache(config_for(*server_, /*local=*/true), settings_for(*server_));
  const std::string data = "a blob kept locally too";
  const std::string key = compute_sha256_digest(data);
  ASSERT_TRUE(core::block_on(cache.put(key, as_bytes(data))).has_value());

  // Remove the object behind the cache's back: the local copy still answers.
  auto del = cache.signed_request("DELETE", key);
  ASSERT_TRUE(del.has_value());
  auto resp = core::block_on(core::make_http_client()->request(std::move(*del)));
  ASSERT_TRUE(resp.has_value());
  auto has = core::block_on(cache.contains(key));
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  auto got = core::block_on(cache.get(key));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), data);

  S3BlobCache remote_only(config_for(*server_), settings_for(*server_));
  auto gone = core::block_on(remote_only.get(key));
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value()) << "without local copies every get asks the service";
}

}  // namespace
}  // namespace korvan::registry
