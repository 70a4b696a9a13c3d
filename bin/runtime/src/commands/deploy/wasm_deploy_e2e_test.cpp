// `korvan --runtime wasm deploy` as a user runs it: a WebAssembly module
// pushed as an OCI artifact to the local registry fixture runs as a service;
// its output and exit code reach the log, and Ctrl+C tears it down. The
// module is a test guest, or one `korvan wasm build` made from C source.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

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

// Pushes the module at `module` to the registry as "<host>/wasm/<name>:1" and
// returns that reference.
std::string push_module(const testing::RegistryFixture& registry, const fs::path& module, const std::string& name) {
  auto artifact = core::block_on(
      registry::export_wasm_as_oci(registry::WasmExportConfig{module, name, {}, std::nullopt}));
  EXPECT_TRUE(artifact.has_value()) << artifact.error().message();
  if (!artifact) return "";
  const std::string image = registry.host() + "/wasm/" + name + ":1";
  auto pushed = core::block_on(registry::push_wasm(image, *artifact, registry::RegistryCredentials::anonymous()));
  EXPECT_TRUE(pushed.has_value()) << pushed.error().message();
  return image;
}

// Deploys `image` as the one service of `deployment` on the WebAssembly
// back-end, in the foreground; a guest that ends shuts the service down.
std::unique_ptr<testing::TestProcess> deploy_guest(const std::string& image, const std::string& deployment,
                                                   const fs::path& dir) {
  const std::string spec = "version: v1\ndeployment: " + deployment + "\napi: {enabled: false}\nservices:\n"
                           "  guest:\n    image: {name: \"" + image + "\"}\n"
                           "    scale: {mode: fixed, replicas: 1}\n"
                           "    errors: {on_panic: {action: shutdown}}\n";
  const fs::path file = dir / (deployment + ".korvan.yml");
  testing::write_file(file, spec);
  return testing::TestProcess::start(
      {testing::korvan_binary().string(), "--runtime", "wasm", "--state-dir", (dir / "state").string(), "-v",
       "--host-network", "--no-tui", "deploy", file.string()},
      {"NO_COLOR=1", "KORVAN_CACHE_TYPE=memory", "KORVAN_VOLUME_DIR=" + (dir / "volumes").string()},
      dir / "deploy.log");
}

// Waits until the supervisor collected the guest's end and applied the panic
// policy, checks what the log says about the guest, then stops the deploy
// with Ctrl+C and waits for its teardown.
void expect_guest_ran_then_ctrl_c(testing::TestProcess& deploy, const std::string& guest_stderr) {
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return deploy.log().find("Shutting down service due to panic policy") != std::string::npos ||
               !deploy.running();
      },
      120s))
      << deploy.log();
  ASSERT_TRUE(deploy.running()) << deploy.log();
  const std::string log = deploy.log();
  EXPECT_NE(log.find("WASM artifact pulled and cached"), std::string::npos) << log;
  EXPECT_NE(log.find("WASM instance exited"), std::string::npos) << log;
  EXPECT_NE(log.find(guest_stderr), std::string::npos) << "the guest's standard error is logged\n" << log;

  ASSERT_EQ(::kill(deploy.pid(), SIGINT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !deploy.running(); }, 60s)) << deploy.log();
  EXPECT_NE(deploy.log().find("Shutdown complete."), std::string::npos) << deploy.log();
}

TEST(WasmDeployEndToEnd, GuestOutputAndExitCodeAreReportedThenCtrlCTearsDown) {
  KORVAN_REQUIRE(testing::have_program("node"), "node");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  const fs::path guest = testing::binary_dir() / "agent" / "wasm-guests" / "exit3.wasm";
  KORVAN_REQUIRE(fs::exists(guest), "the test guests (wat2wasm)");
  testing::TempDir dir;
  auto registry = testing::RegistryFixture::start();
  fs::copy_file(guest, dir.path() / "exit3.wasm");
  const std::string image = push_module(*registry, dir.path() / "exit3.wasm", "exit3");
  ASSERT_FALSE(image.empty());
  auto deploy = deploy_guest(image, "wasme2e", dir.path());
  expect_guest_ran_then_ctrl_c(*deploy, "oops");
}

// What `korvan wasm build` makes of a C project runs on the WebAssembly
// back-end: built with the real clang and wasi-libc, pushed, deployed.
TEST(WasmDeployEndToEnd, ModuleBuiltFromCSourceRuns) {
  KORVAN_REQUIRE(testing::have_program("node"), "node");
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  KORVAN_REQUIRE(testing::have_program("clang") && testing::have_program("wasm-ld") &&
                     fs::exists("/usr/include/wasm32-wasi/stdio.h"),
                 "clang, wasm-ld and wasi-libc (scripts/install-deps)");
  testing::TempDir dir;
  testing::write_file(dir / "app" / "src" / "main.c",
                      "#include <stdio.h>\n"
                      "int main(void) {\n"
                      "  fprintf(stderr, \"hello from a C guest\\n\");\n"
                      "  return 3;\n"
                      "}\n");
  const fs::path module = dir / "app.wasm";
  auto built = testing::run_command({testing::korvan_binary().string(), "wasm", "build", "--target", "preview1",
                                     "--optimize", "-o", module.string(), (dir / "app").string()},
                                    {"NO_COLOR=1"});
  ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
  ASSERT_NE(built.out.find("  Language: C\n"), std::string::npos) << built.out;

  auto registry = testing::RegistryFixture::start();
  const std::string image = push_module(*registry, module, "cguest");
  ASSERT_FALSE(image.empty());
  auto deploy = deploy_guest(image, "wasmce2e", dir.path());
  expect_guest_ran_then_ctrl_c(*deploy, "hello from a C guest");
}

}  // namespace
}  // namespace korvan::cli
