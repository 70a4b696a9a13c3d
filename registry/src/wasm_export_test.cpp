#include "registry/src/wasm_export.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/src/async.hpp"
#include "core/src/json_reader.hpp"
#include "registry/src/cache.hpp"
#include "testing/src/support.hpp"

namespace korvan::registry {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string s) { return {s.begin(), s.end()}; }

const std::string kModuleHeader("\0asm\x01\0\0\0", 8);
const std::string kComponentHeader("\0asm\x0d\0\x01\0", 8);

TEST(WasmExportClassification, ByHeaderAndMarkers) {
  struct Case {
    std::string name;
    std::string binary;
    WasiVersion expected;
  };
  std::vector<Case> cases = {
      {"bare module header", kModuleHeader, WasiVersion::Preview1},
      {"module with a type section", kModuleHeader + std::string("\x01\x04\x01\x60\0\0", 6), WasiVersion::Preview1},
      {"module whose first byte is 13", kModuleHeader + "\x0d", WasiVersion::Preview2},
      {"module naming component-type", kModuleHeader + std::string("\0\x10", 2) + "component-type:x",
       WasiVersion::Preview2},
      {"module naming wit-component", kModuleHeader + std::string("\0\x10", 2) + "wit-component",
       WasiVersion::Preview2},
      {"component layer", kComponentHeader + std::string("\0", 1), WasiVersion::Preview2},
      {"other version", std::string("\0asm\x02\0\0\0", 8), WasiVersion::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_wasm_for_export(bytes_of(c.binary)), c.expected);
  }
}

TEST(WasmExport, BuildsAConsistentArtifact) {
  korvan::testing::TempDir dir;
  std::string binary = kModuleHeader + std::string("\x01\x04\x01\x60\0\0", 6);
  std::ofstream(dir / "app.wasm", std::ios::binary) << binary;
  WasmExportConfig config{dir / "app.wasm", "app", {{"org.example.team", "web"}}, std::nullopt};
  auto r = core::block_on(export_wasm_as_oci(config));
  ASSERT_TRUE(r) << r.error().flat();
  EXPECT_EQ(r->wasi_version, WasiVersion::Preview1);
  EXPECT_EQ(r->artifact_type, "application/vnd.wasm.module.v1+wasm");
  EXPECT_EQ(r->config_json, "{}");
  EXPECT_EQ(r->config_size, 2u);
  EXPECT_EQ(r->config_digest, compute_sha256_digest(std::string("{}")));
  EXPECT_EQ(std::string(r->wasm_bytes.begin(), r->wasm_bytes.end()), binary);
  EXPECT_EQ(r->wasm_size, binary.size());
  EXPECT_EQ(r->wasm_layer_digest, compute_sha256_digest(binary));
  EXPECT_EQ(r->manifest_digest, compute_sha256_digest(r->manifest_json));
  EXPECT_EQ(r->manifest_size, r->manifest_json.size());

  auto doc = core::json_parse(r->manifest_json);
  ASSERT_TRUE(doc);
  EXPECT_EQ(r->manifest_json.substr(0, 20), "{\n  \"schemaVersion\":");
  EXPECT_EQ(r->manifest_json.back(), '}');
  for (const std::string& needle : std::vector<std::string>{
        "\"artifactType\": \"application/vnd.wasm.module.v1+wasm\"",
        "\"mediaType\": \"application/vnd.wasm.config.v0+json\"", "\"mediaType\": \"application/wasm\"",
        "\"org.opencontainers.image.title\": \"app.wasm\"", "\"org.opencontainers.image.title\": \"app\"",
        "\"org.example.team\": \"web\"", "\"digest\": \"" + r->wasm_layer_digest + "\""}) {
    EXPECT_NE(r->manifest_json.find(needle), std::string::npos) << needle << "\n" << r->manifest_json;
  }
  // A title given by the caller wins over the module name.
  config.annotations = {{"org.opencontainers.image.title", "Custom"}};
  config.wasi_version = WasiVersion::Preview2;
  auto titled = core::block_on(export_wasm_as_oci(config));
  ASSERT_TRUE(titled);
  EXPECT_EQ(titled->artifact_type, "application/vnd.wasm.component.v1+wasm");
  EXPECT_NE(titled->manifest_json.find("\"org.opencontainers.image.title\": \"Custom\""), std::string::npos);
  EXPECT_EQ(titled->manifest_json.find("\"org.opencontainers.image.title\": \"app\""), std::string::npos);
}

TEST(WasmExport, RefusesFilesThatAreNoWasm) {
  korvan::testing::TempDir dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // absent: no file
    std::string message;
  };
  std::vector<Case> cases = {
      {"short", std::string("\0asm", 4),
       "invalid WASM binary: file too small to be a valid WASM binary (less than 8 bytes)"},
      {"bad magic", std::string("\x7f" "ELF\x01\0\0\0", 8),
       "invalid WASM binary: invalid magic bytes: expected [0, 97, 115, 109], got [127, 69, 76, 70]"},
      {"missing", std::nullopt, "IO error: failed to read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / (c.name + ".wasm");
    if (c.content) std::ofstream(path, std::ios::binary) << *c.content;
    auto r = core::block_on(export_wasm_as_oci(WasmExportConfig{path, "x", {}, std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
  }
}

}  // namespace
}  // namespace korvan::registry
