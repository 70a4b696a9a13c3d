#include "scheduler/src/metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "scheduler/src/error.hpp"
#include "testing/src/support.hpp"

namespace korvan::scheduler {
namespace {

using namespace std::chrono_literals;
using core::Task;

ContainerMetrics sample(double cpu, std::uint64_t mem, std::uint64_t limit, std::optional<double> rps = {}) {
  return ContainerMetrics{cpu, mem, limit, rps, {}};
}

TEST(AggregateServiceMetrics, Table) {
  struct Case {
    const char* name;
    std::vector<ContainerMetrics> in;
    AggregatedServiceMetrics out;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0, std::nullopt, 0}},
      {"means; a sample without limit counts as 0 % and still counts",
       {sample(10, 50, 100), sample(30, 10, 0)},
       {20, 25, std::nullopt, 2}},
      {"rates are summed over the samples that have one",
       {sample(0, 0, 0, 3.5), sample(0, 0, 0), sample(0, 0, 0, 1.5)},
       {0, 0, 5.0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aggregate_service_metrics(c.in), c.out);
  }
}

// Containers and their counters, changed by the test between collections.
struct FakeCluster final : ContainerLister, StatsProvider {
  std::mutex mu;
  std::map<std::string, std::vector<ContainerRef>> services;
  std::map<std::string, ContainerSample> samples;  // by key; absent = unreadable
  std::atomic<int> stats_calls{0};

  Task<std::vector<ContainerRef>> list_containers(std::string service) override {
    std::lock_guard lock(mu);
    co_return services[service];
  }
  Task<Outcome> stats(ContainerRef c) override {
    ++stats_calls;
    std::lock_guard lock(mu);
    auto it = samples.find(c.key());
    if (it == samples.end()) co_return Outcome{std::nullopt, "container gone"};
    co_return Outcome{it->second, {}};
  }
};

const core::Clock::TimePoint kT0{std::chrono::hours(1)};

TEST(CgroupsMetricsSource, CpuPercentFromConsecutiveSamples) {
  struct Step {
    const char* name;
    std::uint64_t cpu_usec;
    std::chrono::microseconds at;
    double expected;
  };
  const Step steps[] = {
      {"first sample has no reference", 5'000'000, 0us, 0},
      {"2 s of CPU over 1 s on 4 CPUs", 7'000'000, 1'000'000us, 50},
      {"counter went backwards (replaced container)", 1'000, 2'000'000us, 0},
      {"from the new counter on", 1'001'000, 3'000'000us, 25},
      {"no time passed", 2'000'000, 3'000'000us, 0},
      {"clock earlier than the previous sample", 3'000'000, 2'500'000us, 0},
  };
  auto cluster = std::make_shared<FakeCluster>();
  cluster->services["web"] = {{"web", 2}};
  CgroupsMetricsSource source(cluster, cluster, 4);
  EXPECT_EQ(source.name(), "cgroups");
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    cluster->samples["web-2"] = ContainerSample{s.cpu_usec, 10, 100, kT0 + s.at};
    auto got = core::block_on(source.collect("web"));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_DOUBLE_EQ((*got)[0].cpu_percent, s.expected);
    EXPECT_EQ((*got)[0].memory_bytes, 10u);
    EXPECT_EQ((*got)[0].memory_limit, 100u);
    EXPECT_FALSE((*got)[0].rps.has_value());
  }
}

TEST(CgroupsMetricsSource, ZeroCpuCountGivesZero) {
  auto cluster = std::make_shared<FakeCluster>();
  cluster->services["web"] = {{"web", 1}};
  CgroupsMetricsSource source(cluster, cluster, 0);
  cluster->samples["web-1"] = ContainerSample{0, 0, 0, kT0};
  (void)core::block_on(source.collect("web"));
  cluster->samples["web-1"] = ContainerSample{1'000'000, 0, 0, kT0 + 1s};
  auto got = core::block_on(source.collect("web"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].cpu_percent, 0);
}

// A container with a CPU limit is measured against it: half a CPU fully
// busy is 100 %, whatever the host's size; without a limit, against every
// usable CPU.
TEST(CgroupsMetricsSource, CpuPercentIsOfTheContainersLimitWhenItHasOne) {
  struct Case {
    const char* name;
    double limit;
    std::uint64_t used_usec_per_second;
    std::uint32_t cpus;
    double percent;
  };
  const Case cases[] = {
      {"half a CPU, all of it busy", 0.5, 500'000, 15, 100},
      {"half a CPU, half of it busy", 0.5, 250'000, 15, 50},
      {"two CPUs, one busy", 2, 1'000'000, 15, 50},
      {"no limit: a share of the host's CPUs", 0, 1'500'000, 15, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = std::make_shared<FakeCluster>();
    cluster->services["web"] = {{"web", 1}};
    CgroupsMetricsSource source(cluster, cluster, c.cpus);
    cluster->samples["web-1"] = ContainerSample{0, 0, 0, kT0, c.limit};
    (void)core::block_on(source.collect("web"));
    cluster->samples["web-1"] = ContainerSample{2 * c.used_usec_per_second, 0, 0, kT0 + 2s, c.limit};
    auto got = core::block_on(source.collect("web"));
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR((*got)[0].cpu_percent, c.percent, 1e-9);
  }
}

TEST(CgroupsMetricsSource, FailuresAndForgottenContainers) {
  auto cluster = std::make_shared<FakeCluster>();
  CgroupsMetricsSource source(cluster, cluster, 1);

  auto none = core::block_on(source.collect("api"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Metrics collection failed: No containers found for service: api");

  cluster->services["api"] = {{"api", 1}, {"api", 2}};
  auto unreadable = core::block_on(source.collect("api"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message(),
            "Metrics collection failed: Failed to collect metrics from any container for service: api "
            "(api-1: container gone)")
      << "the cause is named, so the warning about it says why";

  cluster->samples["api-1"] = ContainerSample{1, 1, 1, kT0};
  auto partial = core::block_on(source.collect("api"));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->size(), 1u) << "an unreadable container is left out";
  cluster->samples["api-2"] = ContainerSample{1, 1, 1, kT0};
  (void)core::block_on(source.collect("api"));
  EXPECT_EQ(core::block_on(source.remembered_samples()), 2u);

  // Scaled down to one replica, then away entirely: the samples go with them.
  cluster->services["api"] = {{"api", 1}};
  (void)core::block_on(source.collect("api"));
  EXPECT_EQ(core::block_on(source.remembered_samples()), 1u);
  cluster->services["api"] = {};
  (void)core::block_on(source.collect("api"));
  EXPECT_EQ(core::block_on(source.remembered_samples()), 0u);
}

// A source that hands out fixed answers and counts its calls.
struct ScriptedSource final : MetricsSource {
  std::string label;
  std::optional<std::vector<ContainerMetrics>> answer;  // absent: fail
  std::atomic<int> calls{0};
  Task<core::Result<std::vector<ContainerMetrics>>> collect(std::string service) override {
    ++calls;
    if (!answer) co_return scheduler_error::metrics_collection("No containers found for service: " + service);
    co_return *answer;
  }
  std::string name() const override { return label; }
};

TEST(MetricsCollector, CachesForItsLifetimeAndSetsGauges) {
  auto clock = std::make_shared<core::ManualClock>();
  MetricsCollector collector(core::Duration::from_secs(5), clock);
  auto failing = std::make_shared<ScriptedSource>();
  failing->label = "broken";
  auto good = std::make_shared<ScriptedSource>();
  good->label = "good";
  good->answer = std::vector{sample(40, 50, 100, 2.0)};
  collector.add_source(failing);
  collector.add_source(good);

  auto first = core::block_on(collector.collect("web"));
  ASSERT_TRUE(first.has_value()) << "one failing source does not fail the collection";
  EXPECT_EQ(*first, (AggregatedServiceMetrics{40, 50, 2.0, 1}));
  const auto& m = collector.metrics();
  EXPECT_EQ(m.value(SchedulerMetrics::kCpu, "web"), 40.0);
  EXPECT_EQ(m.value(SchedulerMetrics::kMemory, "web"), 50.0);
  EXPECT_EQ(m.value(SchedulerMetrics::kRps, "web"), 2.0);
  EXPECT_EQ(m.value(SchedulerMetrics::kInstances, "web"), 1.0);

  good->answer = std::vector{sample(80, 0, 100)};
  clock->advance(core::Duration::from_millis(4999));
  auto cached = core::block_on(collector.collect("web"));
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->cpu_percent, 40) << "within the lifetime the cached aggregate is served";
  EXPECT_EQ(good->calls.load(), 1);

  clock->advance(core::Duration::from_millis(1));
  auto fresh = core::block_on(collector.collect("web"));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->cpu_percent, 80);
  EXPECT_EQ(m.value(SchedulerMetrics::kRps, "web"), 2.0) << "an absent rate leaves the gauge as it was";
  EXPECT_NE(m.render().find("korvan_service_cpu_percent{service=\"web\"} 80"), std::string::npos) << m.render();

  good->answer.reset();
  clock->advance(core::Duration::from_secs(5));
  auto none = core::block_on(collector.collect("web"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Metrics collection failed: No metrics available for service: web");
  EXPECT_EQ(m.value(SchedulerMetrics::kCpu, "web"), 80.0) << "a failed collection keeps the gauges";

  core::block_on(collector.forget_service("web"));
  EXPECT_FALSE(m.value(SchedulerMetrics::kCpu, "web").has_value());
}

TEST(AvailableCpus, AtLeastOne) { EXPECT_GE(available_cpus(), 1u); }

TEST(AvailableCpus, QuotaOfTheProcesssOwnGroup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    std::string proc_self_cgroup;
    std::optional<std::uint32_t> cpus;
  };
  const std::vector<Case> cases = {
      {"v2 quota on the own group", {{"cpu.max", "max 100000"}, {"app/web/cpu.max", "150000 100000"}},
       "0::/app/web\n", 2u},
      {"v2 no quota anywhere", {{"cpu.max", "max 100000"}, {"app/cpu.max", "max 100000"}},
       "0::/app\n", std::nullopt},
      {"v2 quota of an ancestor", {{"app/cpu.max", "50000 100000"}, {"app/web/cpu.max", "max 100000"}},
       "0::/app/web\n", 1u},
      {"v2 smallest of group and ancestor", {{"app/cpu.max", "400000 100000"}, {"app/web/cpu.max", "300000 100000"}},
       "0::/app/web\n", 3u},
      {"v1 cpu,cpuacct",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000"}, {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000"}},
       "12:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n0::/\n", 2u},
      {"v1 without a quota",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000"}},
       "4:cpu,cpuacct:/\n", std::nullopt},
      {"a path that climbs out is ignored", {{"cpu.max", "100000 100000"}}, "0::/../..\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir root;
    for (const auto& [file, text] : c.files) korvan::testing::write_file(root / file, text + "\n");
    EXPECT_EQ(cgroup_quota_cpus(root.path().string(), c.proc_self_cgroup), c.cpus);
  }
}

}  // namespace
}  // namespace korvan::scheduler
