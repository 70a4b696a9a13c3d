#pragma once
// The contract suite of the BlobCache interface, for tests only. Every cache
// implementation instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, BlobCacheContract,
//       ::testing::Values(BlobCacheContractParam{"Memory", make_memory, store_raw}),
//       blob_cache_contract_name);
//
// The factory receives a fresh scratch directory per test and may skip the
// test (GTEST_SKIP / KORVAN_REQUIRE) when what it needs is missing.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/src/async.hpp"
#include "registry/src/cache.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {

struct BlobCacheContractParam {
  std::string name;
  // Builds a fresh, empty cache.
  std::function<BlobCacheSharedPtr(const std::filesystem::path& scratch)> make;
  // Stores `data` under `key` behind the cache's back, as damage at rest would;
  // leave empty when the implementation offers no way to do so.
  std::function<void(BlobCache& cache, const std::string& key, ByteView data)> store_raw;
};

// Test logs name the implementation instead of dumping the parameter's bytes.
inline void PrintTo(const BlobCacheContractParam& param, std::ostream* os) { *os << param.name; }

inline std::string blob_cache_contract_name(const ::testing::TestParamInfo<BlobCacheContractParam>& info) {
  return info.param.name;
}

class BlobCacheContract : public ::testing::TestWithParam<BlobCacheContractParam> {
 protected:
  void SetUp() override {
    auto rt = core::AsyncRuntime::create(4);
    ASSERT_TRUE(rt.has_value());
    rt_ = std::move(*rt);
    dir_ = std::make_unique<korvan::testing::TempDir>();
    cache_ = GetParam().make(dir_->path());
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NE(cache_, nullptr);
  }
  void TearDown() override {
    cache_.reset();
    rt_.reset();
    dir_.reset();
  }

  template <class T>
  T run(core::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::unique_ptr<core::AsyncRuntime> rt_;
  std::unique_ptr<korvan::testing::TempDir> dir_;
  BlobCacheSharedPtr cache_;
};

}  // namespace korvan::registry
