// The WebAssembly back-end with real guests: modules assembled from
// agent/testing/wasm/*.wat at build time, a preview 2 command component made
// from one of them by jco, run by the machine's Node.js.

#include "agent/src/runtimes/wasm.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>

#include "agent/testing/runtime_contract.hpp"
#include "agent/testing/test_util.hpp"
#include "core/src/async.hpp"
#include "observability/testing/log_capture.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_export.hpp"
#include "registry/src/wasm_push.hpp"
#include "spec/src/types.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using korvan::testing::TempDir;
using namespace std::chrono_literals;

fs::path guest_path(const std::string& stem) { return korvan::testing::binary_dir() / "agent" / "wasm-guests" / (stem + ".wasm"); }

bool node_available() { return korvan::testing::have_program("node"); }

bool component_host_installed() {
  return fs::exists(korvan::testing::source_dir() / "agent" / "wasm-runner" / "node_modules" / "@bytecodealliance" /
                    "preview2-shim") &&
         fs::exists(guest_path("component_hello"));
}

// Every operation of a test runs on one asynchronous runtime that lives as
// long as the test, as in the program: a guest's run is a task on it.
class WasmRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(node_available(), "node");
    KORVAN_REQUIRE(korvan::testing::have_program("bwrap") && korvan::testing::have_program("setpriv"),
                   "bwrap and setpriv, the guest sandbox (scripts/install-deps)");
    auto created = core::AsyncRuntime::create(2);
    KORVAN_CHECK(created.has_value());
    async_ = std::move(*created);
  }

  template <class T>
  T run(core::Task<T> task) {
    return async_->block_on(std::move(task));
  }

  WasmRuntimeConfig config() const {
    WasmRuntimeConfig c;
    c.cache_dir = dir_.path() / "cache";
    c.work_dir = dir_.path() / "work";
    c.volume_dir = dir_.path() / "volumes";
    c.cache_config = registry::CacheConfig{registry::MemoryCacheConfig{}};
    c.max_wait = core::Duration::from_secs(60);
    return c;
  }

  RuntimeSharedPtr make(WasmRuntimeConfig c) {
    auto rt = run(make_wasm_runtime(std::move(c)));
    KORVAN_CHECK(rt.has_value());
    return std::move(*rt);
  }

  // Puts a guest into the module cache under `image`, as a pull would.
  void seed(const fs::path& cache_dir, const std::string& image, const std::string& stem) {
    fs::create_directories(cache_dir);
    fs::copy_file(guest_path(stem), wasm_cache_path(cache_dir, image), fs::copy_options::overwrite_existing);
  }

  static spec::ServiceSpec service(const std::string& image) {
    spec::ServiceSpec s;
    s.image.name = image;
    return s;
  }

  // Creates, starts and waits for one instance of `stem`.
  core::Result<std::int32_t> run_once(Runtime& rt, const ContainerId& id, const std::string& stem,
                                      spec::ServiceSpec s = {}) {
    if (s.image.name.empty()) s.image.name = "guests/" + stem + ":1";
    seed(dir_.path() / "cache", s.image.name, stem);
    return run([&]() -> core::Task<core::Result<std::int32_t>> {
      if (auto c = co_await rt.create_container(id, s); !c) co_return std::move(c).error();
      if (auto st = co_await rt.start_container(id); !st) co_return std::move(st).error();
      co_return co_await rt.wait_container(id);
    }());
  }

  std::vector<std::string> logs(Runtime& rt, const ContainerId& id) {
    auto l = run(rt.get_logs(id));
    KORVAN_CHECK(l.has_value());
    return *l;
  }

  ContainerState state(Runtime& rt, const ContainerId& id) {
    auto s = run(rt.container_state(id));
    KORVAN_CHECK(s.has_value());
    return *s;
  }

  bool runs_dir_empty() const {
    std::error_code ec;
    return fs::is_empty(dir_.path() / "work" / "runs", ec);
  }

  TempDir dir_;
  std::unique_ptr<core::AsyncRuntime> async_;
};

TEST_F(WasmRuntimeTest, ModulesRunToTheirEnd) {
  auto rt = make(config());
  struct Case {
    std::string guest;
    std::optional<std::int32_t> code;  // nothing: the run fails
    std::string stdout_text;
    std::string stderr_text;
    std::string failure_prefix;
  };
  const std::vector<Case> cases = {
      {"hello", 0, "hello\n", "", ""},
      // proc_exit is an end, not a failure; the output written before stays.
      {"exit3", 3, "a\r\nb", "oops\n", ""},
      // "_start" is a global here, so "main" is the entry.
      {"main_only", 0, "main\n", "", ""},
      // A trap drops the output and reports its size.
      {"trap", std::nullopt, "", "", "execution error: unreachable (stdout: 10 bytes, stderr: 0 bytes)"},
      {"start_param", std::nullopt, "", "", "execution error: type mismatch"},
      {"no_entry", std::nullopt, "", "", "no _start or main function found"},
      {"foreign_import", std::nullopt, "", "", "failed to instantiate module: "},
  };
  std::uint32_t replica = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest);
    ContainerId id("t", "guest", ++replica);
    auto code = run_once(*rt, id, c.guest);
    if (c.code) {
      ASSERT_TRUE(code.has_value()) << code.error().message();
      EXPECT_EQ(*code, *c.code);
      EXPECT_EQ(state(*rt, id), ContainerState::exited(*c.code));
      const std::string text = run(rt->container_logs(id, 0)).value();
      std::string expected;
      if (!c.stdout_text.empty()) expected += "[stdout]\n" + c.stdout_text;
      if (!c.stderr_text.empty()) expected += (expected.empty() ? "" : "\n") + std::string("[stderr]\n") + c.stderr_text;
      EXPECT_EQ(text, expected);
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_TRUE(code.error().has(Errc::Internal));
      EXPECT_EQ(code.error().message().rfind("Internal error: WASM execution failed: " + c.failure_prefix, 0), 0u)
          << code.error().message();
      auto s = state(*rt, id);
      EXPECT_EQ(s.kind(), ContainerState::Kind::Failed);
      EXPECT_EQ(s.reason().rfind(c.failure_prefix, 0), 0u) << s.reason();
      EXPECT_TRUE(logs(*rt, id).empty());
    }
  }
  EXPECT_TRUE(runs_dir_empty()) << "every run's scratch directory is removed";
}

TEST_F(WasmRuntimeTest, OperationsRunInTheirSpans) {
  auto rt = make(config());
  obs::testing::LogCapture logs;
  const ContainerId id("t", "guest", 1);
  ASSERT_TRUE(run_once(*rt, id, "hello").has_value());
  seed(dir_.path() / "cache", "guests/hello:1", "hello");
  EXPECT_TRUE(run(rt->pull_image("guests/hello:1")).has_value());
  EXPECT_TRUE(run(rt->pull_image_with_policy("guests/hello:1", spec::PullPolicy::Never)).has_value());
  state(*rt, id);
  EXPECT_TRUE(run(rt->stop_container(id, core::Duration::from_secs(1))).has_value());
  EXPECT_TRUE(run(rt->remove_container(id)).has_value());

  struct Case {
    std::string span;  // path, outermost first
    std::string otel;
  };
  const std::vector<Case> cases = {
      {"create_container", "wasm.create"},
      {"start_container", "wasm.start"},
      {"pull_image/pull_image_with_policy", "wasm.pull"},
      {"pull_image", "wasm.pull"},
      {"pull_image_with_policy", "wasm.pull"},
      {"container_state", "wasm.state"},
      {"stop_container", "wasm.stop"},
      {"remove_container", "wasm.remove"},
  };
  std::vector<std::string> closed;
  for (const auto& e : logs.events())
    if (e.message == "close" && e.target == "korvan_agent::runtimes::wasm" && e.spans.back().name != "execute_component")
      closed.push_back(e.span_path() + " " + e.spans.back().field("otel.name").value_or("-"));
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.span + " " + c.otel);
  EXPECT_EQ(closed, expected);
  // Events of an operation sit in its span.
  for (const auto& e : logs.events()) {
    if (e.message == "WASM instance created") {
      EXPECT_EQ(e.span_path(), "create_container");
    }
    if (e.message == "WASM instance removed") {
      EXPECT_EQ(e.span_path(), "remove_container");
    }
  }
}

TEST_F(WasmRuntimeTest, BytesThatAreNoWebAssemblyFailToCompile) {
  auto rt = make(config());
  fs::create_directories(dir_.path() / "cache");
  korvan::testing::write_file(wasm_cache_path(dir_.path() / "cache", "junk:1"), "not wasm at all");
  ContainerId id("t", "junk", 1);
  auto code = run([&]() -> core::Task<core::Result<std::int32_t>> {
    auto s = service("junk:1");
    if (auto c = co_await rt->create_container(id, s); !c) co_return std::move(c).error();
    if (auto st = co_await rt->start_container(id); !st) co_return std::move(st).error();
    co_return co_await rt->wait_container(id);
  }());
  ASSERT_FALSE(code.has_value());
  EXPECT_NE(code.error().message().find("failed to compile module: "), std::string::npos) << code.error().message();
}

TEST_F(WasmRuntimeTest, GuestSeesExactlyItsArgumentsAndEnvironmentAndAnEmptyStdin) {
  auto rt = make(config());
  auto s = service("team/app:1.0");
  s.env = {{"A", "1"}};
  s.command.entrypoint = std::vector<std::string>{"run"};
  s.command.args = std::vector<std::string>{"-v"};
  ContainerId id("t", "env", 1);
  auto code = run_once(*rt, id, "envargs", s);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(logs(*rt, id), (std::vector<std::string>{"[stdout] team/app:1.0", "[stdout] run", "[stdout] -v",
                                                     "[stdout] PATH=/usr/local/bin:/usr/bin:/bin", "[stdout] A=1",
                                                     "[stdout] eof"}));
}

TEST_F(WasmRuntimeTest, OutputIsKeptUpToOneMebibytePerStream) {
  auto rt = make(config());
  ContainerId id("t", "big", 1);
  auto code = run_once(*rt, id, "big_output");
  ASSERT_TRUE(code.has_value()) << code.error().message();
  const std::string text = run(rt->container_logs(id, 0)).value();
  EXPECT_EQ(text.size(), std::string("[stdout]\n").size() + (1u << 20));
}

TEST_F(WasmRuntimeTest, StateCollectsAFinishedRunWithoutAWait) {
  auto rt = make(config());
  seed(dir_.path() / "cache", "guests/exit3:1", "exit3");
  ContainerId id("t", "collect", 1);
  auto s = service("guests/exit3:1");
  ASSERT_TRUE(run(rt->create_container(id, s)).has_value());
  EXPECT_EQ(state(*rt, id), ContainerState::pending());
  EXPECT_TRUE(logs(*rt, id).empty());
  ASSERT_TRUE(run(rt->start_container(id)).has_value());
  // What the supervisor does: poll the state, never wait.
  EXPECT_TRUE(korvan::testing::wait_until([&] { return state(*rt, id).is_stopped(); }, 60s));
  EXPECT_EQ(state(*rt, id), ContainerState::exited(3));
  EXPECT_EQ(logs(*rt, id), (std::vector<std::string>{"[stdout] a", "[stdout] b", "[stderr] oops"}));
  EXPECT_EQ(run(rt->container_logs(id, 0)).value(), "[stdout]\na\r\nb\n[stderr]\noops\n");
  EXPECT_EQ(run(rt->container_logs(id, 2)).value(), "[stderr]\noops");
  EXPECT_EQ(run(rt->container_logs(id, 99)).value(), "[stdout]\na\r\nb\n[stderr]\noops\n");
  EXPECT_EQ(run(rt->wait_container(id)).value(), 3) << "a collected run answers at once";

  // A second start runs the guest again with the same inputs.
  ASSERT_TRUE(run(rt->start_container(id)).has_value());
  EXPECT_EQ(state(*rt, id), ContainerState::running());
  EXPECT_EQ(run(rt->wait_container(id)).value(), 3);
}

TEST_F(WasmRuntimeTest, StopKillsARunningGuestAtOnce) {
  auto rt = make(config());
  seed(dir_.path() / "cache", "guests/spin:1", "spin");
  ContainerId id("t", "spin", 1);
  auto s = service("guests/spin:1");
  ASSERT_TRUE(run(rt->create_container(id, s)).has_value());
  ASSERT_TRUE(run(rt->start_container(id)).has_value());
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(rt->stop_container(id, core::Duration::from_secs(30))).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << "the stop does not wait for the timeout";
  EXPECT_EQ(state(*rt, id), ContainerState::exited(137));
  EXPECT_EQ(run(rt->wait_container(id)).value(), 137);
  EXPECT_TRUE(runs_dir_empty()) << "the killed run is over, its scratch gone";
  // A second stop changes nothing.
  ASSERT_TRUE(run(rt->stop_container(id, core::Duration::from_secs(1))).has_value());
  EXPECT_EQ(state(*rt, id), ContainerState::exited(137));

  // Removal of a running guest ends it too.
  ASSERT_TRUE(run(rt->start_container(id)).has_value());
  ASSERT_TRUE(run(rt->remove_container(id)).has_value());
  auto gone = run(rt->stop_container(id, core::Duration::from_secs(1)));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Container 'korvan.t.spin.1' not found: WASM instance not found");
  EXPECT_TRUE(korvan::testing::wait_until([&] { return runs_dir_empty(); }, 30s));
}

TEST_F(WasmRuntimeTest, OperationsOnUnknownCreatedAndFixedAnswers) {
  auto c = config();
  c.max_wait = core::Duration::from_chrono(200ms);
  auto rt = make(c);
  ContainerId unknown("t", "nobody", 1);
  EXPECT_TRUE(run(rt->remove_container(unknown)).has_value());
  for (auto err : {run(rt->stop_container(unknown, core::Duration::from_secs(1))).error(),
                   run(rt->wait_container(unknown)).error(),
                   run(rt->get_container_stats(unknown)).error()}) {
    EXPECT_TRUE(err.has(Errc::NotFound));
    EXPECT_EQ(err.message(), "Container 'korvan.t.nobody.1' not found: WASM instance not found");
  }
  auto exec = run(rt->exec(unknown, {"sh"}));
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().message(),
            "Internal error: exec not supported for WASM instance 'korvan.t.nobody.1': WASM modules are "
            "single-process and don't support exec");
  EXPECT_EQ(run(rt->get_container_pid(unknown)).value(), std::nullopt);
  EXPECT_EQ(run(rt->get_container_ip(unknown)).value(),
            std::optional<IpAddr>(boost::asio::ip::make_address("127.0.0.1")));

  seed(dir_.path() / "cache", "guests/hello:1", "hello");
  ContainerId id("t", "idle", 1);
  auto s = service("guests/hello:1");
  ASSERT_TRUE(run(rt->create_container(id, s)).has_value());
  // Stop of a never-started instance succeeds and leaves it created.
  ASSERT_TRUE(run(rt->stop_container(id, core::Duration::from_secs(1))).has_value());
  EXPECT_EQ(state(*rt, id), ContainerState::pending());
  auto waited = run(rt->wait_container(id));
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().has(Errc::Timeout)) << waited.error().message();
  EXPECT_EQ(waited.error().message(), "Timeout after 200ms");
  auto stats = run(rt->get_container_stats(id)).value();
  EXPECT_EQ(stats.cpu_usage_usec, 0u);
  EXPECT_EQ(stats.memory_bytes, 0u);
  EXPECT_EQ(stats.memory_limit, std::numeric_limits<std::uint64_t>::max());
  auto listed = run(rt->list_containers("t")).value();
  EXPECT_EQ(listed, (std::vector<ContainerId>{id}));
  EXPECT_TRUE(run(rt->list_containers("other")).value().empty());
}

TEST_F(WasmRuntimeTest, PreopenedDirectories) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (guests run as the sandbox's own user)");
  auto rt = make(config());
  const fs::path rw = dir_.path() / "rw";
  const fs::path ro = dir_.path() / "ro";
  const fs::path volumes = dir_.path() / "volumes";
  const fs::path outside = dir_.path() / "outside";
  for (const auto& d : {rw, ro, volumes / "data", outside}) fs::create_directories(d);
  fs::create_directory_symlink(outside, volumes / "escape");
  // A bound host directory keeps its owner: the operator lets the guests'
  // user write there. A named volume is handed to that user by the run.
  ASSERT_EQ(::chown(rw.c_str(), 65532, 65532), 0);
  using Bind = spec::StorageSpec::Bind;
  using Named = spec::StorageSpec::Named;
  struct Case {
    std::string name;
    spec::StorageSpec storage;
    fs::path written;                 // where out.txt lands, empty: nowhere
    std::optional<std::int32_t> code;  // nothing: the run fails
    std::string failure_prefix;
  };
  const std::vector<Case> cases = {
      {"bind read-write", {Bind{rw.string(), "/data", false}}, rw / "out.txt", 0, ""},
      {"named read-write", {Named{"data", "/data", false, {}}}, volumes / "data" / "out.txt", 0, ""},
      // The guest's open fails with a WASI error number; nothing is written.
      {"bind read-only", {Bind{ro.string(), "/data", true}}, "", std::nullopt, ""},
      {"missing bind source", {Bind{(dir_.path() / "none").string(), "/data", false}}, "", std::nullopt,
       "failed to preopen bind mount '" + (dir_.path() / "none").string() + "' -> '/data': "},
      {"volume name with a slash", {Named{"../outside", "/data", false, {}}}, "", std::nullopt,
       "failed to preopen named volume '../outside' at '/data': the volume name is not a single path component"},
      {"volume that is a symbolic link", {Named{"escape", "/data", false, {}}}, "", std::nullopt,
       "failed to preopen named volume 'escape' at '/data': the volume is a symbolic link"},
      {"missing volume", {Named{"nothing", "/data", false, {}}}, "", std::nullopt,
       "failed to preopen named volume 'nothing' at '/data': No such file or directory"},
      {"guest path over the runner's files", {Bind{rw.string(), "/korvan/x", false}}, "", std::nullopt,
       "failed to preopen bind mount '" + rw.string() +
           "' -> '/korvan/x': the guest path '/korvan/x' meets the guest runner's own '/korvan'"},
      {"guest path at the root", {Named{"data", "/", false, {}}}, "", std::nullopt,
       "failed to preopen named volume 'data' at '/': the guest path is the sandbox's root"},
  };
  std::uint32_t replica = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service("guests/writefile:1");
    s.storage = {c.storage};
    ContainerId id("t", "fs", ++replica);
    auto code = run_once(*rt, id, "writefile", s);
    if (!c.written.empty()) {
      ASSERT_TRUE(code.has_value()) << code.error().message();
      EXPECT_EQ(*code, 0);
      EXPECT_EQ(korvan::testing::read_file(c.written), "written\n");
      struct stat st {};
      ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65532u) << "what a guest creates belongs to the guests' user";
    } else if (c.failure_prefix.empty()) {
      ASSERT_TRUE(code.has_value()) << code.error().message();
      EXPECT_NE(*code, 0) << "the open of a read-only directory fails";
      EXPECT_FALSE(fs::exists(ro / "out.txt"));
    } else {
      ASSERT_FALSE(code.has_value());
      EXPECT_NE(code.error().message().find(c.failure_prefix), std::string::npos) << code.error().message();
    }
  }
  EXPECT_FALSE(fs::exists(outside / "out.txt"));
}

TEST_F(WasmRuntimeTest, ModuleCacheIsOnePrivateFilePerReferenceAndServesOffline) {
  const fs::path cache = dir_.path() / "cache";
  EXPECT_NE(wasm_cache_path(cache, "a/b:c"), wasm_cache_path(cache, "a_b_c"));
  EXPECT_EQ(wasm_cache_path(cache, "a/b:c").parent_path(), cache);
  EXPECT_EQ(wasm_cache_path(cache, "../../etc/passwd").parent_path(), cache);

  auto rt = make(config());
  // Never: no file, no registry, success; a create then needs the registry
  // (here: a port nobody listens on) and says so.
  const std::string absent = "127.0.0.1:" + std::to_string(korvan::testing::free_port()) + "/wasm/app:1";
  EXPECT_TRUE(run(rt->pull_image_with_policy(absent, spec::PullPolicy::Never)).has_value());
  EXPECT_FALSE(fs::exists(wasm_cache_path(cache, absent)));
  ContainerId id("t", "offline", 1);
  auto created = run(rt->create_container(id, service(absent)));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message().rfind("Failed to create container 'korvan.t.offline.1': failed to pull WASM: ", 0),
            0u)
      << created.error().message();
  auto pulled = run(rt->pull_image(absent));
  ASSERT_FALSE(pulled.has_value());
  EXPECT_TRUE(pulled.error().has(Errc::PullFailed));
  // A cached file is used as it is, under every policy.
  seed(cache, absent, "hello");
  EXPECT_TRUE(run(rt->pull_image(absent)).has_value());
  EXPECT_TRUE(run(rt->create_container(id, service(absent))).has_value());
}

TEST_F(WasmRuntimeTest, PullsAnArtifactFromARegistryIntoTheCache) {
  KORVAN_REQUIRE(korvan::testing::RegistryFixture::available(), "docker-registry (scripts/install-test-peers)");
  auto registry = korvan::testing::RegistryFixture::start();
  fs::copy_file(guest_path("exit3"), dir_.path() / "app.wasm");
  auto artifact = run(
      registry::export_wasm_as_oci(registry::WasmExportConfig{dir_.path() / "app.wasm", "app", {}, std::nullopt}));
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  const std::string image = registry->host() + "/wasm/app:v1";
  const auto client = registry::make_push_client();
  ASSERT_TRUE(run(registry::push_wasm(client, image, *artifact, registry::RegistryCredentials::anonymous())));

  auto rt = make(config());
  ASSERT_TRUE(run(rt->pull_image_with_policy(image, spec::PullPolicy::Always)).has_value());
  const fs::path cached = wasm_cache_path(dir_.path() / "cache", image);
  EXPECT_EQ(korvan::testing::read_file(cached), korvan::testing::read_file(guest_path("exit3")));
  // The registry is gone: the cached file serves the pull, the create and a run.
  registry.reset();
  EXPECT_TRUE(run(rt->pull_image(image)).has_value());
  ContainerId id("t", "pulled", 1);
  auto code = run_once(*rt, id, "exit3", service(image));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 3);
}

TEST_F(WasmRuntimeTest, PreviewTwoComponentRuns) {
  KORVAN_REQUIRE(component_host_installed(), "the runner's node packages (scripts/install-node-deps)");
  auto c = config();
  // Transpiled components are cached per digest; tests share one cache.
  c.work_dir = korvan::testing::binary_dir() / "agent" / "wasm-test-work";
  auto rt = make(c);
  ContainerId id("t", "component", 1);
  auto code = run_once(*rt, id, "component_hello");
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(logs(*rt, id), (std::vector<std::string>{"[stdout] hello"}));
}

TEST_F(WasmRuntimeTest, AComponentRunsInsideItsOwnSpan) {
  KORVAN_REQUIRE(component_host_installed(), "the runner's node packages (scripts/install-node-deps)");
  auto c = config();
  c.work_dir = korvan::testing::binary_dir() / "agent" / "wasm-test-work";
  // The engine deadline settings are carried into the span as configured.
  c.epoch_deadline = 7;
  c.enable_epochs = true;
  auto rt = make(c);
  obs::testing::LogCapture capture;
  ASSERT_TRUE(run_once(*rt, ContainerId("t", "component", 2), "component_hello").has_value());
  std::vector<std::string> fields;
  for (const auto& e : capture.events())
    if (e.message == "close" && e.spans.back().name == "execute_component")
      for (const auto& [k, v] : e.spans.back().fields) fields.push_back(k + "=" + v);
  const auto size = fs::file_size(guest_path("component_hello"));
  EXPECT_EQ(fields, (std::vector<std::string>{"epoch_deadline=7", "enable_epochs=true",
                                              "component_size=" + std::to_string(size), "args_count=1",
                                              "mounts_count=0"}));
}

TEST_F(WasmRuntimeTest, ConstructionFailures) {
  auto c = config();
  korvan::testing::write_file(dir_.path() / "file", "x");
  c.cache_dir = dir_.path() / "file" / "cache";
  auto below_file = run(make_wasm_runtime(c));
  ASSERT_FALSE(below_file.has_value());
  EXPECT_EQ(below_file.error().message().rfind(
                "Failed to create container 'wasm-runtime': failed to create cache directory: ", 0),
            0u)
      << below_file.error().message();

  c = config();
  c.bwrap = (dir_.path() / "no-bwrap").string();
  auto no_sandbox = run(make_wasm_runtime(c));
  ASSERT_FALSE(no_sandbox.has_value());
  EXPECT_NE(no_sandbox.error().message().find("failed to create the guest sandbox: "), std::string::npos)
      << no_sandbox.error().message();

  c = config();
  c.node = (dir_.path() / "no-node").string();
  auto no_node = run(make_wasm_runtime(c));
  ASSERT_FALSE(no_node.has_value());
  EXPECT_NE(no_node.error().message().find("failed to create Node.js engine: "), std::string::npos)
      << no_node.error().message();
}

TEST_F(WasmRuntimeTest, MeetsTheRuntimeContract) {
  auto rt = make(config());
  seed(dir_.path() / "cache", "guests/spin:1", "spin");
  run([&]() -> core::Task<void> {
    contract::Traits traits;
    traits.has_process = false;
    co_await contract::check_lifecycle(*rt, ContainerId("contract", 1), service("guests/spin:1"), traits);
    co_await contract::check_unknown_identity(*rt, ContainerId("contract", 99), traits);
  }());
}

// A limit this host cannot apply is said once per service at WARN, never
// dropped in silence; a service without limits says nothing.
TEST_F(WasmRuntimeTest, LimitsThatCannotBeAppliedAreSaidOncePerService) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (guest limits need cgroups)");
  auto c = config();
  // A cgroup root with no controllers at all.
  c.cgroup_root = dir_.path() / "no-cgroups";
  fs::create_directories(c.cgroup_root);
  auto rt = make(c);
  seed(dir_.path() / "cache", "guests/hello:1", "hello");
  obs::testing::LogCapture capture;
  auto limited = service("guests/hello:1");
  limited.resources.memory = "64Mi";
  limited.resources.cpu = 0.5;
  run([&]() -> core::Task<void> {
    for (std::uint32_t replica : {1u, 2u})
      EXPECT_TRUE((co_await rt->create_container(ContainerId("t", "limited", replica), limited)).has_value());
    EXPECT_TRUE((co_await rt->create_container(ContainerId("t", "plain", 1), service("guests/hello:1"))).has_value());
  }());
  std::vector<std::string> warned;
  for (const auto& e : capture.events())
    if (e.message.find("resource limits cannot be applied") != std::string::npos)
      warned.push_back(std::string(e.level == obs::Level::Warn ? "WARN" : "other") + " " +
                       e.field("service").value_or("-") + " " + e.field("limits").value_or("-"));
  ASSERT_EQ(warned.size(), 1u) << ::testing::PrintToString(warned);
  EXPECT_EQ(warned[0].rfind("WARN limited memory 64Mi (no writable memory cgroup hierarchy under ", 0), 0u) << warned[0];
  EXPECT_NE(warned[0].find(", cpu 0.5 (no writable cpu cgroup hierarchy under "), std::string::npos) << warned[0];
  // The guest still runs, without limits.
  auto code = run_once(*rt, ContainerId("t", "limited", 3), "hello", limited);
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace korvan::agent
