#include "bin/runtime/src/commands/wasm_export_command.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/src/async.hpp"
#include "core/src/json_reader.hpp"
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

  auto bad = testing::run_command({testing::korvan_binary().string(), "wasm", "export", (dir / "none.wasm").string(),
                                   "--name", "x", "-o", (dir / "out").string()});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("Failed to export WASM as OCI artifact"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(dir / "out" / "x-oci"));
}

}  // namespace
}  // namespace korvan::cli
