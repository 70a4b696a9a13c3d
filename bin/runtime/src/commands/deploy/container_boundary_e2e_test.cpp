// What a replica's code reaches from inside its container, seen by a static
// probe (testing/tools/boundary_probe.c) that `korvan deploy` runs in real
// runc replicas, in a network namespace of the test's own: a plain service
// has its own read-only cgroups, a seccomp filter and a pids limit its fork
// loop stops at; a service given CAP_SYS_ADMIN keeps the filter without the
// refusals that capability guards; a privileged one keeps the host's view.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include "agent/src/replica_cgroups.hpp"
#include "testing/src/netns.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/deploy_e2e.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli::container_boundary_e2e_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Report = std::map<std::string, std::string>;

Report parse_report(const std::string& text) {
  Report out;
  std::istringstream in(text);
  for (std::string key, value; in >> key >> value;) out[key] = value;
  return out;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

// The replica's cgroup namespace: every hierarchy shows the container's own
// cgroup as its root, the unified one among them.
bool sees_own_cgroup_root(const std::string& proc_cgroup) {
  bool unified = false;
  for (const auto& line : split(proc_cgroup, ',')) {
    if (!line.ends_with(":/")) return false;
    unified = unified || line == "0::/";
  }
  return unified;
}

class ContainerBoundary : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = testing::missing_for_deploy();
    KORVAN_REQUIRE(!missing, *missing);
    KORVAN_REQUIRE(fs::exists(probe()), "the boundary probe (built with runtime_tests)");
    netns_ = std::make_unique<testing::PrivateNetns>();
    KORVAN_REQUIRE(netns_->ok(), "a private network namespace");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
    fs::create_directories(dir_ / "probe");
    fs::copy_file(probe(), dir_ / "probe" / "boundary-probe");
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override {
    registry_.reset();
    netns_.reset();
  }

  static fs::path probe() { return testing::binary_dir() / "testing" / "boundary-probe"; }
  fs::path state() const { return dir_ / "state"; }

  std::vector<std::string> containers() const { return testing::runc_container_names(state()); }

  // A service whose replica writes its report to /out/{name} and then idles.
  std::string service(const std::string& name, const std::string& extra, bool fork_loop = false) const {
    return "  " + name + ":\n    image: {name: \"" + image_ + "\"}\n" +
           "    command: {args: [/bin/sh, -c, \"/probe/boundary-probe /out/" + name + (fork_loop ? " fork" : "") +
           "; trap 'exit 0' TERM; sleep 300 & wait\"]}\n" +
           "    storage:\n"
           "      - {type: bind, source: \"" + (dir_ / "probe").string() + "\", target: /probe, readonly: true}\n"
           "      - {type: bind, source: \"" + (dir_ / "out").string() + "\", target: /out}\n"
           "    scale: {mode: fixed, replicas: 1}\n" + extra;
  }

  // pids.max of the replica's cgroup as the host sees it ("" when none).
  static std::string host_pids_max(const agent::ReplicaCgroup& cgroup) {
    for (const auto& dir : cgroup.dirs)
      if (fs::exists(dir / "pids.max")) return split(testing::read_file(dir / "pids.max"), '\n').front();
    return "";
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::PrivateNetns> netns_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

TEST_F(ContainerBoundary, ReplicasStayInsideTheirContainer) {
  const std::string deployment = "cb" + std::to_string(::getpid() % 100000);
  const fs::path file = dir_ / (deployment + ".korvan.yml");
  testing::write_file(file, "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n" +
                                service("plain", "", true) +
                                service("admin", "    capabilities: [SYS_ADMIN]\n") +
                                service("privileged", "    privileged: true\n"));
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            testing::korvan_dirs_env(dir_.path()), dir_ / "deploy.log");
  const std::vector<std::string> names = {"plain", "admin", "privileged"};
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (!deploy->running()) return true;
        for (const auto& name : names)
          if (!fs::exists(dir_ / "out" / name)) return false;
        return true;
      },
      180s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  std::map<std::string, Report> got;
  for (const auto& name : names) got[name] = parse_report(testing::read_file(dir_ / "out" / name));

  // The host's side of the pids limit, read while the replicas run.
  std::map<std::string, std::string> host_limits;
  for (const auto& cgroup : agent::find_replica_cgroups("korvan." + deployment + "."))
    host_limits[split(cgroup.container, '.')[2]] = host_pids_max(cgroup);

  // Each call answers 0 or its errno; "" is not checked for that service
  // (the kernel's own answer depends on the host's settings).
  struct Row {
    const char* key;
    std::string plain, admin, privileged;
  };
  const std::string eperm = std::to_string(EPERM), einval = std::to_string(EINVAL), ebadf = std::to_string(EBADF);
  const std::vector<Row> rows = {
      {"seccomp", "2", "2", "0"},
      {"cgroup_readonly", "1", "1", "0"},
      {"cgroup_mkdir", std::to_string(EROFS), std::to_string(EROFS), ""},
      {"pids_max", "4096", "4096", ""},
      {"add_key", eperm, eperm, "0"},
      {"keyctl", eperm, eperm, "0"},
      // An unknown command is EINVAL once nothing refuses the call.
      {"bpf", eperm, einval, einval},
      {"perf_event_open", eperm, "", ""},
      {"userfaultfd", eperm, "", ""},
      {"io_uring_setup", eperm, eperm, ""},
      {"personality_no_randomize", eperm, eperm, "0"},
      {"personality_linux32", "0", "0", "0"},
      {"personality_query", "0", "0", "0"},
      {"unshare_user", eperm, "0", "0"},
      {"clone_plain", "0", "0", "0"},
      {"clone_newuser", eperm, "0", "0"},
      // ENOSYS, so that C libraries fall back to clone.
      {"clone3", std::to_string(ENOSYS), "0", "0"},
      {"fsopen", eperm, "0", ""},
      {"setns", eperm, ebadf, ebadf},
      {"umount2", eperm, "", ""},
      {"settimeofday", eperm, eperm, ""},
      {"process_vm_readv", eperm, "", ""},
      {"swapon", eperm, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    for (const auto& [name, want] : {std::pair{"plain", row.plain}, std::pair{"admin", row.admin},
                                     std::pair{"privileged", row.privileged}}) {
      if (want.empty()) continue;
      EXPECT_EQ(got[name][row.key], want) << name;
    }
  }
  EXPECT_TRUE(sees_own_cgroup_root(got["plain"]["proc_cgroup"])) << got["plain"]["proc_cgroup"];
  EXPECT_TRUE(sees_own_cgroup_root(got["admin"]["proc_cgroup"])) << got["admin"]["proc_cgroup"];
  EXPECT_FALSE(sees_own_cgroup_root(got["privileged"]["proc_cgroup"])) << got["privileged"]["proc_cgroup"];
  EXPECT_EQ(got["privileged"].count("cgroup_mkdir"), 0u) << "the probe makes no cgroup where it could";

  // The fork loop ends at the limit, with the replica's cgroup full.
  const int forks = std::stoi(got["plain"]["forks"]);
  EXPECT_GT(forks, 4000);
  EXPECT_LT(forks, 4096);
  EXPECT_EQ(got["plain"]["fork_error"], std::to_string(EAGAIN));
  EXPECT_EQ(got["plain"]["pids_current_at_limit"], "4096");
  EXPECT_EQ(host_limits["plain"], "4096");
  EXPECT_EQ(host_limits["admin"], "4096");
  EXPECT_EQ(host_limits["privileged"], "max") << "a privileged replica has no pids limit";

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_TRUE(agent::find_replica_cgroups("korvan." + deployment + ".").empty()) << "no replica cgroup is left";
}

}  // namespace
}  // namespace korvan::cli::container_boundary_e2e_test
