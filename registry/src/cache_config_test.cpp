#include "registry/src/cache_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "registry/src/errors.hpp"
#include "registry/src/persistent_cache.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

using Env = std::map<std::string, std::string>;

core::Result<CacheConfig> from(const Env& env) {
  return CacheConfig::from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

S3CacheConfig s3(std::string bucket, std::string prefix = kDefaultS3Prefix, std::optional<std::string> region = {},
                 std::optional<std::string> endpoint = {}, bool path_style = false) {
  S3CacheConfig c;
  c.bucket = std::move(bucket);
  c.prefix = std::move(prefix);
  c.region = std::move(region);
  c.endpoint = std::move(endpoint);
  c.path_style = path_style;
  return c;
}

TEST(CacheConfigFromEnv, ChoosesTheCacheKind) {
  struct Case {
    const char* name;
    Env env;
    CacheConfig want;
  };
  std::vector<Case> cases = {
      {"nothing set", {}, {PersistentCacheConfig{"/var/lib/korvan/cache/blobs.sqlite"}}},
      {"cache dir", {{"KORVAN_CACHE_DIR", "/srv/c"}}, {PersistentCacheConfig{"/srv/c/blobs.sqlite"}}},
      {"memory in any case", {{"KORVAN_CACHE_TYPE", "MeMoRy"}}, {MemoryCacheConfig{}}},
      {"s3 upper case with defaults", {{"KORVAN_CACHE_TYPE", "S3"}, {"KORVAN_S3_BUCKET", "b"}}, {s3("b")}},
      {"s3 with everything",
       {{"KORVAN_CACHE_TYPE", "s3"},
        {"KORVAN_S3_BUCKET", ""},
        {"KORVAN_S3_PREFIX", "blobs"},
        {"KORVAN_S3_REGION", ""},
        {"KORVAN_S3_ENDPOINT", "http://127.0.0.1:9000"},
        {"KORVAN_S3_PATH_STYLE", "TrUe"}},
       {s3("", "blobs", "", "http://127.0.0.1:9000", true)}},
      {"path style 1", {{"KORVAN_CACHE_TYPE", "s3"}, {"KORVAN_S3_BUCKET", "b"}, {"KORVAN_S3_PATH_STYLE", "1"}},
       {s3("b", kDefaultS3Prefix, {}, {}, true)}},
  };
  for (const char* no : {"yes", "01", ""}) {
    cases.push_back({no, {{"KORVAN_CACHE_TYPE", "s3"}, {"KORVAN_S3_BUCKET", "b"}, {"KORVAN_S3_PATH_STYLE", no}},
                     {s3("b")}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from(c.env);
    ASSERT_TRUE(r.has_value()) << r.error().flat();
    EXPECT_TRUE(*r == c.want);
  }
}

TEST(CacheConfigFromEnv, Failures) {
  struct Case {
    Env env;
    std::string message;
  };
  std::vector<Case> cases = {
      {{{"KORVAN_CACHE_TYPE", "Disk"}},
       "database error: unknown cache type 'disk', expected 'memory', 'persistent', or 's3'"},
      {{{"KORVAN_CACHE_TYPE", " memory"}},
       "database error: unknown cache type ' memory', expected 'memory', 'persistent', or 's3'"},
      {{{"KORVAN_CACHE_TYPE", "S3"}}, "database error: KORVAN_S3_BUCKET environment variable is required for S3 cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = from(c.env);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().has(Errc::CacheDatabase));
  }
}

TEST(CacheConfigFromEnv, ReadsTheProcessEnvironmentAndSkipsInvalidUtf8) {
  ::setenv("KORVAN_CACHE_TYPE", "memory", 1);
  auto mem = CacheConfig::from_env();
  ::setenv("KORVAN_CACHE_TYPE", "\xff\xfe", 1);  // not UTF-8: counts as unset
  ::setenv("KORVAN_CACHE_DIR", "/tmp/x", 1);
  auto dflt = CacheConfig::from_env();
  ::unsetenv("KORVAN_CACHE_TYPE");
  ::unsetenv("KORVAN_CACHE_DIR");
  ASSERT_TRUE(mem.has_value() && dflt.has_value());
  EXPECT_TRUE(std::holds_alternative<MemoryCacheConfig>(mem->kind));
  EXPECT_TRUE(*dflt == CacheConfig{PersistentCacheConfig{"/tmp/x/blobs.sqlite"}});
}

TEST(BuildCache, EachBuildIsFresh) {
  korvan::testing::TempDir dir;
  auto a = core::block_on(build_cache(CacheConfig{MemoryCacheConfig{}}));
  auto b = core::block_on(build_cache(CacheConfig{MemoryCacheConfig{}}));
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(core::block_on((*a)->put("manifest:x", as_bytes("1"))).has_value());
  EXPECT_FALSE(*core::block_on((*b)->contains("manifest:x")));

  auto p = core::block_on(build_cache(CacheConfig{PersistentCacheConfig{dir.path()}}));
  ASSERT_TRUE(p.has_value()) << p.error().flat();
  auto* persistent = dynamic_cast<PersistentBlobCache*>(p->get());
  ASSERT_NE(persistent, nullptr);
  EXPECT_EQ(persistent->database_path(), dir.path() / "blob_cache.sqlite");
  EXPECT_EQ(persistent->max_size(), 10737418240u);
}

}  // namespace
}  // namespace korvan::registry
