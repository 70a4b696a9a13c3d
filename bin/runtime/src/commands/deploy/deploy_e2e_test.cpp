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
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <optional>
#include <set>
#include <sstream>

#include "core/src/sha256.hpp"
#include "testing/src/netns.hpp"
#include "registry/testing/tar_builder.hpp"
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

// The same, inside a network namespace the test makes before anything else,
// so the registry, korvan, its replicas and the clients all live in it and
// nothing reaches the host's own network.
class DeployInOwnNetns : public DeployEndToEnd {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::is_root(), "root");
    netns_ = std::make_unique<testing::PrivateNetns>();
    ASSERT_TRUE(netns_->ok());
    DeployEndToEnd::SetUp();
  }
  void TearDown() override {
    registry_.reset();
    netns_.reset();
  }
  std::unique_ptr<testing::PrivateNetns> netns_;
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

// What `validate` passes deploys, as far as the spec decides: the spec
// corpus of this test (each row one service at an edge of a field rule) is
// validated, then deployed with --detach; a row validate refuses is refused
// by the deploy with the same message, and every row it passes comes up.
TEST_F(DeployEndToEnd, WhatValidatePassesDeploys) {
  const std::string deployment = "cp" + std::to_string(::getpid() % 100000);
  struct Case {
    std::string name;
    std::string body;     // lines of the service `a` after its image
    std::string refusal;  // the validation error; empty: passes and deploys
  };
  const std::string at = " at services.a.";
  const Case cases[] = {
      {"least cpu", "    resources: {cpu: 0.001}\n", ""},
      {"most cpu", "    resources: {cpu: 175921860}\n", ""},
      {"cpu 1e308", "    resources: {cpu: 1e308}\n",
       "Validation error: services[0].resources.cpu: CPU limit must be at most 175921860, found 1e+308 at "},
      {"most memory", "    resources: {memory: 8388607Ti}\n", ""},
      {"tmpfs sizes the kernel takes",
       "    storage:\n      - {type: tmpfs, target: /t1, size: 64Mi}\n      - {type: tmpfs, target: /t2, size: 1m}\n"
       "      - {type: tmpfs, target: /t3, size: '50%'}\n      - {type: tmpfs, target: /t4, size: 8388607Ti}\n",
       ""},
      {"tmpfs 99999999Ti", "    storage:\n      - {type: tmpfs, target: /t, size: 99999999Ti}\n",
       "Validation error: tmpfs size '99999999Ti' must be a byte count of at most 8388607Ti (a number alone or with "
       "Ki, Mi, Gi, Ti, k, m, g or t) or a percentage of memory from 1% to 100%" + at + "storage[0].size"},
      {"empty env name", "    env: {'': x}\n",
       "Validation error: invalid environment variable '': name must not be empty" + at + "env"},
      {"env name with a space", "    env: {'A B': x}\n",
       "Validation error: invalid environment variable 'A B': name must not contain white space" + at + "env"},
      {"odd but valid env names", "    env: {'a.b-c': x, '_1': y}\n", ""},
      {"volume target ../../etc", "    storage:\n      - {type: anonymous, target: ../../etc}\n",
       "Validation error: storage target '../../etc' must be a clean absolute path below '/': no '.', '..' or "
       "empty component" + at + "storage[0].target"},
      {"replicas 100000", "", "Validation error: services[0].scale: replicas must be at most 1000, found 100000 at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scale = c.name == "replicas 100000" ? "100000" : "1";
    const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                             "  a:\n    image: {name: \"" + image_ + "\"}\n"
                             "    command: {args: " + kIdle + "}\n"
                             "    scale: {mode: fixed, replicas: " + scale + "}\n" + c.body;
    const fs::path file = dir_ / (deployment + ".korvan.yml");
    testing::write_file(file, spec);
    const std::vector<std::string> base = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                           state().string(), "--host-network", "--no-tui"};
    auto with = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = base;
      argv.insert(argv.end(), args.begin(), args.end());
      return argv;
    };
    auto validated = testing::run_command(with({"validate", file.string()}), env());
    auto deployed = testing::run_command(with({"deploy", "--detach", file.string()}), env());
    if (!c.refusal.empty()) {
      EXPECT_EQ(validated.exit_code, 1);
      EXPECT_NE(validated.err.find(c.refusal + "\n"), std::string::npos) << validated.err;
      EXPECT_EQ(deployed.exit_code, 1);
      EXPECT_NE(deployed.err.find(c.refusal + "\n"), std::string::npos) << deployed.err;
      EXPECT_TRUE(containers().empty());
      continue;
    }
    EXPECT_EQ(validated.exit_code, 0) << validated.err;
    EXPECT_NE(validated.out.find("Spec validation: PASSED"), std::string::npos) << validated.out;
    EXPECT_EQ(deployed.exit_code, 0) << deployed.out << deployed.err;
    EXPECT_EQ(deployed.out.find("Press Ctrl+C"), std::string::npos) << "a detached deploy waits for nothing";
    EXPECT_EQ(containers().size(), 1u) << deployed.out << deployed.err;
    auto downed = testing::run_command(with({"down", deployment}), env());
    EXPECT_EQ(downed.exit_code, 0) << downed.out << downed.err;
    EXPECT_TRUE(containers().empty());
  }
}

// A deploy whose output goes into pipes writes plain text, whatever the
// terminal type says: no escape byte on either stream.
TEST_F(DeployEndToEnd, PipedOutputHasNoEscapeCodes) {
  const std::string deployment = "pp" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  a:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + kIdle + "}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "  b:\n    image: {name: \"" + image_.substr(0, image_.rfind(':')) + ":no-such-tag\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  std::vector<std::string> coloured_env;
  for (const auto& e : env())
    if (e.rfind("NO_COLOR=", 0) != 0) coloured_env.push_back(e);
  coloured_env.push_back("TERM=xterm-256color");
  coloured_env.push_back("NO_COLOR=");
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--no-tui"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(mode.empty() ? "without --no-tui" : "--no-tui");
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                     state().string(), "--host-network"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.insert(argv.end(), {"deploy", "--detach", file.string()});
    auto deployed = testing::run_command(argv, coloured_env);
    // Service b fails (its image does not exist): errors and warnings are printed too.
    EXPECT_NE(deployed.out.find("=== Deployment Plan ==="), std::string::npos) << deployed.out << deployed.err;
    EXPECT_NE(deployed.err.find("b FAILED"), std::string::npos) << deployed.err;
    EXPECT_EQ(deployed.out.find('\x1b'), std::string::npos) << deployed.out;
    EXPECT_EQ(deployed.err.find('\x1b'), std::string::npos) << deployed.err;
    EXPECT_TRUE(containers().empty()) << "a failed deploy takes down what it started";
  }
}

// Builds the busybox image into the layout at `layout` (tagged "base") and
// returns its layers, for an image that adds its own on top.
std::vector<testing::OciDescriptor> busybox_layers(const fs::path& layout) {
  const auto base = testing::build_busybox_image(layout, "base");
  auto manifest = nlohmann::json::parse(testing::read_file(layout / "blobs" / "sha256" / base.digest.substr(7)));
  std::vector<testing::OciDescriptor> layers;
  for (const auto& l : manifest["layers"])
    layers.push_back({l["mediaType"].get<std::string>(), l["digest"].get<std::string>(), l["size"].get<std::int64_t>()});
  return layers;
}

// The peak resident memory of a process, in KiB, from /proc (0 when gone).
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

// Layers pass through the blob cache piece by piece and are unpacked from
// there: deploying an image of four 64 MiB layers of random bytes (which no
// compression shrinks) keeps the program's peak memory far below one layer
// per layer pulled.
TEST_F(DeployEndToEnd, LargeImageDeploysInFlatMemory) {
  // The sanitizer's shadow memory and its quarantine of freed blocks make a
  // peak of the program's own far above what it allocates.
  KORVAN_SKIP_UNDER_SANITIZER("the peak memory measured is not the program's own");
  const fs::path layout = dir_ / "big-layout";
  std::vector<testing::OciDescriptor> layers = busybox_layers(layout);
  testing::OciLayoutBuilder builder(layout);
  std::mt19937_64 rng(52);
  for (int i = 0; i < 4; ++i) {
    std::string data(64u << 20, '\0');
    for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
      auto v = rng();
      std::memcpy(&data[j], &v, 8);
    }
    layers.push_back(builder.add_blob(registry::testing::TarBuilder().file("big-" + std::to_string(i), data).tar(),
                                      "application/vnd.oci.image.layer.v1.tar"));
  }
  testing::OciImageConfig config;
  config.cmd = {"/bin/sh"};
  builder.tag("big", builder.add_image(layers, config));
  registry_->push(layout, "big", "korvan/big:1");
  fs::remove_all(layout);
  const std::string image = registry_->host() + "/korvan/big:1";

  const std::string deployment = "mem" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  big:\n    image: {name: \"" + image + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"test -s /big-3 && trap 'exit 0' TERM; "
                           "echo layers-present; sleep 300 & wait\"]}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = start_deploy(spec, deployment);
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      300s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  const std::uint64_t peak = peak_rss_kib(deploy->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 96u * 1024) << "peak resident memory of the deploy, KiB";
  EXPECT_EQ(containers().size(), 1u) << deploy->log();

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
}

// A zstd layer (as the zstd tool writes one) of a file many times the
// decoder's window and ring, and a gzip layer beneath: the replica reads the
// file back byte for byte.
TEST_F(DeployEndToEnd, ZstdLayerUnpacksWhole) {
  KORVAN_REQUIRE(testing::have_program("zstd"), "zstd");
  const fs::path layout = dir_ / "zstd-layout";
  std::vector<testing::OciDescriptor> layers = busybox_layers(layout);
  // Text-like, so it compresses into blocks that reach far back.
  std::string text;
  for (std::uint32_t x = 7; text.size() < (24u << 20); x = x * 1103515245 + 12345)
    text += "entry " + std::to_string(x % 65536) + " of the zstd layer\n";
  const fs::path tree = dir_ / "zstd-tree";
  fs::create_directories(tree / "data");
  testing::write_file(tree / "data" / "text", text);
  testing::write_file(tree / "data" / "after", "after the text\n");
  testing::OciLayoutBuilder builder(layout);
  layers.push_back(builder.add_layer_from_dir(tree, testing::LayerCompression::Zstd));
  EXPECT_EQ(layers.back().media_type, testing::kOciLayerZstdType);
  testing::OciImageConfig config;
  config.cmd = {"/bin/sh"};
  builder.tag("zstd", builder.add_image(layers, config));
  registry_->push(layout, "zstd", "korvan/zstd:1");
  const std::string image = registry_->host() + "/korvan/zstd:1";
  fs::create_directories(dir_ / "out");

  const std::string deployment = "zst" + std::to_string(::getpid() % 100000);
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  reader:\n    image: {name: \"" + image + "\"}\n"
                           "    command: {args: [/bin/sh, -c, \"busybox sha256sum /data/text /data/after > /out/sums; "
                           "trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                           "    storage:\n"
                           "      - {type: bind, source: \"" + (dir_ / "out").string() + "\", target: /out}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  auto deploy = start_deploy(spec, deployment);
  ASSERT_TRUE(testing::wait_until(
      [&] { return !deploy->running() || testing::read_file(dir_ / "out" / "sums").find("after") != std::string::npos; },
      300s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  EXPECT_EQ(testing::read_file(dir_ / "out" / "sums"),
            core::sha256_digest(text).substr(7) + "  /data/text\n" +
                core::sha256_digest(std::string("after the text\n")).substr(7) + "  /data/after\n");

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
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
  // Without Host: refused in HTTP/1.1, passed on as a valid request in
  // HTTP/1.0 (what simple health checkers send).
  for (const auto& [version, status] : std::vector<std::pair<std::string, std::string>>{{"--http1.1", "400"},
                                                                                       {"--http1.0", "200"}}) {
    SCOPED_TRACE(version);
    auto got = testing::run_command({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                     version, "-H", "Host:", "http://127.0.0.1:" + p + "/"});
    EXPECT_EQ(got.out, status) << got.err;
  }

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
  const std::string container = "korvan." + deployment + ".app.1";
  const fs::path config = state / "bundles" / container / "config.json";
  const std::string config_text = testing::read_file(config);
  EXPECT_NE(config_text.find(literal), std::string::npos);
  EXPECT_NE(config_text.find(from_env), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const fs::path stdout_log = state / "bundles" / "_logs" / container / "stdout.log";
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

// A public "/" and an internal "/adm" on one port: a client of another host
// (a second network namespace joined by a veth pair, reaching this host's
// own address) gets "/" and not "/adm/", which the public route would
// otherwise match; loopback and the deployment's overlay address get both.
TEST_F(DeployInOwnNetns, InternalPathOnAPublicPortStaysInternal) {
  KORVAN_REQUIRE(testing::have_program("wireguard-go") && testing::have_program("wg"), "wireguard-go and wg");
  KORVAN_REQUIRE(testing::have_program("curl"), "curl");
  const int port = testing::free_port();
  const std::string p = std::to_string(port);
  const std::string deployment = "ix" + std::to_string(::getpid() % 100000);
  const std::string web_cmd = "[/bin/sh, -c, \"mkdir -p /www/adm && echo site >/www/index.html && "
                              "echo admin >/www/adm/index.html && trap 'exit 0' TERM; httpd -f -p " + p +
                              " -h /www & wait\"]";
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  web:\n    image: {name: \"" + image_ + "\"}\n"
                           "    command: {args: " + web_cmd + "}\n"
                           "    endpoints:\n"
                           "      - {name: http, protocol: http, port: " + p + ", path: /, expose: public}\n"
                           "      - {name: admin, protocol: http, port: " + p + ", path: /adm, expose: internal}\n"
                           "    scale: {mode: fixed, replicas: 1}\n";
  const fs::path file = dir_ / "internal.korvan.yml";
  testing::write_file(file, spec);
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state().string(), "--no-tui", "deploy", file.string()},
                                            env(), dir_ / "internal.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();

  // "{status} {body}" of a GET, from the calling thread's namespace.
  auto fetch = [](const std::string& url) {
    auto r = testing::run_command({"curl", "-s", "--path-as-is", "--max-time", "3", "-w", " %{http_code}", url});
    std::string out = r.out;
    const auto space = out.rfind(' ');
    if (space == std::string::npos) return std::string("no answer");
    std::string body = out.substr(0, space);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return out.substr(space + 1) + " " + body;
  };
  const std::string loopback = "http://127.0.0.1:" + p;
  ASSERT_TRUE(testing::wait_until([&] { return fetch(loopback + "/") == "200 site"; }, 30s)) << deploy->log();

  // The deployment's global overlay address: the /16 of the overlay.
  std::string overlay;
  {
    std::istringstream in(testing::run_command({"ip", "-4", "-o", "addr", "show"}).out);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("inet 10.200.");
      if (at == std::string::npos) continue;
      const auto slash = line.find('/', at);
      if (line.compare(slash, 4, "/16 ") == 0) overlay = line.substr(at + 5, slash - at - 5);
    }
  }
  ASSERT_FALSE(overlay.empty()) << testing::run_command({"ip", "-4", "-o", "addr", "show"}).out;

  // Another host: its own namespace, joined to this one by a veth pair.
  std::optional<testing::NetnsProcess> outside;
  {
    auto started = testing::NetnsProcess::start();
    ASSERT_TRUE(started.has_value()) << started.error().flat();
    outside.emplace(std::move(*started));
  }
  const std::string ns = std::to_string(outside->pid());
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "pxo-h", "type", "veth", "peer", "name", "pxo-c", "netns", ns},
           {"ip", "addr", "add", "192.0.2.1/24", "dev", "pxo-h"},
           {"ip", "link", "set", "pxo-h", "up"}}) {
    auto r = testing::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto from_outside = [&](const std::string& path) {
    return testing::run_in_netns_of(outside->pid(), [&] {
      for (const auto& argv : std::vector<std::vector<std::string>>{
               {"ip", "addr", "add", "192.0.2.2/24", "dev", "pxo-c"}, {"ip", "link", "set", "pxo-c", "up"}})
        (void)testing::run_command(argv);  // a second call finds them done
      return fetch("http://192.0.2.1:" + p + path);
    });
  };

  struct Case {
    std::string from, path, answer;
  };
  const std::vector<Case> cases = {
      {"loopback", "/", "200 site"},
      {"loopback", "/adm/", "200 admin"},
      {"overlay", "/", "200 site"},
      {"overlay", "/adm/", "200 admin"},
      {"outside", "/", "200 site"},
      {"outside", "/adm/", "404 {\"error\": \"No route found for host '192.0.2.1:" + p + "' path '/adm/'\"}"},
      {"outside", "/adm", "404 {\"error\": \"No route found for host '192.0.2.1:" + p + "' path '/adm'\"}"},
      {"outside", "/adm/index.html", "404 {\"error\": \"No route found for host '192.0.2.1:" + p +
                                         "' path '/adm/index.html'\"}"},
      {"outside", "/x/../adm/", "404 {\"error\": \"No route found for host '192.0.2.1:" + p + "' path '/adm/'\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.path);
    std::string got;
    if (c.from == "loopback") got = fetch(loopback + c.path);
    if (c.from == "overlay") got = fetch("http://" + overlay + ":" + p + c.path);
    if (c.from == "outside") got = from_outside(c.path);
    EXPECT_EQ(got, c.answer) << deploy->log();
  }

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 90s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
  EXPECT_TRUE(containers().empty()) << deploy->log();
  outside.reset();
  (void)testing::run_command({"ip", "link", "del", "pxo-h"});
  const auto links = testing::run_command({"ip", "-o", "link", "show"}).out;
  EXPECT_EQ(links.find("kv-"), std::string::npos) << links;
  EXPECT_EQ(links.find("pxo-"), std::string::npos) << links;
  EXPECT_FALSE(testing::port_accepts(port));
}

}  // namespace
}  // namespace korvan::cli
