// `korvan deploy` as a user runs it: the program in a child process, real
// runc containers of the busybox test image served by the local registry
// fixture, stopped with Ctrl+C (SIGINT to the process).

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DeployEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    KORVAN_REQUIRE(testing::have_program("runc"), "runc");
    KORVAN_REQUIRE(testing::RegistryFixture::available(),
                   "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
    registry_ = testing::RegistryFixture::start();
    image_ = testing::push_busybox_image(*registry_, dir_.path());
  }

  // Every directory of the OCI back-end inside this test's own directory.
  std::vector<std::string> env() const { return testing::korvan_dirs_env(dir_.path()); }
  fs::path state() const { return dir_ / "state"; }

  std::unique_ptr<testing::TestProcess> start_deploy(const std::string& spec_text, const std::string& name) {
    const fs::path spec = dir_ / (name + ".korvan.yml");
    testing::write_file(spec, spec_text);
    return testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                        state().string(), "--host-network", "--no-tui", "deploy", spec.string()},
                                       env(), dir_ / (name + ".log"));
  }

  // The containers runc holds (its root is "runc" in the state directory).
  std::vector<std::string> containers() const {
    auto listed = testing::run_command({"runc", "--root", (state() / "runc").string(), "list", "-q"});
    std::vector<std::string> names;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::RegistryFixture> registry_;
  std::string image_;
};

// A replica's init process ignores signals it has no handler for, so the
// command traps SIGTERM to stop at once instead of after the stop timeout.
constexpr const char* kIdle = "[/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]";

TEST_F(DeployEndToEnd, DependencyFirstThenCtrlCTearsDownToNothing) {
  const int port = testing::free_port();
  // Unique per test process: replica cgroups are named after the containers,
  // and a run of this test in another checkout must not share them.
  const std::string deployment = "e2e" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + std::to_string(port) +
                           ", expose: public}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "    depends:\n      - {service: db, condition: started, timeout: 60s}\n"
                           "  db:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = start_deploy(spec, deployment);
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  const std::string log = deploy->log();
  EXPECT_LT(log.find("Deploying service: db"), log.find("Deploying service: web")) << log;
  EXPECT_EQ(containers().size(), 2u) << log;
  EXPECT_FALSE(testing::port_accepts(port))
      << "under host networking the endpoint's port is the replica's own (this one serves nothing), not a proxy's";

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port)) << "the listener is gone";
}

// The whole main path on a WireGuard overlay: two replicas, each in its own
// network namespace, answer through the proxy; Ctrl+C leaves no container,
// interface, listener or address behind.
TEST_F(DeployEndToEnd, ProxyReachesBothReplicasAndCtrlCLeavesNothing) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") || testing::have_program("wg"), "WireGuard");
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  // Unique per test process: interface names carry the deployment's name.
  const std::string deployment = "px" + std::to_string(::getpid() % 100000);
  const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www && cut -c1-8 /proc/sys/kernel/random/uuid "
                              ">/www/index.html && trap 'exit 0' TERM; httpd -f -p " + p + " -h /www & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n      - {name: http, protocol: http, port: " + p +
                           ", path: /, expose: public}\n"
                           "    scale: {mode: fixed, replicas: 2}\n"
                           "    depends:\n      - {service: store, condition: started, timeout: 60s}\n"
                           "  store:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "proxy.korvan.yml";
  testing::write_file(file, spec);
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env(), dir_ / "proxy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  std::set<std::string> answers;
  testing::wait_until(
      [&] {
        auto got = testing::run_command({"curl", "-fsS", "--max-time", "2", "http://127.0.0.1:" + p + "/"});
        if (got.exit_code == 0) answers.insert(got.out);
        return answers.size() >= 2;
      },
      30s);
  EXPECT_EQ(answers.size(), 2u) << deploy->log();

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  EXPECT_FALSE(testing::port_accepts(port));
  auto links = testing::run_command({"ip", "-br", "link"});
  EXPECT_EQ(links.out.find("kv-" + deployment.substr(0, 4)), std::string::npos) << links.out;
  // The test process's own host run-time directory (testing/src/support.cpp).
  const fs::path addresses = fs::path(std::getenv("KORVAN_RUN_DIR")) / "addresses";
  if (fs::exists(addresses)) {
    EXPECT_EQ(testing::read_file(addresses).find(deployment), std::string::npos) << "addresses given back";
  }
}

// What another local user sees of everything under `root`, walked as uid
// and gid 65534 in a child of this process: "list PATH" for each directory
// it may list, "read PATH" for each file it may read, and "SECRET PATH" for
// each of those files that holds one of `secrets`.
std::vector<std::string> readable_by_nobody(const fs::path& root, const std::vector<std::string>& secrets) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    FILE* out = ::fdopen(fds[1], "w");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    std::vector<fs::path> todo = {root};
    while (!todo.empty()) {
      const fs::path p = todo.back();
      todo.pop_back();
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        DIR* d = ::opendir(p.c_str());
        if (!d) continue;
        std::fprintf(out, "list %s\n", p.c_str());
        while (dirent* e = ::readdir(d)) {
          const std::string name = e->d_name;
          if (name != "." && name != "..") todo.push_back(p / name);
        }
        ::closedir(d);
      } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(out, "read %s\n", p.c_str());
        for (const auto& secret : secrets)
          if (text.find(secret) != std::string::npos) std::fprintf(out, "SECRET %s\n", p.c_str());
      }
    }
    std::fclose(out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the walk as uid 65534 failed"};
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A service's secrets, written literally and as "$E:", reach no other local
// user: the state directory (bundles with their config.json, the
// deployment's record, logs, volumes) gives uid 65534 no way in, while a
// replica that runs as an unprivileged user inside its container still uses
// its root file system.
TEST_F(DeployEndToEnd, ServiceSecretsAreReadableByRootOnly) {
  // Up to the state directory every user may walk: only korvan's own modes
  // stand between another user and the secrets.
  const fs::path world = dir_ / "world";
  fs::create_directories(world);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(world, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  const std::string literal = "literal-secret-" + tag;
  const std::string from_env = "env-secret-" + tag;
  const std::string deployment = "sec" + std::to_string(::getpid() % 100000);
  const std::string nonroot = "[/bin/sh, -c, \"echo nobody:x:65534:65534::/:/bin/sh >>/etc/passwd && "
                              "su -s /bin/sh nobody -c 'ls /bin >/dev/null && echo nonroot-ok $(id -u)'; "
                              "trap 'exit 0' TERM; sleep 300 & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  app:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + nonroot + "}\n"
                           "    env: {DB_PASSWORD: \"" + literal + "\", API_TOKEN: \"$E:KORVAN_E2E_SECRET\"}\n"
                           "    storage:\n      - {type: named, name: appdata, target: /data}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "secrets.korvan.yml";
  testing::write_file(file, spec);
  const fs::path state = world / "state";
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state.string(), "--host-network", "--no-tui", "deploy", file.string()},
                                            {"NO_COLOR=1", "KORVAN_E2E_SECRET=" + from_env}, dir_ / "secrets.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  // The secrets are there, for root.
  const fs::path config = state / "bundles" / "app-1" / "config.json";
  const std::string config_text = testing::read_file(config);
  EXPECT_NE(config_text.find(literal), std::string::npos);
  EXPECT_NE(config_text.find(from_env), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const fs::path stdout_log = state / "bundles" / "app-1" / "logs" / "stdout.log";
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(stdout_log).find("nonroot-ok 65534") != std::string::npos; }, 30s))
      << "a replica's unprivileged user uses its root file system\n" << testing::read_file(stdout_log);

  // All another user reaches: the state directory's name, nothing inside.
  const auto readable = readable_by_nobody(world, {literal, from_env});
  EXPECT_EQ(readable, (std::vector<std::string>{"list " + world.string()}))
      << "uid 65534 can read:\n" << ::testing::PrintToString(readable);

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  auto listed = testing::run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
  EXPECT_EQ(listed.out, "") << "no container is left";
  EXPECT_EQ(deploy->log().find(literal), std::string::npos) << deploy->log();
  EXPECT_EQ(deploy->log().find(from_env), std::string::npos) << deploy->log();
}

}  // namespace
}  // namespace korvan::cli
