#include "agent/src/cgroups_stats.hpp"

#include <gtest/gtest.h>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using korvan::testing::write_file;
constexpr std::uint64_t kMax = 18446744073709551615ull;

TEST(CgroupStatsTest, ParsesCpuStat) {
  struct Case {
    std::string text;
    std::uint64_t usage;
  };
  std::vector<Case> cases = {
      {"usage_usec 12345\nuser_usec 10000\n", 12345},
      {"usage_usec\t \t987\n", 987},
      {"user_usec 1\nusage_usec 42\n", 42},
      {"usage_usec -5\n", 0},
      {"usage_usec 12a\n", 0},
      {"usage_usec\n", 0},                       // the key alone: no value
      {"usage_usec\nusage_usec 5\n", 0},         // the first matching line decides
      {"user_usec 1\nsystem_usec 2\n", 0},
      {"", 0},
      {"usage_usecs 77\n", 77},                  // only the beginning of the line is compared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cpu_stat_usage(c.text), c.usage);
  }
}

TEST(CgroupStatsTest, ParsesMemoryFiles) {
  struct Case {
    std::string text;
    std::uint64_t current;
    std::uint64_t max;
  };
  std::vector<Case> cases = {
      {"1048576\n", 1048576, 1048576},
      {"536870912", 536870912, 536870912},
      {"max\n", 0, kMax},
      {"", 0, kMax},
      {" 12 \n", 12, 12},
      {"-1\n", 0, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_memory_current(c.text), c.current);
    EXPECT_EQ(parse_memory_max(c.text), c.max);
  }
}

TEST(CgroupStatsTest, PathsMatchWhatTheRuntimeIsTold) {
  EXPECT_EQ(oci_cgroups_path("web-2", false), "/korvan/web-2");
  EXPECT_EQ(container_cgroup("web-2", false), fs::path("korvan/web-2"));
  EXPECT_EQ(oci_cgroups_path("web-2", true), "system.slice:korvan:web-2");
  EXPECT_EQ(container_cgroup("web-2", true), fs::path("system.slice/korvan-web-2.scope"));
  CgroupStatsReader reader;
  EXPECT_EQ(reader.directory(container_cgroup("web-2", true)),
            fs::path("/sys/fs/cgroup/system.slice/korvan-web-2.scope"));
  EXPECT_EQ(reader.directory(container_cgroup("web-2", false)), fs::path("/sys/fs/cgroup/korvan/web-2"));
}

TEST(CgroupStatsTest, ReadsTheUnifiedLayout) {
  korvan::testing::TempDir root;
  write_file(root / "cgroup.controllers", "cpu memory\n");
  auto dir = root.path() / "korvan" / "web-1";
  write_file(dir / "cpu.stat", "usage_usec 2500\nuser_usec 2000\nsystem_usec 500\n");
  write_file(dir / "memory.current", "4096\n");
  write_file(dir / "memory.max", "max\n");
  CgroupStatsReader reader(root.path());
  ASSERT_TRUE(reader.is_unified());
  auto before = std::chrono::steady_clock::now();
  auto stats = reader.read("korvan/web-1");
  ASSERT_TRUE(stats.has_value()) << stats.error().flat();
  EXPECT_EQ(stats->cpu_usage_usec, 2500u);
  EXPECT_EQ(stats->memory_bytes, 4096u);
  EXPECT_EQ(stats->memory_limit, kMax);
  EXPECT_GE(stats->timestamp, before);

  // The first file that cannot be read fails the sample with its error.
  fs::remove(dir / "memory.max");
  auto missing = reader.read("korvan/web-1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().flat(), "No such file or directory (os error 2)");
  write_file(dir / "memory.max", "\xFF\n");
  EXPECT_FALSE(reader.read("korvan/web-1").has_value()) << "content that is not UTF-8 is a failed read";
  EXPECT_FALSE(reader.read("korvan/never-created").has_value());
}

TEST(CgroupStatsTest, ReadsTheV1Layout) {
  korvan::testing::TempDir root;
  // Separate cpu and cpuacct mounts as on these hosts, and combined ones.
  for (const char* cpuacct : {"cpuacct", "cpu,cpuacct"}) {
    SCOPED_TRACE(cpuacct);
    korvan::testing::TempDir r;
    write_file(r / cpuacct / "korvan" / "web-1" / "cpuacct.usage", "7500000\n");
    write_file(r / "memory" / "korvan" / "web-1" / "memory.usage_in_bytes", "8192\n");
    write_file(r / "memory" / "korvan" / "web-1" / "memory.limit_in_bytes", "9223372036854771712\n");
    CgroupStatsReader reader(r.path());
    ASSERT_FALSE(reader.is_unified());
    auto stats = reader.read("korvan/web-1");
    ASSERT_TRUE(stats.has_value()) << stats.error().flat();
    EXPECT_EQ(stats->cpu_usage_usec, 7500u);
    EXPECT_EQ(stats->memory_bytes, 8192u);
    EXPECT_EQ(stats->memory_limit, kMax) << "v1's page-counter maximum means no limit";
    write_file(r / "memory" / "korvan" / "web-1" / "memory.limit_in_bytes", "268435456\n");
    EXPECT_EQ(reader.read("korvan/web-1")->memory_limit, 268435456u);
  }
}

}  // namespace
}  // namespace korvan::agent
