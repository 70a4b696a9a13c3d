#include "spec/src/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "spec/src/json_reader.hpp"
#include "spec/src/reader.hpp"
#include "testing/src/support.hpp"

namespace korvan::spec {
namespace {

std::filesystem::path testdata(const std::string& name) {
  return testing::source_dir() / "spec" / "src" / "testdata" / name;
}

DeploymentSpec read_yaml(const std::string& text) {
  auto r = read_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) {
    ADD_FAILURE() << e->to_error().flat();
    return {};
  }
  return std::get<DeploymentSpec>(std::move(r));
}

DeploymentSpec minimal_spec() {
  DeploymentSpec spec;
  spec.version = "v1";
  spec.deployment = "web";
  return spec;
}

// The spec with one service `app` whose fields `edit` sets.
template <class F>
DeploymentSpec one_service(F edit) {
  DeploymentSpec spec = minimal_spec();
  ServiceSpec s;
  s.image.name = "nginx";
  edit(s);
  spec.services.emplace("app", std::move(s));
  return spec;
}

std::string yaml_of(const DeploymentSpec& spec) {
  auto y = write_spec_yaml(spec);
  EXPECT_TRUE(y) << y.error().flat();
  return y ? *y : "";
}
std::string json_of(const DeploymentSpec& spec) {
  auto j = write_spec_json(spec);
  EXPECT_TRUE(j) << j.error().flat();
  return j ? *j : "";
}

TEST(SpecWriterTest, GoldenFilesPinBothForms) {
  DeploymentSpec spec = read_yaml(testing::read_file(testdata("full.korvan.yml")));
  EXPECT_EQ(yaml_of(spec), testing::read_file(testdata("full.golden.yaml")));
  EXPECT_EQ(json_of(spec), testing::read_file(testdata("full.golden.json")));
}

TEST(SpecWriterTest, WritesTheMinimalDocument) {
  EXPECT_EQ(yaml_of(minimal_spec()),
            "version: v1\n"
            "deployment: web\n"
            "services: {}\n"
            "api:\n"
            "  enabled: true\n"
            "  bind: 0.0.0.0:3669\n"
            "  jwt_secret: null\n"
            "  swagger: true\n");
  EXPECT_EQ(json_of(minimal_spec()),
            "{\n"
            "  \"version\": \"v1\",\n"
            "  \"deployment\": \"web\",\n"
            "  \"services\": {},\n"
            "  \"api\": {\n"
            "    \"enabled\": true,\n"
            "    \"bind\": \"0.0.0.0:3669\",\n"
            "    \"jwt_secret\": null,\n"
            "    \"swagger\": true\n"
            "  }\n"
            "}");
}

TEST(SpecWriterTest, ServiceDefaultsKeepAndLeaveOutTheRightKeys) {
  DeploymentSpec spec = one_service([](ServiceSpec& s) { s.scale.value = ScaleSpec::Manual{}; });
  std::string y = yaml_of(spec);
  for (const char* present : {"    env: {}\n", "    endpoints: []\n", "    depends: []\n", "    devices: []\n",
                              "    capabilities: []\n", "    command: {}\n", "      cpu: null\n",
                              "      memory: null\n", "    scale:\n      mode: manual\n    depends",
                              "      steps: []\n"}) {
    EXPECT_NE(y.find(present), std::string::npos) << present << "\n" << y;
  }
  for (const char* absent : {"schedule", "node_selector", "wasm_http", "storage", "gpu", "tunnels"}) {
    EXPECT_EQ(y.find(absent), std::string::npos) << absent;
  }
  std::string j = json_of(spec);
  EXPECT_NE(j.find("\"capabilities\": [],\n"), std::string::npos);
  EXPECT_NE(j.find("\"scale\": {\n        \"mode\": \"manual\"\n      },"), std::string::npos);
}

TEST(SpecWriterTest, QuotesTextsThatWouldReadAsAnotherType) {
  struct Case {
    std::string text;
    std::string yaml;  // the value as written after "v: "
  };
  const std::vector<Case> cases = {
      {"true", "'true'"},     {"False", "'False'"}, {"null", "'null'"},     {"~", "'~'"},
      {"123", "'123'"},       {"-7", "'-7'"},       {"0x1F", "'0x1F'"},     {"0o17", "'0o17'"},
      {"0b101", "'0b101'"},   {"1e3", "'1e3'"},     {"2.", "'2.'"},         {".5", "'.5'"},
      {"-.inf", "'-.inf'"},   {".NaN", "'.NaN'"},   {"", "''"},             {"yes", "yes"},
      {"1m 30s", "1m 30s"},   {"0x", "0x"},         {"1e", "1e"},           {"héllo wörld", "héllo wörld"},
      {"a\nb", "|-\n  a\n  b"}, {"*star", "'*star'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    DeploymentSpec spec = minimal_spec();
    spec.deployment = c.text;
    std::string y = yaml_of(spec);
    EXPECT_EQ(y.substr(0, y.find("\nservices:")), "version: v1\ndeployment: " + c.yaml);
    // Whatever the quoting, the text reads back as the same text.
    EXPECT_EQ(read_yaml(y).deployment, c.text);
  }
}

TEST(SpecWriterTest, WritesFloatsAndDurationsInTheirTextForms) {
  struct Case {
    double cpu;
    std::string yaml;
    std::string json;
  };
  const std::vector<Case> cases = {
      {2, "2.0", "2.0"},
      {0.25, "0.25", "0.25"},
      {1e16, "1e16", "1e16"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {std::numeric_limits<double>::infinity(), ".inf", "null"},
      {-std::numeric_limits<double>::infinity(), "-.inf", "null"},
      {std::nan(""), ".nan", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    DeploymentSpec spec = one_service([&](ServiceSpec& s) { s.resources.cpu = c.cpu; });
    EXPECT_NE(yaml_of(spec).find("      cpu: " + c.yaml + "\n"), std::string::npos);
    EXPECT_NE(json_of(spec).find("\"cpu\": " + c.json + ",\n"), std::string::npos);
  }

  const std::vector<std::pair<Duration, std::string>> durations = {
      {Duration::from_secs(30), "30s"},        {Duration::from_secs(90), "1m 30s"},
      {Duration{}, "0s"},                      {Duration::from_millis(1500), "1s 500ms"},
      {Duration::from_secs(172800), "2days"},  {Duration::from_secs(86400), "1day"},
      {Duration::from_secs(3600), "1h"},
  };
  for (const auto& [d, text] : durations) {
    SCOPED_TRACE(text);
    DeploymentSpec spec = one_service([&](ServiceSpec& s) {
      s.health.declared = true;
      s.health.interval = d;
    });
    EXPECT_NE(yaml_of(spec).find("      interval: " + text + "\n"), std::string::npos);
    EXPECT_NE(json_of(spec).find("\"interval\": \"" + text + "\",\n"), std::string::npos);
  }
}

TEST(SpecWriterTest, EscapesJsonStrings) {
  DeploymentSpec spec = minimal_spec();
  spec.deployment = std::string("q\"b\\t\tc\x01/é");
  std::string j = json_of(spec);
  EXPECT_NE(j.find(R"("deployment": "q\"b\\t\tc\u0001/é",)"), std::string::npos) << j;
}

TEST(SpecWriterTest, MasksSecretsOnlyWhenAsked) {
  DeploymentSpec spec = one_service([](ServiceSpec& s) {
    s.storage.push_back(StorageSpec{StorageSpec::S3{"b", std::nullopt, "/t", false, std::nullopt,
                                                    core::Secret("AKIA:topsecret")}});
  });
  spec.api.jwt_secret = core::Secret("hunter2");
  for (auto* write : {&write_spec_yaml, &write_spec_json}) {
    auto plain = (*write)(spec, {});
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->find("hunter2"), std::string::npos);
    EXPECT_NE(plain->find("AKIA:topsecret"), std::string::npos);
    auto masked = (*write)(spec, WriteOptions{.mask_secrets = true});
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->find("hunter2"), std::string::npos);
    EXPECT_EQ(masked->find("topsecret"), std::string::npos);
    EXPECT_NE(masked->find("***"), std::string::npos);
  }
}

// Any spec the YAML reader accepts, written as JSON and read back, is the same spec.
TEST(SpecWriterTest, JsonRoundTripGivesAnEqualSpec) {
  std::vector<std::string> texts = {testing::read_file(testdata("full.korvan.yml")),
                                    "version: v1\ndeployment: tiny\n",
                                    "version: v1\ndeployment: multi\nservices:\n"
                                    "  a: {image: {name: x}, scale: {mode: fixed, replicas: 2}}\n"
                                    "  b: {image: {name: y}, env: {K1: v1, K2: '2', K3: ''}, health: {check: {type: command, command: 'true'}}}\n"
                                    "  c: {image: {name: z}, endpoints: [{name: s, protocol: udp, port: 53, stream: {health_check: {type: tcp_connect}}}]}\n"};
  for (const auto& text : texts) {
    DeploymentSpec spec = read_yaml(text);
    SCOPED_TRACE(spec.deployment);
    auto back = read_deployment_spec_json(json_of(spec));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == spec);
    // The YAML form reads back as well.
    EXPECT_TRUE(read_yaml(yaml_of(spec)) == spec);
  }
}

TEST(SpecWriterTest, DebugFormsNameVariantsAndFields) {
  ScaleSpec adaptive{ScaleSpec::Adaptive{1, 10, Duration::from_secs(30), ScaleTargets{80, std::nullopt, 1000}}};
  EXPECT_EQ(debug_string(adaptive),
            "Adaptive { min: 1, max: 10, cooldown: Some(30s), targets: ScaleTargets { cpu: Some(80), memory: None, "
            "rps: Some(1000) } }");
  EXPECT_EQ(debug_string(ScaleSpec{ScaleSpec::Fixed{3}}), "Fixed { replicas: 3 }");
  EXPECT_EQ(debug_string(ScaleSpec{ScaleSpec::Manual{}}), "Manual");
  EXPECT_EQ(debug_string(ExposeType::Public), "Public");
}

}  // namespace
}  // namespace korvan::spec
