// `korvan --runtime wasm deploy` as a user runs it: a WebAssembly module
// pushed as an OCI artifact to the local registry fixture runs as a service;
// its output and exit code reach the log, and Ctrl+C tears it down.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "core/src/async.hpp"
#include "registry/src/client.hpp"
#include "registry/src/wasm_export.hpp"
#include "registry/src/wasm_push.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WasmDeployEndToEnd, GuestOutputAndExitCodeAreReportedThenCtrlCTearsDown) {
  KORVAN_REQUIRE(testing::have_program("node"), "node");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "exit3.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir.path() / "exit3.wasm");
  auto artifact = core::block_on(
      registry::export_wasm_as_oci(registry::WasmExportConfig{dir.path() / "exit3.wasm", "exit3", {}, std::nullopt}));
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  const std::string image = registry->host() + "/wasm/exit3:1";
  ASSERT_TRUE(core::block_on(registry::push_wasm(image, *artifact, registry::RegistryCredentials::anonymous())));

  const std::string spec = "version: v1\ndeployment: wasme2e\napi: {enabled: false}\nservices:\n"
                           "  guest:\n    image: {name: \"" + image + "\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "    errors: {on_panic: {action: shutdown}}\n";
  const fs::path file = dir.path() / "wasme2e.korvan.yml";
  testing::write_file(file, spec);
  auto deploy = testing::TestProcess::start(
      {testing::korvan_binary().string(), "--runtime", "wasm", "--state-dir", (dir.path() / "state").string(), "-v",
       "--host-network", "--no-tui", "deploy", file.string()},
      {"NO_COLOR=1", "KORVAN_CACHE_TYPE=memory", "KORVAN_VOLUME_DIR=" + (dir.path() / "volumes").string()},
      dir.path() / "deploy.log");
  // The supervisor collects the guest's end and applies the panic policy.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return deploy->log().find("Shutting down service due to panic policy") != std::string::npos ||
               !deploy->running();
      },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  const std::string log = deploy->log();
  EXPECT_NE(log.find("WASM artifact pulled and cached"), std::string::npos) << log;
  EXPECT_NE(log.find("WASM instance exited"), std::string::npos) << log;
  EXPECT_NE(log.find("oops"), std::string::npos) << "the guest's standard error is logged\n" << log;

  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
  EXPECT_NE(deploy->log().find("Shutdown complete."), std::string::npos) << deploy->log();
}

}  // namespace
}  // namespace korvan::cli
