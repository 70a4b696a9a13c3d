// `korvan build` as a user runs it: the program in a child process against an
// isolated buildah store, plain progress lines on a pipe; and the built image
// pushed to the local registry and run by `korvan deploy`.

#include "bin/runtime/src/commands/build.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "testing/src/buildah_storage.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using builder::RuntimeTemplate;
using namespace std::chrono_literals;

TEST(BuildCommand, DetectsTheRuntimeFromProjectFiles) {
  struct Case {
    std::vector<std::string> files;
    std::optional<RuntimeTemplate> expected;
  };
  const std::vector<Case> cases = {
      {{"package.json", "deno.lock"}, RuntimeTemplate::Node20},
      {{"package.json", "bun.lockb", "deno.json"}, RuntimeTemplate::Bun},
      {{"package.json", "deno.jsonc"}, RuntimeTemplate::Deno},
      {{"deno.lock"}, RuntimeTemplate::Deno},
      {{"Cargo.toml", "go.mod"}, RuntimeTemplate::Rust},
      {{"Pipfile"}, RuntimeTemplate::Python312},
      {{"go.mod"}, RuntimeTemplate::Go},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::string names;
    for (const auto& f : c.files) {
      testing::write_file(dir / f, "");
      names += f + " ";
    }
    SCOPED_TRACE(names);
    EXPECT_EQ(detect_runtime_template(dir.path()), c.expected);
  }
}

TEST(BuildCommand, BuildArgumentsSplitAtTheFirstEquals) {
  std::ostringstream warnings;
  auto args = parse_build_args({"A=B=C", "E=", "=V", "BAD", "K=1", "K=2"}, warnings);
  EXPECT_EQ(args, (std::map<std::string, std::string>{{"A", "B=C"}, {"E", ""}, {"", "V"}, {"K", "2"}}));
  EXPECT_EQ(warnings.str(), "Warning: invalid build-arg 'BAD', expected KEY=VALUE\n");
}

TEST(BuildCommand, UnknownRuntimeNamesTheAvailableOnes) {
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "--runtime", "node18", "."});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Unknown runtime: 'node18'. Available runtimes: node20, node22, python312, "
                       "python313, rust, go, deno, bun"),
            std::string::npos)
      << r.err;
}

TEST(BuildCommand, MissingContextFailsToCreateTheBuilder) {
  auto r = testing::run_command({testing::korvan_binary().string(), "build", "/nonexistent/ctx"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Failed to create image builder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Build context directory not found"), std::string::npos) << r.err;
}

class BuildEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(testing::BuildahStorage::available(), "root, buildah and /bin/busybox");
    store_ = std::make_unique<testing::BuildahStorage>();
    base_ = store_->busybox_image();
    testing::write_file(ctx_ / "marker.txt", "built by korvan\n");
    testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nWORKDIR /app\nCOPY marker.txt .\nRUN echo step-output\n");
  }
  std::vector<std::string> env() const {
    auto e = store_->env();
    e.push_back("NO_COLOR=1");
    return e;
  }
  std::unique_ptr<testing::BuildahStorage> store_;
  std::string base_;
  testing::TempDir ctx_;
};

TEST_F(BuildEndToEnd, PlainProgressLinesArePinned) {
  auto r = testing::run_command(
      {testing::korvan_binary().string(), "build", "--no-tui", "-t", "localhost/e2e:1", ctx_.path().string()}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::regex expected(
      "==> Stage 1: unnamed \\(" + base_ + "\\)\n"
      "  -> Workdir\\(\"/app\"\\)\n"
      "  -> Copy\\(CopyInstruction \\{ sources: \\[\"marker.txt\"\\], destination: \".\", [^\n]*\\}\\)\n"
      "  -> Run\\(RunInstruction \\{ command: Shell\\(\"echo step-output\"\\)[^\n]*\\}\\)\n"
      "\n"
      "Build complete: ([0-9a-f]{64})\n"
      "\n"
      "Built image: \\1\n"
      "  Tagged: localhost/e2e:1\n"
      "Build time: [0-9]+ms\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;

  auto verbose = testing::run_command({testing::korvan_binary().string(), "build", "--no-tui", "--verbose-build",
                                       ctx_.path().string()},
                                      env());
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  EXPECT_NE(verbose.out.find("\n     step-output\n"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("\n  Stage 1 complete\n"), std::string::npos) << verbose.out;
  EXPECT_EQ(verbose.out.find("Tagged:"), std::string::npos);
}

TEST_F(BuildEndToEnd, FailingBuildExitsWithItsCause) {
  testing::write_file(ctx_ / "Dockerfile", "FROM " + base_ + "\nRUN echo broken >&2; exit 4\n");
  auto r = testing::run_command({testing::korvan_binary().string(), "build", ctx_.path().string()}, env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.find("Built image"), std::string::npos);
  EXPECT_NE(r.err.find("Build failed: broken\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: Build failed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(exit code 4): broken"), std::string::npos) << r.err;
}

TEST_F(BuildEndToEnd, PushedImageRunsUnderDeploy) {
  KORVAN_REQUIRE(testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(testing::RegistryFixture::available(), "the registry fixture's programs");
  auto registry = testing::RegistryFixture::start();
  store_->allow_insecure_registry(registry->host());
  const std::string image = registry->host() + "/korvan/built:1";
  auto built = testing::run_command(
      {testing::korvan_binary().string(), "build", "--push", "-t", image, ctx_.path().string()}, env());
  ASSERT_EQ(built.exit_code, 0) << built.err << built.out;

  testing::TempDir dir;
  const fs::path state = dir / "state";
  const fs::path spec = dir / "built.korvan.yml";
  testing::write_file(spec, "version: v1\ndeployment: built\napi: {enabled: false}\nservices:\n"
                            "  app:\n    image: {name: \"" + image + "\"}\n"
                            "    command: {args: [/bin/sh, -c, \"trap 'exit 0' TERM; sleep 300 & wait\"]}\n"
                            "    scale: {mode: fixed, replicas: 1}\n");
  std::vector<std::string> deploy_env = {"KORVAN_ROOTFS_DIR=" + (dir / "rootfs").string(),
                                         "KORVAN_BUNDLE_DIR=" + (dir / "bundles").string(),
                                         "KORVAN_CACHE_DIR=" + (dir / "cache").string(),
                                         "KORVAN_VOLUME_DIR=" + (dir / "volumes").string(), "NO_COLOR=1"};
  auto deploy = testing::TestProcess::start({testing::korvan_binary().string(), "--runtime", "oci", "--state-dir",
                                             state.string(), "--host-network", "--no-tui", "deploy", spec.string()},
                                            deploy_env, dir / "deploy.log");
  ASSERT_TRUE(testing::wait_until(
      [&] { return deploy->log().find("=== Deployment Summary ===") != std::string::npos || !deploy->running(); },
      120s))
      << deploy->log();
  ASSERT_TRUE(deploy->running()) << deploy->log();
  auto listed = testing::run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
  std::string name = listed.out.substr(0, listed.out.find('\n'));
  ASSERT_FALSE(name.empty()) << deploy->log();
  auto cat = testing::run_command({"runc", "--root", (state / "runc").string(), "exec", name, "cat", "/app/marker.txt"});
  EXPECT_EQ(cat.out, "built by korvan\n") << cat.err;
  ASSERT_EQ(::kill(deploy->pid(), SIGINT), 0);
  EXPECT_TRUE(testing::wait_until([&] { return !deploy->running(); }, 60s)) << deploy->log();
}

}  // namespace
}  // namespace korvan::cli
