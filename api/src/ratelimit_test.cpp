#include "api/src/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvan::api {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSec = 1'000'000'000;

// Counts admissions of `n` requests made at `now`.
int admit(GcraLimiter& l, int n, std::uint64_t now) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += l.try_acquire_at(now);
  return ok;
}

TEST(GcraLimiterTest, QuotaFromRateAndBurst) {
  struct Case {
    std::uint32_t rps, burst;
    std::uint64_t t, tau;
  };
  const Case cases[] = {
      {100, 50, 10 * kMs, 10 * kMs * 49},
      {0, 0, 10 * kMs, 10 * kMs * 49},  // 0 is taken as 100 and 50
      {1, 5, kSec, 4 * kSec},
      {3, 1, 333'333'333, 0},
      {2'000'000'000, 2, 1, 1},  // an interval below 1 ns is raised to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rps) + "/" + std::to_string(c.burst));
    GcraLimiter l(c.rps, c.burst);
    EXPECT_EQ(l.emission_interval_ns(), c.t);
    EXPECT_EQ(l.tolerance_ns(), c.tau);
  }
}

TEST(GcraLimiterTest, BurstAtOneInstantThenOnePerInterval) {
  GcraLimiter l(100, 50);
  const std::uint64_t start = 5 * kSec;
  EXPECT_EQ(admit(l, 50, start), 50);
  EXPECT_FALSE(l.try_acquire_at(start));
  EXPECT_FALSE(l.try_acquire_at(start + 9 * kMs));
  EXPECT_TRUE(l.try_acquire_at(start + 10 * kMs));
  EXPECT_FALSE(l.try_acquire_at(start + 10 * kMs));
  // Refusals leave the schedule alone: the next slot is still 10 ms later.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(l.try_acquire_at(start + 15 * kMs));
  EXPECT_TRUE(l.try_acquire_at(start + 20 * kMs));
}

TEST(GcraLimiterTest, DefaultsOfZeroBehaveAsHundredAndFifty) {
  GcraLimiter zero(0, 0), explicit_(100, 50);
  for (std::uint64_t now : {kSec, kSec, kSec + 3 * kMs, kSec + 10 * kMs, kSec + 200 * kMs}) {
    EXPECT_EQ(admit(zero, 60, now), admit(explicit_, 60, now));
  }
}

TEST(GcraLimiterTest, BurstOfOneRefusesTheSecondRequestWithinAnInterval) {
  GcraLimiter l(10, 1);
  EXPECT_TRUE(l.try_acquire_at(kSec));
  EXPECT_FALSE(l.try_acquire_at(kSec + 99 * kMs));
  EXPECT_TRUE(l.try_acquire_at(kSec + 100 * kMs));
}

TEST(GcraLimiterTest, OnePerSecondWithBurstFive) {
  GcraLimiter l(1, 5);
  EXPECT_EQ(admit(l, 5, 0), 5);
  EXPECT_FALSE(l.try_acquire_at(0));
  EXPECT_FALSE(l.try_acquire_at(kSec - 1));
  EXPECT_TRUE(l.try_acquire_at(kSec));
  EXPECT_FALSE(l.try_acquire_at(kSec));
  EXPECT_TRUE(l.try_acquire_at(2 * kSec));
  // A long silence restores the whole burst, not more.
  EXPECT_EQ(admit(l, 10, 100 * kSec), 5);
}

TEST(GcraLimiterTest, ConcurrentRequestsNeverExceedTheBurst) {
  GcraLimiter l(1, 1000);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) admitted += l.try_acquire_at(kSec);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1000);
}

TEST(ClientRateLimiterTest, EachClientHasItsOwnBudget) {
  ClientRateLimiter l(1, 2);
  const std::uint64_t t = 3 * kSec;
  EXPECT_TRUE(l.try_acquire_at("10.0.0.1", t));
  EXPECT_TRUE(l.try_acquire_at("10.0.0.1", t));
  EXPECT_FALSE(l.try_acquire_at("10.0.0.1", t));
  EXPECT_TRUE(l.try_acquire_at("10.0.0.2", t)) << "another client is not refused for the first";
  EXPECT_TRUE(l.try_acquire_at("10.0.0.2", t));
  EXPECT_FALSE(l.try_acquire_at("10.0.0.2", t));
  EXPECT_TRUE(l.try_acquire_at("10.0.0.1", t + kSec)) << "budgets refill per client";
  EXPECT_EQ(l.tracked_clients(), 2u);
}

TEST(ClientRateLimiterTest, FullTableForgetsIdleClientsAndSharesAnOverflowBudget) {
  ClientRateLimiter l(1, 1, 2);
  const std::uint64_t t = 10 * kSec;
  EXPECT_TRUE(l.try_acquire_at("a", t));
  EXPECT_TRUE(l.try_acquire_at("b", t));
  // Both budgets are spent: nobody can be forgotten, newcomers share one.
  EXPECT_TRUE(l.try_acquire_at("c", t));
  EXPECT_FALSE(l.try_acquire_at("d", t)) << "the overflow budget is shared";
  EXPECT_FALSE(l.try_acquire_at("a", t)) << "a tracked client keeps its own schedule";
  EXPECT_EQ(l.tracked_clients(), 2u);
  // Once their budgets are whole again the old clients make room.
  EXPECT_TRUE(l.try_acquire_at("d", t + 2 * kSec));
  EXPECT_EQ(l.tracked_clients(), 1u);
}

TEST(ClientRateLimiterTest, ConcurrentNewcomersAndRegularsEachGetExactlyTheirBurst) {
  // Threads race on the first request of each client (the insertion) and on
  // its later ones (the shared path); at one instant every client is still
  // admitted exactly its burst.
  ClientRateLimiter l(1, 100);
  const char* clients[] = {"10.0.0.1", "10.0.0.2", "::1", "a-client-name-longer-than-sso"};
  std::atomic<int> admitted[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        for (int c = 0; c < 4; ++c) admitted[c] += l.try_acquire_at(clients[c], kSec);
    });
  for (auto& t : threads) t.join();
  for (int c = 0; c < 4; ++c) EXPECT_EQ(admitted[c].load(), 100) << clients[c];
  EXPECT_EQ(l.tracked_clients(), 4u);
}

}  // namespace
}  // namespace korvan::api
