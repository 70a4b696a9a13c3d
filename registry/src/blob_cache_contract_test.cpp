// The BlobCache contract; instantiated per implementation in that
// implementation's own test file.
#include "registry/src/blob_cache_contract.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include "registry/src/errors.hpp"

namespace korvan::registry {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string key_of(const Bytes& data) { return compute_sha256_digest(data); }

TEST_P(BlobCacheContract, InvalidKeysAreRefusedByEveryOperation) {
  struct Case {
    std::string key;
    std::string text;
  };
  const std::string hex64(64, 'a');
  std::vector<Case> cases = {
      {"", "digest must start with sha256: or manifest:"},
      {"SHA256:" + hex64, "digest must start with sha256: or manifest:"},
      {"Manifest:x", "digest must start with sha256: or manifest:"},
      {"manifest", "digest must start with sha256: or manifest:"},
      {"sha256:", "sha256 digest must be 64 hex characters"},
      {"sha256:" + std::string(63, 'a'), "sha256 digest must be 64 hex characters"},
      {"sha256:" + std::string(65, 'a'), "sha256 digest must be 64 hex characters"},
      {"sha256:" + std::string(63, 'a') + "g", "digest must contain only hex characters"},
      // 61 digits and one three-byte character make 71 bytes.
      {"sha256:" + std::string(61, 'a') + "\xe2\x82\xac", "digest must contain only hex characters"},
  };
  const Bytes data = bytes_of("payload");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string want = "invalid digest format: " + c.text;
    auto g = run(cache_->get(c.key));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), want);
    EXPECT_TRUE(g.error().has(Errc::CacheInvalidDigest));
    auto p = run(cache_->put(c.key, data));
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), want);
    auto h = run(cache_->contains(c.key));
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), want);
  }
}

TEST_P(BlobCacheContract, StoresAndReturnsBlobsAndManifests) {
  std::string binary("\0\x01\xff\x80 zero and high bytes\0", 24);
  struct Case {
    std::string name;
    Bytes data;
    std::string key;  // empty: the data's digest
  };
  std::vector<Case> cases = {
      {"empty blob", Bytes{}, ""},
      {"binary blob", bytes_of(binary), ""},
      {"larger blob", Bytes(300 * 1024, 0x5a), ""},
      {"manifest with any bytes", bytes_of("{\"schemaVersion\":2}"), "manifest:registry.local:5000/app:v1"},
      {"bare manifest prefix", bytes_of("x"), "manifest:"},
      {"upper-case blob key is accepted for lookups", {}, "sha256:" + std::string(64, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = c.key.empty() ? key_of(c.data) : c.key;
    if (c.name.starts_with("upper-case")) {
      // Valid as a key, but no data hashes to upper-case digits.
      auto h = run(cache_->contains(key));
      ASSERT_TRUE(h.has_value()) << h.error().flat();
      EXPECT_FALSE(*h);
      auto p = run(cache_->put(key, c.data));
      ASSERT_FALSE(p.has_value());
      EXPECT_TRUE(p.error().has(Errc::CacheCorrupted));
      continue;
    }
    auto absent = run(cache_->get(key));
    ASSERT_TRUE(absent.has_value()) << absent.error().flat();
    EXPECT_FALSE(absent->has_value());
    auto before = run(cache_->contains(key));
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(*before);

    auto p = run(cache_->put(key, c.data));
    ASSERT_TRUE(p.has_value()) << p.error().flat();
    auto got = run(cache_->get(key));
    ASSERT_TRUE(got.has_value()) << got.error().flat();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.data);
    auto after = run(cache_->contains(key));
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after);
  }
}

TEST_P(BlobCacheContract, PutOfMismatchedDataStoresNothing) {
  const Bytes data = bytes_of("the real content");
  const Bytes other = bytes_of("something else");
  const std::string key = key_of(other);
  auto p = run(cache_->put(key, data));
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().has(Errc::CacheCorrupted));
  EXPECT_EQ(p.error().message(),
            "cache corrupted: digest mismatch: expected " + key + ", got " + key_of(data));
  auto h = run(cache_->contains(key));
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(*h);
}

TEST_P(BlobCacheContract, LaterPutReplacesAndReturnedBytesAreACopy) {
  const std::string key = "manifest:app:latest";
  ASSERT_TRUE(run(cache_->put(key, bytes_of("first version"))).has_value());
  ASSERT_TRUE(run(cache_->put(key, bytes_of("second"))).has_value());
  auto got = run(cache_->get(key));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, bytes_of("second"));
  (*got)->assign(3, 'z');  // the caller owns its copy
  auto again = run(cache_->get(key));
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, bytes_of("second"));
}

TEST_P(BlobCacheContract, DamagedBlobIsDroppedNotServed) {
  if (!GetParam().store_raw) GTEST_SKIP() << "no way to damage this cache's storage";
  const Bytes good = bytes_of("layer bytes as pulled");
  const std::string key = key_of(good);
  ASSERT_TRUE(run(cache_->put(key, good)).has_value());
  GetParam().store_raw(*cache_, key, bytes_of("layer bytes flipped!!"));
  auto g = run(cache_->get(key));
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().has(Errc::CacheCorrupted));
  EXPECT_NE(g.error().message().find(key), std::string::npos) << g.error().message();
  auto h = run(cache_->contains(key));
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(*h) << "a damaged entry must be dropped";
  // A manifest entry is not content-addressed and is served as stored.
  GetParam().store_raw(*cache_, "manifest:x", bytes_of("anything"));
  auto m = run(cache_->get("manifest:x"));
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ(**m, bytes_of("anything"));
}

TEST_P(BlobCacheContract, ConcurrentUseFromManyThreads) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Bytes data = bytes_of("blob " + std::to_string(t) + "/" + std::to_string(i));
        std::string key = key_of(data);
        if (!run(cache_->put(key, data)).has_value()) ++failures;
        auto g = run(cache_->get(key));
        if (!g.has_value() || !g->has_value() || **g != data) ++failures;
        // Everyone also hammers one shared key.
        if (!run(cache_->put("manifest:shared", data)).has_value()) ++failures;
        auto s = run(cache_->get("manifest:shared"));
        if (!s.has_value() || !s->has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    Bytes data = bytes_of("blob " + std::to_string(t) + "/0");
    auto h = run(cache_->contains(key_of(data)));
    ASSERT_TRUE(h.has_value());
    EXPECT_TRUE(*h);
  }
}

}  // namespace
}  // namespace korvan::registry
