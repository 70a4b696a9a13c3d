#include "agent/src/runtimes/oci_direct.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <linux/magic.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "core/src/process.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvan::testing::write_file;

TEST(RuncVersionTest, OnlyRunc11HasTheKnownStateLayout) {
  struct Case {
    const char* text;
    std::optional<RuncVersion> version;
    bool known;
  };
  const Case cases[] = {
      {"runc version 1.1.5+ds1\ncommit: 1.1.5+ds1-1+deb12u1\nspec: 1.0.2-dev\n", RuncVersion{1, 1, 5}, true},
      {"runc version 1.1.12\n", RuncVersion{1, 1, 12}, true},
      {"runc version 1.1.0-rc.1\n", RuncVersion{1, 1, 0}, true},
      // Other layouts: 1.0 kept the start time as text, 1.2 moved files.
      {"runc version 1.2.0\n", RuncVersion{1, 2, 0}, false},
      {"runc version 1.0.3\n", RuncVersion{1, 0, 3}, false},
      {"runc version 11.1.5\n", RuncVersion{11, 1, 5}, false},
      // Not runc, or not a version.
      {"crun version 1.8.1\ncommit: abc\n", std::nullopt, false},
      {"", std::nullopt, false},
      {"runc version 1.1\n", std::nullopt, false},
      {"runc version 1.1.x\n", std::nullopt, false},
      {"runc version 1.1.5beta\n", std::nullopt, false},
      {"  runc version 1.1.5\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_runc_version(c.text);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(v && has_known_state_layout(*v), c.known);
  }
}

// --- start --------------------------------------------------------------------

// What the stand-in for runc's init does with the exec fifo.
enum class Init {
  Release,         // opens it, writes the byte, execs a long sleep
  ReleaseAndExit,  // opens it, writes the byte, exits (a process that ran and ended)
  LeaveEmpty,      // opens it and execs without writing (a byte another start took)
  Block,           // never opens it
  Exit,            // exits at once
};

// A fake container state directory around a real process standing in for
// the init, as runc 1.1 lays it out.
class FakeContainer {
 public:
  FakeContainer(const fs::path& dir, Init behaviour) : dir_(dir) {
    fs::create_directories(dir_);
    EXPECT_EQ(::mkfifo((dir_ / "exec.fifo").c_str(), 0622), 0);
    const std::string fifo = (dir_ / "exec.fifo").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      char sleep_path[] = "/bin/sleep";
      char arg0[] = "sleep";
      char arg1[] = "300";
      char* argv[] = {arg0, arg1, nullptr};
      char* envp[] = {nullptr};
      if (behaviour == Init::Exit) ::_exit(0);
      if (behaviour != Init::Block) {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) ::_exit(126);
        if (behaviour != Init::LeaveEmpty && ::write(fd, "0", 1) != 1) ::_exit(125);
        if (behaviour == Init::ReleaseAndExit) ::_exit(0);
      }
      ::execve(sleep_path, argv, envp);
      ::_exit(127);
    }
    auto stat = read_proc_stat(pid_);
    EXPECT_TRUE(stat.has_value());
    start_time_ = stat ? stat->start_time : 0;
    write_state();
  }

  ~FakeContainer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  void write_state(std::uint64_t start_time_offset = 0) {
    nlohmann::json state = {{"id", "fake"},
                            {"init_process_pid", pid_},
                            {"init_process_start", start_time_ + start_time_offset},
                            {"config", {{"Hooks", nullptr}}},
                            {"rootless", false},
                            {"cgroup_paths", nlohmann::json::object()}};
    write_file(dir_ / "state.json", state.dump());
  }

  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }
  fs::path fifo() const { return dir_ / "exec.fifo"; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint64_t start_time_ = 0;
};

std::string outcome_text(const core::Result<std::variant<Started, Declined>>& r) {
  if (!r) return "error: " + r.error().flat();
  if (const auto* d = std::get_if<Declined>(&*r)) return "declined: " + d->reason;
  return "started";
}

TEST(StartCreatedTest, ReleasesTheInitThroughTheExecFifo) {
  enum class Expect { Starts, Declines, Fails };
  enum class Change { None, StartTimeDiffers, NoFifo, GarbledState, NotifySocket };
  struct Case {
    const char* name;
    Init init;
    Change change;
    Expect expect;
    std::string text;  // part of the declining reason or the error
  };
  const Case cases[] = {
      {"user process runs", Init::Release, Change::None, Expect::Starts, ""},
      {"user process ran and ended already", Init::ReleaseAndExit, Change::None, Expect::Starts, ""},
      {"init ended before the start", Init::Exit, Change::None, Expect::Declines, "init has ended"},
      {"pid reused by another process", Init::Block, Change::StartTimeDiffers, Expect::Declines, "init has ended"},
      {"no fifo: already running", Init::Block, Change::NoFifo, Expect::Declines, "no exec fifo"},
      {"unreadable state", Init::Block, Change::GarbledState, Expect::Declines, "state.json"},
      {"readiness to relay", Init::Block, Change::NotifySocket, Expect::Declines, "readiness"},
      {"byte taken by another start", Init::LeaveEmpty, Change::None, Expect::Fails, "already running"},
      {"init never takes the byte", Init::Block, Change::None, Expect::Fails, "did not start its process within 300 ms"},
  };
  korvan::testing::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeContainer ctr(tmp / ("ctr" + std::to_string(++n)), c.init);
    if (c.init == Init::Exit) {
      ASSERT_TRUE(korvan::testing::wait_until(
          [&] {
            auto stat = read_proc_stat(ctr.pid());
            return stat && stat->state == 'Z';
          },
          10s));
    }
    if (c.change == Change::StartTimeDiffers) ctr.write_state(1);
    if (c.change == Change::NoFifo) fs::remove(ctr.fifo());
    if (c.change == Change::GarbledState) write_file(ctr.dir() / "state.json", "{\"init_process_pid\": ");
    if (c.change == Change::NotifySocket) fs::create_directory(ctr.dir() / "notify");

    auto r = start_created(ctr.dir(), StartOptions{300ms});
    const std::string text = outcome_text(r);
    switch (c.expect) {
      case Expect::Starts:
        ASSERT_TRUE(r.has_value() && std::holds_alternative<Started>(*r)) << text;
        EXPECT_EQ(std::get<Started>(*r).pid, ctr.pid());
        EXPECT_FALSE(fs::exists(ctr.fifo())) << "without its fifo the container reads as running";
        break;
      case Expect::Declines:
        ASSERT_TRUE(r.has_value() && std::holds_alternative<Declined>(*r)) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(fs::exists(ctr.fifo()), c.change != Change::NoFifo) << "a declined start changes nothing";
        break;
      case Expect::Fails:
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        break;
    }
  }
}

// A start waiting on the fifo sees the init die and ends at once, long
// before its limit.
TEST(StartCreatedTest, AnInitThatDiesWhileWaitedForEndsTheStart) {
  korvan::testing::TempDir tmp;
  FakeContainer ctr(tmp / "ctr", Init::Block);
  auto begun = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [&] { return start_created(ctr.dir(), StartOptions{120s}); });
  // The start is waiting once this process holds the fifo open.
  const fs::path fifo = fs::canonical(ctr.fifo());
  ASSERT_TRUE(korvan::testing::wait_until(
      [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
          if (fs::read_symlink(fd.path(), ec) == fifo) return true;
        return false;
      },
      20s));
  ASSERT_EQ(::kill(ctr.pid(), SIGKILL), 0);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.has_value()) << outcome_text(r);
  EXPECT_EQ(r.error().flat(), "container process is already dead");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 60s);
}

// --- clean-up -----------------------------------------------------------------

// A saved state whose init has ended: this process's own pid with a start
// time it never had.
nlohmann::json stopped_state(nlohmann::json cgroup_paths = nlohmann::json::object()) {
  return {{"id", "fake"},
          {"init_process_pid", ::getpid()},
          {"init_process_start", read_proc_stat(::getpid())->start_time + 1},
          {"config", {{"Hooks", nullptr}, {"cgroups", {{"path", "/korvan/fake"}, {"Systemd", false}}}}},
          {"rootless", false},
          {"intel_rdt_path", ""},
          {"cgroup_paths", std::move(cgroup_paths)}};
}

TEST(CleanUpStoppedTest, DeclinesAndChangesNothingUnlessAllIsAsExpected) {
  korvan::testing::TempDir tmp;
  const fs::path not_cgroup = tmp / "fs" / "korvan" / "fake";
  fs::create_directories(not_cgroup);
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"init still running",
       [](nlohmann::json& s) { s["init_process_start"] = read_proc_stat(::getpid())->start_time; }, "not stopped"},
      {"a shared cgroup", [](nlohmann::json& s) { s["cgroup_paths"]["memory"] = "/sys/fs/cgroup/memory"; },
       "unexpected cgroup"},
      {"another container's cgroup",
       [](nlohmann::json& s) { s["cgroup_paths"]["pids"] = "/sys/fs/cgroup/pids/korvan/other"; }, "unexpected cgroup"},
      {"a path climbing out",
       [](nlohmann::json& s) { s["cgroup_paths"]["pids"] = "/sys/fs/cgroup/pids/korvan/fake/../../korvan/fake"; },
       "unexpected cgroup"},
      {"a relative path", [](nlohmann::json& s) { s["cgroup_paths"]["pids"] = "pids/korvan/fake"; }, "unexpected cgroup"},
      {"not a cgroup file system", [&](nlohmann::json& s) { s["cgroup_paths"]["pids"] = not_cgroup.string(); },
       "not on a cgroup file system"},
      {"poststop hooks",
       [](nlohmann::json& s) { s["config"]["Hooks"] = {{"poststop", {{{"path", "/bin/true"}}}}}; }, "poststop hooks"},
      {"rootless", [](nlohmann::json& s) { s["rootless"] = true; }, "rootless"},
      {"Intel RDT", [](nlohmann::json& s) { s["intel_rdt_path"] = "/sys/fs/resctrl/x"; }, "Intel RDT"},
      {"systemd cgroups", [](nlohmann::json& s) { s["config"]["cgroups"]["Systemd"] = true; }, "systemd"},
      {"no init pid", [](nlohmann::json& s) { s.erase("init_process_pid"); }, "init_process_pid"},
      {"start time as text", [](nlohmann::json& s) { s["init_process_start"] = "123"; }, "init_process_start"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / ("ctr" + std::to_string(++n));
    auto state = stopped_state();
    c.change(state);
    write_file(dir / "state.json", state.dump());
    auto r = clean_up_stopped(dir, CleanupOptions{"korvan/fake"});
    ASSERT_TRUE(r.has_value()) << r.error().flat();
    ASSERT_TRUE(std::holds_alternative<Declined>(*r));
    EXPECT_NE(std::get<Declined>(*r).reason.find(c.reason), std::string::npos) << std::get<Declined>(*r).reason;
    EXPECT_TRUE(fs::exists(dir / "state.json"));
  }
  EXPECT_TRUE(fs::exists(not_cgroup));

  // As expected, with cgroups already gone: only the state goes.
  const fs::path dir = tmp / "plain";
  write_file(dir / "state.json", stopped_state({{"pids", "/sys/fs/cgroup/pids/korvan/gone-" + std::to_string(::getpid())}}).dump());
  write_file(dir / "exec.fifo", "");
  auto r = clean_up_stopped(dir, CleanupOptions{"korvan/gone-" + std::to_string(::getpid())});
  ASSERT_TRUE(r.has_value()) << r.error().flat();
  ASSERT_TRUE(std::holds_alternative<CleanedUp>(*r)) << std::get<Declined>(*r).reason;
  EXPECT_EQ(std::get<CleanedUp>(*r).killed, 0u);
  EXPECT_FALSE(fs::exists(dir));
}

bool is_cgroup_mount(const fs::path& dir, bool& unified) {
  struct statfs sfs;
  if (::statfs(dir.c_str(), &sfs) != 0) return false;
  unified = sfs.f_type == CGROUP2_SUPER_MAGIC;
  return unified || sfs.f_type == CGROUP_SUPER_MAGIC;
}

// Real cgroups in every hierarchy, with a process left in them (and a
// sub-cgroup in one): all are killed and removed, then the state.
TEST(CleanUpStoppedTest, KillsWhatIsLeftAndRemovesEveryCgroup) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (to make cgroups)");
  const std::string id = "direct-test-" + std::to_string(::getpid());
  nlohmann::json paths = nlohmann::json::object();
  std::vector<fs::path> made;
  fs::path with_sub;  // the cgroup holding a sub-cgroup: the unified one when there is one
  auto make = [&](const fs::path& mount, bool unified) {
    const fs::path cg = mount / "korvan" / id;
    std::error_code ec;
    fs::create_directories(cg, ec);
    if (ec) return;
    made.push_back(cg);
    paths[unified ? "" : mount.filename().string()] = cg.string();
    if (unified || with_sub.empty()) with_sub = cg;
  };
  bool unified = false;
  if (is_cgroup_mount("/sys/fs/cgroup", unified)) {
    make("/sys/fs/cgroup", unified);  // one hierarchy at the top
  } else {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/fs/cgroup", ec))
      if (entry.is_directory() && is_cgroup_mount(entry.path(), unified)) make(entry.path(), unified);
  }
  ASSERT_FALSE(made.empty()) << "no cgroup hierarchy is mounted";
  ASSERT_TRUE(fs::create_directory(with_sub / "sub"));

  core::ProcessOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  sleeper.out = core::Stdio::null();
  sleeper.err = core::Stdio::null();
  auto child = core::ChildProcess::spawn(sleeper);
  ASSERT_TRUE(child.has_value()) << child.error().flat();
  int joined = 0;
  for (const auto& cg : made) {
    // cpuset cgroups take no process before their cpus are set; the others do.
    const fs::path target = cg == with_sub ? cg / "sub" : cg;
    std::ofstream procs(target / "cgroup.procs");
    procs << child->pid() << std::flush;
    if (procs) ++joined;
  }
  ASSERT_GT(joined, 0);

  korvan::testing::TempDir tmp;
  const fs::path dir = tmp / id;
  write_file(dir / "state.json", stopped_state(paths).dump());
  auto r = clean_up_stopped(dir, CleanupOptions{fs::path("korvan") / id});
  ASSERT_TRUE(r.has_value()) << r.error().flat();
  ASSERT_TRUE(std::holds_alternative<CleanedUp>(*r)) << std::get<Declined>(*r).reason;
  EXPECT_EQ(std::get<CleanedUp>(*r).killed, 1u);
  for (const auto& cg : made) EXPECT_FALSE(fs::exists(cg)) << cg;
  EXPECT_FALSE(fs::exists(dir));
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
}

}  // namespace
}  // namespace korvan::agent
