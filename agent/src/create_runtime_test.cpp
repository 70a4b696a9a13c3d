#include "agent/src/create_runtime.hpp"
#include "agent/src/runtimes/docker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/src/mock_runtime.hpp"
#include "agent/testing/test_util.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

using fakes::ScopedEnv;
using korvan::testing::TempDir;
using korvan::testing::TestHttpRequest;
using korvan::testing::TestHttpResponse;
using korvan::testing::TestHttpServer;

// A Docker daemon stand-in on a Unix socket: it answers the ping only.
struct FakeDaemon {
  explicit FakeDaemon(const TempDir& dir, int status = 200)
      : socket(dir / "docker.sock"),
        server(socket, [status](const TestHttpRequest& req) {
          if (req.target == "/_ping") return TestHttpResponse::text(status, status == 200 ? "OK" : "down");
          return TestHttpResponse::text(404, "not found");
        }) {}
  std::size_t pings() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == "/_ping" && r.method == "GET";
    return n;
  }
  std::filesystem::path socket;
  TestHttpServer server;
};

// Environment that makes the in-process OCI runtime fail before it touches
// anything: its state directory cannot be created.
void break_oci(ScopedEnv& env) { env.set("KORVAN_STATE_DIR", "/proc/korvan-no-such-dir/containers"); }

TEST(CreateRuntime, MockNeedsNothing) {
  ScopedEnv env;
  env.set("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  auto rt = core::block_on(create_runtime(RuntimeConfig::mock()));
  ASSERT_TRUE(rt.has_value());
  EXPECT_NE(dynamic_cast<MockRuntime*>(rt->get()), nullptr);
}

TEST(CreateRuntime, DockerAvailabilityFollowsThePing) {
  TempDir dir;
  ScopedEnv env;
  struct Case {
    std::string name;
    std::optional<int> daemon_status;  // none: nothing listens
    bool available;
  };
  const std::vector<Case> cases = {
      {"no daemon", std::nullopt, false}, {"answers", 200, true}, {"refuses", 500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir sock_dir;
    std::optional<FakeDaemon> daemon;
    if (c.daemon_status) daemon.emplace(sock_dir, *c.daemon_status);
    env.set("DOCKER_HOST", "unix://" + (sock_dir / "docker.sock").string());
    EXPECT_EQ(core::block_on(is_docker_available()), c.available);
    if (daemon) EXPECT_EQ(daemon->pings(), 1u);
  }
  // A DOCKER_HOST that is not a Unix socket falls back to the default socket.
  env.set("DOCKER_HOST", "tcp://127.0.0.1:2375");
  EXPECT_EQ(*docker_socket_path(), "/var/run/docker.sock");
  env.unset("DOCKER_HOST");
  EXPECT_EQ(*docker_socket_path(), "/var/run/docker.sock");
}

TEST(CreateRuntime, DockerChoiceReportsThePingFailure) {
  TempDir dir;
  ScopedEnv env;
  env.set("DOCKER_HOST", "unix://" + (dir / "missing.sock").string());
  auto rt = core::block_on(create_runtime(RuntimeConfig::docker()));
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().has(Errc::Internal));
  EXPECT_EQ(rt.error().message().rfind("Internal error: Docker ping failed: ", 0), 0u) << rt.error().message();
}

TEST(CreateRuntime, AutoFallsBackToDockerOnlyWhenItAnswers) {
  TempDir dir;
  ScopedEnv env;
  break_oci(env);

  env.set("DOCKER_HOST", "unix://" + (dir / "missing.sock").string());
  auto none = core::block_on(create_runtime(RuntimeConfig::automatic()));
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().has(Errc::Configuration));
  EXPECT_EQ(none.error().message(),
            "Configuration error: The in-process OCI runtime failed to initialize and the Docker daemon "
            "is not available.");
  // The OCI runtime's reason follows as the cause.
  ASSERT_GE(none.error().frames().size(), 2u);
  EXPECT_TRUE(none.error().frames()[1].code == make_error_code(Errc::CreateFailed)) << none.error().flat();
  EXPECT_NE(none.error().frames()[1].message.find("/proc/korvan-no-such-dir/containers"), std::string::npos)
      << none.error().flat();

  FakeDaemon daemon(dir);
  env.set("DOCKER_HOST", "unix://" + daemon.socket.string());
  auto docker = core::block_on(create_runtime(RuntimeConfig::automatic()));
  // The daemon was chosen: checked once, then contacted again by the Docker
  // back-end's own constructor.
  EXPECT_EQ(daemon.pings(), 2u);
  if (!docker.has_value()) {
    EXPECT_FALSE(docker.error().has(Errc::Configuration)) << docker.error().message();
  }
}

TEST(CreateRuntime, OciAndWasmReturnTheirOwnErrors) {
  ScopedEnv env;
  OciRuntimeConfig oci = OciRuntimeConfig::from_env();
  oci.state_dir = "/proc/korvan-no-such-dir/containers";
  auto o = core::block_on(create_runtime(RuntimeConfig::oci(oci)));
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(o.error().has(Errc::CreateFailed)) << o.error().message();

  WasmRuntimeConfig wasm;
  wasm.cache_dir = "/proc/korvan-no-such-dir/wasm";
  auto w = core::block_on(create_runtime(RuntimeConfig::wasm(wasm)));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().has(Errc::CreateFailed));
  EXPECT_EQ(w.error().message().rfind("Failed to create container 'wasm-runtime': failed to create cache directory: ", 0),
            0u)
      << w.error().message();
}

TEST(CreateRuntime, AutoPrefersAWorkingOciRuntimeAndNeverAsksDocker) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  TempDir dir;
  FakeDaemon daemon(dir);
  ScopedEnv env;
  env.set("DOCKER_HOST", "unix://" + daemon.socket.string());
  for (const auto& [var, sub] : std::vector<std::pair<std::string, std::string>>{
           {"KORVAN_STATE_DIR", "containers"}, {"KORVAN_ROOTFS_DIR", "rootfs"}, {"KORVAN_BUNDLE_DIR", "bundles"},
           {"KORVAN_CACHE_DIR", "cache"}, {"KORVAN_VOLUME_DIR", "volumes"}})
    env.set(var, (dir / sub).string());
  env.set("KORVAN_CACHE_TYPE", "memory");
  auto rt = core::block_on(create_runtime(RuntimeConfig::automatic()));
  ASSERT_TRUE(rt.has_value()) << rt.error().message();
  EXPECT_NE(dynamic_cast<OciRuntime*>(rt->get()), nullptr);
  EXPECT_EQ(daemon.pings(), 0u);
}

}  // namespace
}  // namespace korvan::agent
