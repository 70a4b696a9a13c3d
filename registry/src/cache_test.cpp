#include "registry/src/cache.hpp"

#include <gtest/gtest.h>

#include "registry/src/blob_cache_contract.hpp"
#include "registry/src/errors.hpp"

namespace korvan::registry {
namespace {

INSTANTIATE_TEST_SUITE_P(
    Memory, BlobCacheContract,
    ::testing::Values(BlobCacheContractParam{
        "Memory", [](const std::filesystem::path&) { return std::make_shared<MemoryBlobCache>(); },
        [](BlobCache& cache, const std::string& key, ByteView data) {
          static_cast<MemoryBlobCache&>(cache).store_unchecked_for_test(key, data);
        }}),
    blob_cache_contract_name);

TEST(CacheKeys, DigestTextIsLowerCaseHexOfSha256) {
  EXPECT_EQ(compute_sha256_digest(std::string_view("abc")),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(compute_sha256_digest(ByteView{}),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

Bytes blob(std::size_t n, char fill) { return Bytes(n, static_cast<std::uint8_t>(fill)); }

class MemoryCacheTest : public ::testing::Test {
 protected:
  template <class T>
  T run(core::Task<T> t) {
    return core::block_on(std::move(t));
  }
  void put(MemoryBlobCache& c, const Bytes& data) {
    auto r = run(c.put(compute_sha256_digest(data), data));
    ASSERT_TRUE(r.has_value()) << r.error().flat();
  }
  bool has(MemoryBlobCache& c, const Bytes& data) {
    return *run(c.contains(compute_sha256_digest(data)));
  }
};

TEST_F(MemoryCacheTest, ReplacingAKeyCountsOnlyTheNewValue) {
  MemoryBlobCache cache;
  ASSERT_TRUE(run(cache.put("manifest:a", Bytes(100, 1))).has_value());
  ASSERT_TRUE(run(cache.put("manifest:a", Bytes(30, 2))).has_value());
  EXPECT_EQ(cache.total_size(), 30u);
  EXPECT_EQ(cache.entry_count(), 1u);
  cache.clear();
  EXPECT_EQ(cache.total_size(), 0u);
  EXPECT_FALSE(*run(cache.contains("manifest:a")));
}

TEST_F(MemoryCacheTest, EvictsLeastRecentlyUsedUntilUnderTheLimit) {
  MemoryBlobCache cache(1000);
  Bytes a = blob(400, 'a'), b = blob(400, 'b'), c = blob(200, 'c'), d = blob(300, 'd');
  put(cache, a);
  put(cache, b);
  put(cache, c);  // exactly at the limit: nothing goes
  EXPECT_EQ(cache.total_size(), 1000u);
  EXPECT_TRUE(has(cache, a) && has(cache, b) && has(cache, c));
  // Reading `a` makes `b` the least recently used.
  ASSERT_TRUE(run(cache.get(compute_sha256_digest(a))).has_value());
  put(cache, d);  // 1300 > 1000: `b` alone is enough to evict
  EXPECT_FALSE(has(cache, b));
  EXPECT_TRUE(has(cache, a) && has(cache, c) && has(cache, d));
  EXPECT_EQ(cache.total_size(), 900u);
}

TEST_F(MemoryCacheTest, BlobLargerThanTheLimitIsNotKeptButPutSucceeds) {
  MemoryBlobCache cache(100);
  Bytes small = blob(50, 's'), huge = blob(101, 'h');
  put(cache, small);
  put(cache, huge);
  EXPECT_FALSE(has(cache, huge));
  EXPECT_FALSE(has(cache, small));
  EXPECT_EQ(cache.total_size(), 0u);
}

TEST(RegistryErrors, MessagesAndCauseChains) {
  struct Case {
    const char* name;
    core::Error err;
    std::string message;
    std::vector<std::string> causes;
  };
  std::vector<Case> cases = {
      {"registry not found names image first",
       RegistryError::not_found("unknown", "ghcr.io/x/y:1 (not a WASM artifact)"),
       "image ghcr.io/x/y:1 (not a WASM artifact) not found in registry unknown", {}},
      {"manifest not found joins with one colon", LocalRegistryError::manifest_not_found("app", "latest"),
       "manifest not found: app:latest", {}},
      {"cache not found keeps the prefix", CacheError::not_found("sha256:abc"),
       "blob sha256:abc not found in cache", {}},
      {"empty reason printed as is", WasmPushError::manifest_upload_failed(""), "failed to upload manifest: ", {}},
      {"blob upload", WasmPushError::blob_upload_failed("sha256:1", "denied"),
       "failed to upload blob sha256:1: denied", {}},
      {"cache io inside registry error",
       RegistryError::cache(CacheError::io(io_error("failed to remove file /r/x", EACCES))),
       "cache error: IO error: failed to remove file /r/x: Permission denied (os error 13)",
       // Each lower frame only repeats the end of the text above it.
       {}},
      {"database has no cause", CacheError::database("failed to get blob: x"), "database error: failed to get blob: x",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.message);
    EXPECT_EQ(c.err.causes(), c.causes);
  }
  auto e = RegistryError::cache(CacheError::io(io_error("x", ENOENT)));
  EXPECT_TRUE(e.has(Errc::RegistryCache));
  EXPECT_TRUE(e.has(Errc::CacheIo));
  EXPECT_TRUE(e.has(std::error_code(ENOENT, std::system_category())));
}

}  // namespace
}  // namespace korvan::registry
