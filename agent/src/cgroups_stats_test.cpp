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

// The CPU limit beside the counters, in both layouts: half a CPU from a
// 50 ms quota per 100 ms period; none where the quota says so or the file
// is missing.
TEST(CgroupStatsTest, ReadsTheCpuLimit) {
  struct Case {
    const char* name;
    bool unified;
    std::vector<std::pair<std::string, std::string>> files;  // below the container's cgroup
    double limit;
  };
  const std::vector<Case> cases = {
      {"v2 half a CPU", true, {{"cpu.max", "50000 100000\n"}}, 0.5},
      {"v2 no limit", true, {{"cpu.max", "max 100000\n"}}, 0},
      {"v2 no cpu.max", true, {}, 0},
      {"v1 half a CPU", false, {{"cpu/korvan/web-1/cpu.cfs_quota_us", "50000\n"}, {"cpu/korvan/web-1/cpu.cfs_period_us", "100000\n"}}, 0.5},
      {"v1 no limit", false, {{"cpu/korvan/web-1/cpu.cfs_quota_us", "-1\n"}, {"cpu/korvan/web-1/cpu.cfs_period_us", "100000\n"}}, 0},
      {"v1 combined mount, two CPUs", false, {{"cpu,cpuacct/korvan/web-1/cpu.cfs_quota_us", "200000\n"}, {"cpu,cpuacct/korvan/web-1/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 zero period", false, {{"cpu/korvan/web-1/cpu.cfs_quota_us", "50000\n"}, {"cpu/korvan/web-1/cpu.cfs_period_us", "0\n"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir r;
    if (c.unified) {
      write_file(r / "cgroup.controllers", "cpu memory\n");
      write_file(r / "korvan" / "web-1" / "cpu.stat", "usage_usec 1\n");
      write_file(r / "korvan" / "web-1" / "memory.current", "1\n");
      write_file(r / "korvan" / "web-1" / "memory.max", "max\n");
      for (const auto& [name, text] : c.files) write_file(r / "korvan" / "web-1" / name, text);
    } else {
      const bool combined = !c.files.empty() && c.files.front().first.starts_with("cpu,cpuacct");
      write_file(r / (combined ? "cpu,cpuacct" : "cpuacct") / "korvan" / "web-1" / "cpuacct.usage", "1000\n");
      write_file(r / "memory" / "korvan" / "web-1" / "memory.usage_in_bytes", "1\n");
      write_file(r / "memory" / "korvan" / "web-1" / "memory.limit_in_bytes", "1\n");
      for (const auto& [name, text] : c.files) write_file(r / name, text);
    }
    auto stats = CgroupStatsReader(r.path()).read("korvan/web-1");
    ASSERT_TRUE(stats.has_value()) << stats.error().flat();
    EXPECT_DOUBLE_EQ(stats->cpu_limit, c.limit);
  }
}

// The OOM killer's count and the limit it enforced, in both layouts; a
// kernel that writes no "oom_kill" line counts none.
TEST(CgroupStatsTest, ReadsOomEvents) {
  struct Case {
    const char* name;
    bool unified;
    std::string events;
    std::string limit;
    std::uint64_t kills;
    std::uint64_t memory_limit;
  };
  const std::vector<Case> cases = {
      {"v2 one kill", true, "low 0\nhigh 0\nmax 3\noom 1\noom_kill 1\n", "67108864\n", 1, 67108864},
      {"v2 none", true, "low 0\noom 0\noom_kill 0\n", "max\n", 0, kMax},
      {"v1 one kill", false, "oom_kill_disable 0\nunder_oom 0\noom_kill 1\n", "67108864\n", 1, 67108864},
      {"v1 old kernel", false, "oom_kill_disable 0\nunder_oom 0\n", "9223372036854771712\n", 0, kMax},
      // "oom_kill_disable 1" must not be read as a count of kills.
      {"v1 kills disabled", false, "oom_kill_disable 1\nunder_oom 1\noom_kill 0\n", "67108864\n", 0, 67108864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TempDir r;
    if (c.unified) {
      write_file(r / "cgroup.controllers", "memory\n");
      write_file(r / "korvan" / "web-1" / "memory.events", c.events);
      write_file(r / "korvan" / "web-1" / "memory.max", c.limit);
    } else {
      write_file(r / "memory" / "korvan" / "web-1" / "memory.oom_control", c.events);
      write_file(r / "memory" / "korvan" / "web-1" / "memory.limit_in_bytes", c.limit);
    }
    auto events = CgroupStatsReader(r.path()).read_oom_events("korvan/web-1");
    ASSERT_TRUE(events.has_value()) << events.error().flat();
    EXPECT_EQ(events->kills, c.kills);
    EXPECT_EQ(events->memory_limit, c.memory_limit);
  }
  korvan::testing::TempDir gone;
  EXPECT_FALSE(CgroupStatsReader(gone.path()).read_oom_events("korvan/web-1").has_value()) << "a removed cgroup";
}

// Whether a mount namespace has the cgroup hierarchy, from its mountinfo.
TEST(CgroupStatsTest, FindsTheCgroupHierarchyInMountinfo) {
  const std::string sys = "22 27 0:20 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n";
  const std::string tmpfs = "32 22 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
  struct Case {
    const char* name;
    std::string mountinfo;
    bool found;
  };
  const std::vector<Case> cases = {
      {"v1 controllers below a tmpfs", sys + tmpfs +
                                           "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
                                           "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n",
       true},
      {"unified", sys + "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n", true},
      {"ip netns exec: a fresh /sys, nothing below", sys, false},
      {"an empty tmpfs where the hierarchy was", sys + tmpfs, false},
      {"a cgroup mounted elsewhere", sys + "50 22 0:40 / /mnt/cg rw - cgroup2 cgroup2 rw\n", false},
      {"deeper than a controller", sys + tmpfs + "51 32 0:41 / /sys/fs/cgroup/a/b rw - cgroup cgroup rw,pids\n",
       false},
      {"optional fields before the separator",
       sys + "30 22 0:26 / /sys/fs/cgroup rw shared:4 master:1 - cgroup2 cgroup2 rw\n", true},
      {"a cgroup2 at a prefix of the root's name", sys + "30 22 0:26 / /sys/fs/cgroupx rw - cgroup2 cgroup2 rw\n",
       false},
      {"garbage", "not a mountinfo line\n\n - -\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_cgroup_hierarchy(c.mountinfo), c.found);
  }
}

}  // namespace
}  // namespace korvan::agent
