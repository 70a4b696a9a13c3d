#include "agent/src/runtimes/oci_cli.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/src/cgroups_stats.hpp"
#include "agent/testing/oci_test_rootfs.hpp"
#include "core/src/process.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<core::ExitStatus> wait_reaped(pid_t pid, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto r = core::reap_child(pid);
    if (!r.has_value()) return std::nullopt;  // not our child
    if (r->has_value()) return **r;
    std::this_thread::sleep_for(5ms);  // polling a child's end: no event to wait for here
  }
  return std::nullopt;
}

class OciCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
    KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(oci_testing::have_static_busybox(), "busybox-static");
    ASSERT_TRUE(core::become_child_subreaper().has_value());
    auto binary = find_oci_runtime();
    ASSERT_TRUE(binary.has_value());
    OciCliOptions opts;
    opts.binary = *binary;
    opts.root = dir_ / "state";
    fs::create_directories(opts.root);
    cli_.emplace(opts);
  }

  void TearDown() override {
    if (!cli_) return;
    for (const auto& id : ids_) (void)cli_->remove(id, true);
  }

  // A bundle from the runtime's own template running `args`.
  fs::path make_bundle(const std::string& id, const std::vector<std::string>& args) {
    fs::path bundle = dir_ / ("bundle-" + id);
    EXPECT_TRUE(oci_testing::make_busybox_rootfs(bundle / "rootfs"));
    auto spec = korvan::testing::run_command({"runc", "spec", "--bundle", bundle.string()});
    EXPECT_EQ(spec.exit_code, 0) << spec.err;
    auto doc = nlohmann::json::parse(korvan::testing::read_file(bundle / "config.json"));
    doc["process"]["terminal"] = false;
    doc["process"]["args"] = args;
    doc["linux"]["cgroupsPath"] = oci_cgroups_path(id, false);
    korvan::testing::write_file(bundle / "config.json", doc.dump(2));
    return bundle;
  }

  std::string unique_id(const std::string& base) {
    ids_.push_back("clitest-" + std::to_string(::getpid()) + "-" + base);
    return ids_.back();
  }

  int open_out(const fs::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); }

  korvan::testing::TempDir dir_;
  std::optional<OciCli> cli_;
  std::vector<std::string> ids_;
};

TEST_F(OciCliTest, DrivesAContainerThroughItsLife) {
  auto id = unique_id("life");
  auto bundle = make_bundle(id, {"/bin/sh", "-c", "echo started; exec sleep 300"});
  core::UniqueFd out(open_out(dir_ / "stdout.log")), err(open_out(dir_ / "stderr.log"));
  auto created = cli_->create(id, bundle, out.get(), err.get(), dir_ / "init.pid", dir_ / "create.log");
  ASSERT_TRUE(created.has_value()) << created.error().flat();
  EXPECT_FALSE(fs::exists(dir_ / "create.log")) << "the create log is scratch";

  auto st = cli_->state(id);
  ASSERT_TRUE(st.has_value()) << st.error().flat();
  EXPECT_EQ(st->status, OciStatus::Created);
  ASSERT_TRUE(st->pid.has_value());
  EXPECT_EQ(std::to_string(*st->pid), korvan::testing::read_file(dir_ / "init.pid"));

  ASSERT_TRUE(cli_->start(id).has_value());
  st = cli_->state(id);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, OciStatus::Running);
  auto again = cli_->start(id);
  ASSERT_FALSE(again.has_value()) << "a running container cannot be started again";

  // An extra process whose words look like options: "--" keeps them the
  // command's own.
  core::UniqueFd xout(open_out(dir_ / "x.out")), xerr(open_out(dir_ / "x.err"));
  auto pid = cli_->exec_detached(id, {"/bin/sh", "-c", "echo out; echo err >&2; exit 3", "--help"},
                                 xout.get(), xerr.get(), dir_ / "x.pid", dir_ / "x.log");
  ASSERT_TRUE(pid.has_value()) << pid.error().flat();
  auto exec_status = wait_reaped(*pid);
  ASSERT_TRUE(exec_status.has_value()) << "the exec'd process is reaped by us, the subreaper";
  EXPECT_EQ(exec_status->code, 3);
  EXPECT_EQ(korvan::testing::read_file(dir_ / "x.out"), "out\n");
  EXPECT_EQ(korvan::testing::read_file(dir_ / "x.err"), "err\n");

  ASSERT_TRUE(cli_->kill(id, "SIGKILL", true).has_value());
  auto init_status = wait_reaped(static_cast<pid_t>(*st->pid));
  ASSERT_TRUE(init_status.has_value()) << "the container's init is our child after create";
  EXPECT_EQ(init_status->signal, SIGKILL);
  st = cli_->state(id);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->status, OciStatus::Stopped);
  EXPECT_FALSE(st->pid.has_value());
  EXPECT_EQ(korvan::testing::read_file(dir_ / "stdout.log"), "started\n");

  ASSERT_TRUE(cli_->remove(id, false).has_value());
  auto gone = cli_->state(id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().flat(), "container does not exist");
}

TEST_F(OciCliTest, ErrorsCarryTheRuntimesMessage) {
  auto id = unique_id("errors");
  auto failure = [](const auto& r) { return r.has_value() ? std::string() : r.error().flat(); };
  struct Case {
    const char* name;
    std::function<std::string()> error_of;
    std::string text_part;
  };
  std::vector<Case> cases = {
      {"state of a missing container", [&] { return failure(cli_->state(id)); }, "does not exist"},
      {"start of a missing container", [&] { return failure(cli_->start(id)); }, "does not exist"},
      {"kill of a missing container", [&] { return failure(cli_->kill(id, "SIGTERM", false)); }, "does not exist"},
      {"an id that looks like an option stays an id", [&] { return failure(cli_->start("--help")); },
       "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.error_of();
    EXPECT_NE(text.find(c.text_part), std::string::npos) << text;
  }

  // Exec of a program that is not there: the runtime's reason, not an exit code.
  auto bundle = make_bundle(id, {"/bin/sleep", "300"});
  core::UniqueFd out(open_out(dir_ / "o")), err(open_out(dir_ / "e"));
  ASSERT_TRUE(cli_->create(id, bundle, out.get(), err.get(), dir_ / "p", dir_ / "l").has_value());
  auto dup = cli_->create(id, bundle, out.get(), err.get(), dir_ / "p2", dir_ / "l2");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().flat().find("exists"), std::string::npos) << dup.error().flat();
  ASSERT_TRUE(cli_->start(id).has_value());
  auto missing = cli_->exec_detached(id, {"--help"}, out.get(), err.get(), dir_ / "xp", dir_ / "xl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().flat().find("executable file not found"), std::string::npos)
      << missing.error().flat();
  ASSERT_TRUE(cli_->remove(id, true).has_value()) << "a forced delete ends a running container";
  EXPECT_FALSE(cli_->state(id).has_value());
}

TEST(OciCliTextTest, FindsTheRuntimesErrorMessage) {
  struct Case {
    std::string log;
    std::optional<std::string> text;
  };
  std::vector<Case> cases = {
      {"", std::nullopt},
      {"{\"level\":\"error\",\"msg\":\"container does not exist\",\"time\":\"t\"}\n", "container does not exist"},
      {"{\"level\":\"warning\",\"msg\":\"w\"}\n{\"level\":\"error\",\"msg\":\"first\"}\n"
       "{\"level\":\"error\",\"msg\":\"second\"}\n",
       "second"},
      {"{\"level\":\"error\",\"msg\":\"json\"}\nplain text after\n", "json"},
      {"only plain text\n\n", "only plain text"},
      {"{\"level\":7,\"msg\":\"odd\"}\n", "{\"level\":7,\"msg\":\"odd\"}"},
      {"{broken json\n", "{broken json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(runtime_error_text(c.log), c.text);
  }
}

TEST(OciCliTextTest, CommandLinesEndOptionsBeforeTheId) {
  OciCliOptions opts;
  opts.binary = "/usr/sbin/runc";
  opts.root = "/var/lib/korvan/containers";
  opts.systemd_cgroup = true;
  OciCli cli(opts);
  std::vector<std::string> expected{"/usr/sbin/runc", "--root", "/var/lib/korvan/containers", "--log-format",
                                    "json", "--systemd-cgroup"};
  EXPECT_EQ(cli.global_args(), expected);
  fs::path log = "/tmp/x.log";
  auto with_log = cli.global_args(&log);
  EXPECT_EQ(with_log[3], "--log");
  EXPECT_EQ(with_log[4], "/tmp/x.log");
}

}  // namespace
}  // namespace korvan::agent
