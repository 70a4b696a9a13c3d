#include "bin/runtime/src/commands/wasm_export_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/src/async.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/sha256.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
// The export's span.
#include "observability/testing/log_capture.hpp"
#include "registry/src/wasm_export.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ArtifactModuleName, LastPathComponentWithoutTagOrDigest) {
  struct Case {
    std::string text, expected;
  };
  std::vector<Case> cases = {
      {"myapp:v1", "myapp"},
      {"ghcr.io/org/app:latest", "app"},
      {"localhost:5000/org/app@sha256:abc", "app"},
      {"app@sha256:abc", "app"},
      {"plain", "plain"},
      {"org/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(artifact_module_name(c.text), c.expected);
  }
}

// The export runs in an INFO span with the file and the module's name; its
// events sit inside it.
TEST(WasmExportCommand, ExportRunsInItsSpan) {
  testing::TempDir dir;
  std::ofstream(dir / "app.wasm", std::ios::binary) << std::string("\0asm\x01\0\0\0", 8);
  obs::testing::LogCapture logs;
  auto r = core::block_on(
      registry::export_wasm_as_oci(registry::WasmExportConfig{dir / "app.wasm", "app", {}, std::nullopt}));
  ASSERT_TRUE(r) << r.error().flat();
  std::optional<obs::testing::CapturedSpan> span;
  for (const auto& e : logs.events()) {
    if (e.message == "validated WASM binary") EXPECT_EQ(e.span_path(), "export_wasm_as_oci");
    if (e.message == "close" && !e.spans.empty() && e.spans.back().name == "export_wasm_as_oci") {
      EXPECT_EQ(e.level, obs::Level::Info);
      span = e.spans.back();
    }
  }
  ASSERT_TRUE(span) << "the span closed";
  ASSERT_EQ(span->fields.size(), 2u);
  EXPECT_EQ(span->fields[0].first, "wasm_path");
  EXPECT_EQ(span->field("wasm_path"), (dir / "app.wasm").string());
  EXPECT_EQ(span->fields[1].first, "module_name");
  EXPECT_EQ(span->field("module_name"), "app");
}

TEST(WasmExportCommand, WritesALayoutOtherToolsRead) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  testing::TempDir dir;
  std::string binary("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14);
  std::ofstream(dir / "app.wasm", std::ios::binary) << binary;
  auto run = testing::run_command({testing::korvan_binary().string(), "wasm", "export", (dir / "app.wasm").string(),
                                   "--name", "ghcr.io/org/app:v1", "-o", (dir / "out").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  fs::path layout = dir / "out" / "app-oci";
  EXPECT_NE(run.out.find("  Output directory: " + layout.string() + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  WASI version: wasip1\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  WASM size: 14 bytes"), std::string::npos) << run.out;
  EXPECT_EQ(read_file(layout / "oci-layout"), "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}");
  std::string index = read_file(layout / "index.json");
  auto parsed = core::json_parse(index);
  ASSERT_TRUE(parsed) << index;
  EXPECT_EQ(index.substr(0, 17), "{\n  \"manifests\": ");
  EXPECT_NE(index.find("\"org.opencontainers.image.ref.name\": \"ghcr.io/org/app:v1\""), std::string::npos);

  if (testing::have_program("skopeo")) {
    auto raw = testing::run_command(
        {"skopeo", "inspect", "--raw", "oci:" + layout.string() + ":ghcr.io/org/app:v1"});
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    EXPECT_NE(raw.out.find("\"artifactType\": \"application/vnd.wasm.module.v1+wasm\""), std::string::npos)
        << raw.out;
  }

  // A file that is not there, and a directory: each named with why it
  // cannot be read.
  fs::create_directories(dir / "a-dir.wasm");
  const struct {
    fs::path input;
    std::string why;
  } unreadable[] = {{dir / "none.wasm", "No such file or directory"}, {dir / "a-dir.wasm", "Is a directory"}};
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.input.string());
    auto bad = testing::run_command({testing::korvan_binary().string(), "wasm", "export", c.input.string(),
                                     "--name", "x", "-o", (dir / "out").string()});
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_NE(bad.err.find("Failed to export WASM as OCI artifact"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("failed to read " + c.input.string() + ": " + c.why), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(dir / "out" / "x-oci"));
  }
}

// `wasm push` as a user runs it: where the credentials come from (options,
// then the four variables; a value that is not UTF-8 counts as unset), the
// line that says which, and the lines of the result.
TEST(WasmPushCommand, CredentialsAndResultLines) {
  KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
  KORVAN_REQUIRE(testing::RegistryFixture::available(), "the reference registry and skopeo");
  testing::TempDir dir;
  std::string binary("\0asm\x01\0\0\0\x01\x04\x01\x60\0\0", 14);
  std::ofstream(dir / "app.wasm", std::ios::binary) << binary;
  testing::RegistryOptions options;
  options.auth = testing::RegistryAuth::Basic;
  auto registry = testing::RegistryFixture::start(options);
  const std::string ref = registry->host() + "/wasm/app:v1";
  // Every variable starts out "not found": set, but not valid UTF-8.
  const std::vector<std::string> unset = {"KORVAN_REGISTRY_USERNAME=\xff", "REGISTRY_USERNAME=\xff",
                                          "KORVAN_REGISTRY_PASSWORD=\xff", "REGISTRY_PASSWORD=\xff"};
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string auth_line;  // "" when the command stops before it
    std::string error;      // "" for success
  };
  const std::string secret = "pull-secret-42";
  const std::vector<Row> rows = {
      {"both options", {"-u", "korvan", "-p", secret}, {}, "  Auth: Basic (username provided)", ""},
      {"password from KORVAN_", {"-u", "korvan"}, {"KORVAN_REGISTRY_PASSWORD=" + secret}, "  Auth: Basic (password from env)", ""},
      {"password from REGISTRY_", {"-u", "korvan"}, {"REGISTRY_PASSWORD=" + secret}, "  Auth: Basic (password from env)", ""},
      {"KORVAN_ password first", {"-u", "korvan"}, {"KORVAN_REGISTRY_PASSWORD=" + secret, "REGISTRY_PASSWORD=wrong"},
       "  Auth: Basic (password from env)", ""},
      {"no password anywhere", {"-u", "korvan"}, {}, "",
       "Error: Password not provided. Use --password or set KORVAN_REGISTRY_PASSWORD env var"},
      {"password without user", {"-p", secret}, {"KORVAN_REGISTRY_USERNAME=korvan"}, "",
       "Error: Password provided without username"},
      {"both from env", {}, {"KORVAN_REGISTRY_USERNAME=korvan", "REGISTRY_PASSWORD=" + secret}, "  Auth: Basic (from env)", ""},
      {"user from REGISTRY_", {}, {"REGISTRY_USERNAME=korvan", "KORVAN_REGISTRY_PASSWORD=" + secret}, "  Auth: Basic (from env)", ""},
      {"user without password is anonymous", {}, {"KORVAN_REGISTRY_USERNAME=korvan"}, "  Auth: Anonymous",
       "Error: Failed to push WASM to registry"},
      {"empty password is found", {"-u", "korvan"}, {"KORVAN_REGISTRY_PASSWORD=", "REGISTRY_PASSWORD=" + secret},
       "  Auth: Basic (password from env)", "Error: Failed to push WASM to registry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {testing::korvan_binary().string(), "--state-dir", (dir / "state").string(),
                                     "wasm", "push", (dir / "app.wasm").string()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    argv.push_back(ref);
    std::vector<std::string> env = unset;
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto run = testing::run_command(argv, env);
    EXPECT_EQ(run.out.rfind("Preparing WASM artifact for push...\n  Input: " + (dir / "app.wasm").string() +
                                "\n  Reference: " + ref + "\n  WASI version: wasip1\n"
                                "  Artifact type: application/vnd.wasm.module.v1+wasm\n  WASM size: 14 bytes\n",
                            0),
              0u)
        << run.out;
    if (row.auth_line.empty()) {
      EXPECT_EQ(run.out.find("  Auth: "), std::string::npos) << run.out;
    } else {
      EXPECT_NE(run.out.find("\n" + row.auth_line + "\n"), std::string::npos) << run.out;
    }
    // Neither secret ever shows.
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);
    if (row.error.empty()) {
      ASSERT_EQ(run.exit_code, 0) << run.err;
      const std::string tail = run.out.substr(run.out.find("\nPushing to registry...\n"));
      auto digest_at = tail.find("  Manifest digest: sha256:");
      ASSERT_NE(digest_at, std::string::npos) << tail;
      const std::string digest = tail.substr(digest_at + 19, 71);
      EXPECT_EQ(tail, "\nPushing to registry...\n\nPush successful!\n  Reference: " + ref +
                          "\n  Manifest digest: " + digest + "\n  Blobs pushed: 2\n"
                          "    - sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\n"
                          "    - sha256:" + core::sha256_hex(binary) + "\n");
    } else {
      EXPECT_NE(run.exit_code, 0);
      EXPECT_EQ(run.err.rfind(row.error, 0), 0u) << run.err;
    }
  }

  // The state directory must be usable even though the push keeps
  // everything in memory; a file in its place is refused before anything
  // is pushed.
  std::ofstream(dir / "file") << "x";
  auto blocked = testing::run_command({testing::korvan_binary().string(), "--state-dir", (dir / "file").string(),
                                       "wasm", "push", (dir / "app.wasm").string(), "-u", "korvan", "-p", secret, ref},
                                      unset);
  EXPECT_NE(blocked.exit_code, 0);
  EXPECT_EQ(blocked.err.rfind("Error: Failed to open the state directory", 0), 0u) << blocked.err;
  EXPECT_NE(blocked.err.find("it is not a directory"), std::string::npos) << blocked.err;
  EXPECT_EQ(blocked.out.find("Pushing to registry"), std::string::npos) << blocked.out;
}

}  // namespace
}  // namespace korvan::cli
