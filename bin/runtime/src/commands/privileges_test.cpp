// The commands that need root, run by an unprivileged user: they say so
// before doing anything, naming what needs the privilege and the options
// that do without it, and leave nothing behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;

constexpr const char* kRuntime = "the in-process OCI runtime (runc: namespaces, cgroups and mounts)";
constexpr const char* kOverlay = "the WireGuard overlay network (network interfaces and routes)";
constexpr const char* kDocker = "--runtime docker (containers through the Docker daemon)";
constexpr const char* kHostNetwork = "--host-network (no overlay network; containers share the host's network)";

TEST(PrivilegeCheck, UnprivilegedUserIsToldWhatNeedsRoot) {
  KORVAN_REQUIRE(testing::is_root(), "root (to switch to an unprivileged user)");
  KORVAN_REQUIRE(testing::have_program("setpriv"), "setpriv");
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the korvan binary");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program, before the spec for deploy/up
    bool with_spec;
    std::string expected;
  };
  const std::string both = std::string(kRuntime) + " and " + kOverlay +
                           " need root privileges. Run it as root (for example with sudo), or use " + kDocker +
                           " and " + kHostNetwork + ".";
  const Case cases[] = {
      {"deploy, automatic back-end without a daemon", {"deploy"}, true, "korvan deploy needs root: " + both},
      {"up with the OCI back-end on the host network",
       {"--runtime", "oci", "up", "--host-network"},
       true,
       std::string("korvan up needs root: ") + kRuntime +
           " needs root privileges. Run it as root (for example with sudo), or use " + kDocker + "."},
      {"down with Docker and an overlay",
       {"--runtime", "docker", "down", "demo"},
       false,
       std::string("korvan down needs root: ") + kOverlay +
           " needs root privileges. Run it as root (for example with sudo), or use " + kHostNetwork + "."},
      {"stop with the OCI back-end", {"--runtime", "oci", "stop", "demo"}, false, "korvan stop needs root: " + both},
  };
  // buildah without root needs subordinate ids, which this machine may give
  // the unprivileged user: then the build goes on and is not judged here.
  const bool nobody_has_ids = std::filesystem::exists("/etc/subuid") &&
                              testing::read_file("/etc/subuid").find("nobody:") != std::string::npos;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The unprivileged user may enter and write here: anything the command
    // left behind would show.
    fs::permissions(dir.path(), fs::perms::all);
    const fs::path state = dir / "state";
    const fs::path spec = dir / "demo.korvan.yml";
    testing::write_file(spec, "version: v1\ndeployment: demo\nservices:\n  web: {image: {name: busybox}}\n");
    fs::permissions(spec, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     testing::korvan_binary().string(), "--state-dir", state.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    if (c.with_spec) argv.push_back(spec.string());
    auto r = testing::run_command(argv, {"DOCKER_HOST=unix://" + (dir / "no-daemon.sock").string(),
                                         "KORVAN_RUN_DIR=" + (dir / "run").string(), "HOME=" + dir.path().string()});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.expected + "\n");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path() != spec) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << "left behind: " << left.front();
  }

  if (nobody_has_ids) return;
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  testing::write_file(dir / "Dockerfile", "FROM scratch\n");
  fs::permissions(dir / "Dockerfile", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                          fs::perms::others_read);
  auto r = testing::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 testing::korvan_binary().string(), "build", "--no-tui", "-t", "demo:1",
                                 dir.path().string()},
                                {"HOME=" + dir.path().string()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: korvan build needs root here: buildah without root needs subordinate user and group ids "
                   "for user 'nobody' in /etc/subuid and /etc/subgid. Run it as root (for example with sudo), or "
                   "give the user id ranges there (usermod --add-subuids 100000-165535 --add-subgids "
                   "100000-165535 nobody).\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only the Dockerfile";
}

}  // namespace
}  // namespace korvan::cli
