#include "observability/otlp/src/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvan::obs::otlp {
namespace {

// A trace id whose first eight bytes are all 0xff (they must not matter) and
// whose last eight hold `low`, big-endian.
TraceId id_with_low_bits(std::uint64_t low) {
  TraceId id{};
  for (int i = 0; i < 8; ++i) id[i] = 0xff;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<std::uint8_t>(low >> (8 * i));
  return id;
}

TEST(Sampler, RatioChoosesTheKindAndTheTraceIdDecides) {
  struct Case {
    const char* name;
    double ratio;
    std::uint64_t low;
    bool sampled;
  };
  const Case cases[] = {
      {"1.0 samples the largest id", 1.0, ~0ULL, true},
      {"above 1 is every trace", 1.5, ~0ULL, true},
      {"0 samples even the smallest id", 0.0, 0, false},
      {"negative is no trace", -1.0, 0, false},
      {"NaN is no trace", std::nan(""), 0, false},
      // 0.25 of the id space: low bits below 2^62 (the number is halved and
      // compared with 0.25 * 2^63).
      {"a quarter: smallest id in", 0.25, 0, true},
      {"a quarter: last id in", 0.25, (1ULL << 62) - 1, true},
      {"a quarter: first id out", 0.25, 1ULL << 62, false},
      {"a quarter: largest id out", 0.25, ~0ULL, false},
      {"just below 1 keeps nearly all", std::nextafter(1.0, 0.0), ~0ULL - 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sampler::from_ratio(c.ratio).should_sample(id_with_low_bits(c.low)), c.sampled);
  }
  EXPECT_EQ(Sampler::from_ratio(1.0).kind(), Sampler::Kind::AlwaysOn);
  EXPECT_EQ(Sampler::from_ratio(0.25).kind(), Sampler::Kind::TraceIdRatio);
  EXPECT_EQ(Sampler::from_ratio(-1).kind(), Sampler::Kind::AlwaysOff);
}

}  // namespace
}  // namespace korvan::obs::otlp
