#include "registry/src/wasm_artifact.hpp"

#include <gtest/gtest.h>

namespace korvan::registry {
namespace {

std::vector<std::uint8_t> header(std::vector<std::uint8_t> after_magic) {
  std::vector<std::uint8_t> b = {0x00, 0x61, 0x73, 0x6d};
  b.insert(b.end(), after_magic.begin(), after_magic.end());
  return b;
}

TEST(WasiVersion, DetectedFromTheHeader) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    WasiVersion expected;
  };
  std::vector<Case> cases = {
      {"8 bytes only", header({1, 0, 0, 0}), WasiVersion::Unknown},
      {"module, section 12", header({1, 0, 0, 0, 12}), WasiVersion::Preview1},
      {"module, section 13", header({1, 0, 0, 0, 13}), WasiVersion::Unknown},
      {"component header", header({0x0d, 0, 0x01, 0, 7}), WasiVersion::Preview2},
      {"version 12 and zero byte", header({12, 0, 0, 0, 0}), WasiVersion::Preview2},
      {"version 0 and zero byte", header({0, 0, 0, 0, 0}), WasiVersion::Preview2},
      {"version 0 and byte 1", header({0, 0, 0, 0, 1}), WasiVersion::Unknown},
      {"wrong magic", {0x00, 0x61, 0x73, 0x6e, 1, 0, 0, 0, 0}, WasiVersion::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_wasi_version(c.bytes), c.expected);
  }
  EXPECT_EQ(wasm_artifact_type(WasiVersion::Unknown), "application/vnd.wasm.module.v1+wasm");
  EXPECT_EQ(wasm_artifact_type(WasiVersion::Preview2), "application/vnd.wasm.component.v1+wasm");
  EXPECT_EQ(wasi_version_text(WasiVersion::Preview1), "wasip1");
}

ContentDescriptor layer(std::string media_type, std::map<std::string, std::string> annotations = {}) {
  ContentDescriptor d{media_type, "sha256:" + std::string(64, 'a'), 42, std::nullopt, std::nullopt};
  if (!annotations.empty()) d.annotations = annotations;
  return d;
}

TEST(WasmArtifact, RecognisesArtifactsAndTheirLayer) {
  struct Case {
    const char* name;
    std::optional<std::string> artifact_type;
    std::string config_type;
    std::vector<ContentDescriptor> layers;
    std::optional<WasiVersion> kind;
    bool has_layer;
  };
  const std::string image_config = "application/vnd.oci.image.config.v1+json";
  std::vector<Case> cases = {
      {"component artifact type wins", "application/vnd.wasm.component.v1+wasm", image_config,
       {layer("application/wasm", {{"org.opencontainers.image.title", "module.wasm"}})}, WasiVersion::Preview2, true},
      {"component without wasm is no artifact", "application/x-component", image_config,
       {layer("application/vnd.oci.image.layer.v1.tar+gzip")}, std::nullopt, false},
      {"title naming a component", std::nullopt, image_config,
       {layer("application/wasm", {{"org.opencontainers.image.title", "my-component.wasm"}})}, WasiVersion::Preview2,
       true},
      {"module type with a non-wasm layer", "application/vnd.wasm.module.v1+wasm", image_config,
       {layer("application/octet-stream")}, WasiVersion::Preview1, false},
      {"config type decides by layers", std::nullopt, "application/vnd.wasm.config.v0+json",
       {layer("application/vnd.wasm.content.layer.v1+wasm", {{"org.opencontainers.image.title", "app.wasm"}})},
       WasiVersion::Unknown, true},
      {"suffix +wasm", std::nullopt, image_config, {layer("x+wasm")}, WasiVersion::Unknown, true},
      {"plain word wasm is no layer type", std::nullopt, image_config, {layer("wasm")}, std::nullopt, false},
      {"ordinary image", std::nullopt, image_config, {layer("application/vnd.oci.image.layer.v1.tar+gzip")},
       std::nullopt, false},
      {"wit annotation", std::nullopt, image_config,
       {layer("application/wasm", {{"org.bytecodealliance.wit-component.version", "0.1"}})}, WasiVersion::Preview2,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestRecord m;
    m.artifact_type = c.artifact_type;
    m.config.media_type = c.config_type;
    m.layers = c.layers;
    EXPECT_EQ(detect_wasm_artifact_kind(m), c.kind);
    auto info = wasm_layer_descriptor(m);
    ASSERT_EQ(info.has_value(), c.kind.has_value());
    if (info) {
      EXPECT_EQ(info->wasi_version, *c.kind);
      EXPECT_EQ(info->wasm_digest.has_value(), c.has_layer);
      EXPECT_EQ(info->layer_size.has_value(), c.has_layer);
    }
  }
}

TEST(WasmBinaryError, FixedTexts) {
  EXPECT_EQ(WasmBinaryError::invalid_magic().message(),
            "invalid WASM magic bytes: expected \\0asm (0x00, 0x61, 0x73, 0x6d)");
  EXPECT_EQ(WasmBinaryError::too_short().message(), "WASM binary too short: expected at least 8 bytes");
  EXPECT_EQ(WasmBinaryError::invalid_structure("x").message(), "invalid WASM structure: x");
}

}  // namespace
}  // namespace korvan::registry
