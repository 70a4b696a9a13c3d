#include "core/src/report_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvan::core {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;

TEST(ReportThrottleTest, ReportsAtMostOncePerIntervalWithTheCountSince) {
  ReportThrottle r(std::chrono::seconds(1));
  struct Step {
    std::uint64_t at;
    std::uint64_t reported;  // 0: stays quiet
  };
  const Step steps[] = {
      {5 * kSec, 1},                 // the first occurrence is reported at once
      {5 * kSec + 1, 0},             // the rest of that second only counts
      {5 * kSec + 500 * kMs, 0},
      {5 * kSec + 999 * kMs, 0},
      {6 * kSec, 4},                 // due again: the three since plus this one
      {6 * kSec + 10 * kMs, 0},
      {9 * kSec, 2},                 // a quiet gap does not store reports up
      {9 * kSec + 1, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(r.record_at(s.at), s.reported);
  }
}

TEST(ReportThrottleTest, ConcurrentOccurrencesAreEachCountedOnce) {
  ReportThrottle r(std::chrono::hours(1));
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) reported += r.record_at(kSec);
    });
  }
  for (auto& t : threads) t.join();
  // One report within the hour; every other occurrence waits for the next one.
  EXPECT_GE(reported.load(), 1u);
  EXPECT_EQ(reported.load() + r.record_at(3 * 3600 * kSec) - 1, 40000u);
}

}  // namespace
}  // namespace korvan::core
