#include "spec/src/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::spec {
namespace {

// Wraps a service body into a whole document.
std::string with_service(const std::string& service) {
  return R"({"version": "v1", "deployment": "web", "services": {"app": )" + service + "}}";
}

const ServiceSpec& only_service(const DeploymentSpec& spec) { return spec.services.at("app"); }

TEST(SpecJsonReaderTest, AppliesTheModelDefaults) {
  for (const char* text : {R"({"version": "v1", "deployment": "web"})", R"(["v1", "web"])"}) {
    SCOPED_TRACE(text);
    auto spec = read_deployment_spec_json(text);
    ASSERT_TRUE(spec) << spec.error().display();
    EXPECT_EQ(spec->version, "v1");
    EXPECT_TRUE(spec->services.empty());
    EXPECT_TRUE(spec->tunnels.empty());
    EXPECT_EQ(spec->api, ApiSpec{});
  }

  auto spec = read_deployment_spec_json(with_service(R"({"image": {"name": "nginx"}})"));
  ASSERT_TRUE(spec) << spec.error().display();
  ServiceSpec expected;
  expected.image.name = "nginx";
  EXPECT_EQ(only_service(*spec), expected);
  // Without `scale` the cooldown is 30 s; an explicit adaptive block without one has none.
  EXPECT_EQ(std::get<ScaleSpec::Adaptive>(only_service(*spec).scale.value).cooldown, Duration::from_secs(30));
  auto explicit_scale =
      read_deployment_spec_json(with_service(R"({"image": ["nginx"], "scale": {"mode": "adaptive", "min": 1, "max": 3}})"));
  ASSERT_TRUE(explicit_scale) << explicit_scale.error().display();
  EXPECT_FALSE(std::get<ScaleSpec::Adaptive>(only_service(*explicit_scale).scale.value).cooldown);
}

TEST(SpecJsonReaderTest, ReadsEveryRecordInKeyedAndPositionalForms) {
  auto spec = read_deployment_spec_json(R"({
    "version": "v9", "deployment": "shop",
    "services": {"app": {
      "rtype": {"job": null}, "schedule": null, "image": ["reg/app:1", "never"],
      "resources": {"cpu": 1, "gpu": {}}, "env": {"A": "1", "A": "2"},
      "command": [null, ["--x"]],
      "network": {"overlays": {"service": {}}, "join": {"mode": "open"}},
      "endpoints": [{"name": "web", "protocol": "http", "port": 8080,
                     "tunnel": {}, "stream": {"health_check": ["tcp_connect"]}},
                    ["raw", "udp", 53, null]],
      "scale": ["fixed", 3],
      "depends": [{"service": "db", "timeout": "2m"}, {"service": "cache", "timeout": null}],
      "health": {"timeout": "1s 500ms", "check": {"type": "http", "url": "http://x/", "extra": 1}},
      "init": {"steps": [{"id": "w", "uses": "init.wait_tcp", "with": {"port": 5432, "n": -1, "f": 0.5, "o": {"b": [true]}}}]},
      "errors": {"on_panic": {"action": {"isolate": null}}},
      "devices": [["/dev/fuse"]],
      "storage": [{"type": "named", "name": "c", "target": "/c", "tier": {"cached": null}},
                  ["s3", "bucket", null, "/assets"], ["tmpfs", "/run"]],
      "node_selector": {"labels": {"zone": "a", "zone": "b"}},
      "wasm_http": {}
    }},
    "tunnels": {"t": ["a", "b", 0, 1]},
    "api": {"jwt_secret": null, "future_key": {"nested": [1]}}
  })");
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->version, "v9");  // read as given: no validation on this path
  const ServiceSpec& s = only_service(*spec);
  EXPECT_EQ(s.rtype, ResourceType::Job);
  EXPECT_EQ(s.image.pull_policy, PullPolicy::Never);
  EXPECT_EQ(s.resources.cpu, 1.0);
  EXPECT_EQ(s.resources.gpu, GpuSpec{});
  EXPECT_EQ(s.env.at("A"), "2");
  EXPECT_FALSE(s.command.entrypoint);
  EXPECT_EQ(s.command.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(s.network.overlays.service, (OverlaySettings{true, true, false}));
  EXPECT_EQ(s.network.overlays.global, (OverlaySettings{false, false, false}));
  EXPECT_EQ(s.network.join.mode, JoinMode::Open);
  ASSERT_EQ(s.endpoints.size(), 2u);
  EXPECT_EQ(s.endpoints[0].expose, ExposeType::Internal);
  EXPECT_EQ(s.endpoints[0].tunnel, EndpointTunnelConfig{});
  EXPECT_TRUE(std::holds_alternative<StreamHealthCheck::TcpConnect>(s.endpoints[0].stream->health_check->value));
  EXPECT_EQ(s.endpoints[1].protocol, Protocol::Udp);
  EXPECT_EQ(std::get<ScaleSpec::Fixed>(s.scale.value).replicas, 3u);
  EXPECT_EQ(s.depends[0].timeout, Duration::from_secs(120));
  EXPECT_EQ(s.depends[0].condition, DependencyCondition::Healthy);
  EXPECT_FALSE(s.depends[1].timeout);
  EXPECT_EQ(s.health.timeout, Duration::from_millis(1500));
  EXPECT_EQ(s.health.retries, 3u);
  EXPECT_EQ(std::get<HealthCheck::Http>(s.health.check.value).expect_status, 200);
  const auto& with = s.init.steps.at(0).with;
  EXPECT_EQ(*with.at("port").as_unsigned(), 5432u);
  EXPECT_EQ(*with.at("n").as_negative(), -1);
  EXPECT_EQ(*with.at("f").as_float(), 0.5);
  EXPECT_EQ(*with.at("o").as_map()->at("b").as_list()->at(0).as_bool(), true);
  EXPECT_EQ(s.errors.on_panic.action, PanicAction::Isolate);
  EXPECT_EQ(s.errors.on_init_failure.action, InitFailureAction::Fail);
  EXPECT_EQ(s.devices.at(0), (DeviceSpec{"/dev/fuse", true, true, false}));
  EXPECT_EQ(std::get<StorageSpec::Named>(s.storage[0].value).tier, StorageTier::Cached);
  EXPECT_FALSE(std::get<StorageSpec::S3>(s.storage[1].value).prefix);
  EXPECT_EQ(std::get<StorageSpec::S3>(s.storage[1].value).target, "/assets");
  EXPECT_EQ(std::get<StorageSpec::Tmpfs>(s.storage[2].value), (StorageSpec::Tmpfs{"/run", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.node_selector->labels.at("zone"), "b");
  EXPECT_EQ(s.wasm_http, WasmHttpConfig{});
  EXPECT_EQ(spec->tunnels.at("t"), (TunnelDefinition{"a", "b", 0, 1, TunnelProtocol::Tcp, ExposeType::Internal}));
  EXPECT_EQ(spec->api, ApiSpec{});
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;
};

TEST(SpecJsonReaderTest, RefusesWithTheReaderMessages) {
  const std::vector<ErrorCase> cases = {
      {"one-element document", R"(["v1"])", "invalid length 1, expected struct DeploymentSpec with 5 elements"},
      {"service without image", with_service(R"({"rtype": "job"})"), "missing field `image`"},
      {"empty service array", with_service("[]"), "invalid length 2, expected struct ServiceSpec with 21 elements"},
      {"service array of job and null", with_service(R"(["job", null])"),
       "invalid length 2, expected struct ServiceSpec with 21 elements"},
      {"undeclared service key", with_service(R"({"image": ["a"], "imgae": 1})"),
       "unknown field `imgae`, expected one of `rtype`, `schedule`, `image`, `resources`, `env`, `command`, "
       "`network`, `endpoints`, `scale`, `depends`, `health`, `init`, `errors`, `devices`, `storage`, "
       "`capabilities`, `privileged`, `node_mode`, `node_selector`, `service_type`, `wasm_http`"},
      {"image twice", with_service(R"({"image": ["a"], "image": ["b"]})"), "duplicate field `image`"},
      {"capitalised enumeration", with_service(R"({"image": ["a"], "rtype": "Job"})"),
       "unknown variant `Job`, expected one of `service`, `job`, `cron`"},
      {"enumeration as a number", with_service(R"({"image": ["a"], "rtype": 1})"), "expected value"},
      {"null bool", with_service(R"({"image": ["a"], "privileged": null})"), "invalid type: null, expected a boolean"},
      {"22 elements", with_service(R"(["service", null, ["a"], {}, {}, {}, {}, [], ["manual"], [], [null, null, null, 3, ["tcp", 1]], {}, {}, [], [], [], false, "shared", null, "standard", null, 1])"),
       "trailing characters"},
      {"endpoint without protocol", with_service(R"({"image": ["a"], "endpoints": [{"name": "w", "port": 1}]})"),
       "missing field `protocol`"},
      {"port above u16", with_service(R"({"image": ["a"], "endpoints": [{"name": "w", "protocol": "http", "port": 70000}]})"),
       "invalid value: integer `70000`, expected u16"},
      {"endpoint of three elements", with_service(R"({"image": ["a"], "endpoints": [["w", "http", 80]]})"),
       "invalid length 3, expected struct EndpointSpec with 7 elements"},
      {"scale without mode", with_service(R"({"image": ["a"], "scale": {"min": 1}})"), "missing field `mode`"},
      {"adaptive without min", with_service(R"({"image": ["a"], "scale": {"mode": "adaptive", "max": 1}})"),
       "missing field `min`"},
      {"unknown scale mode", with_service(R"({"image": ["a"], "scale": {"mode": "auto"}})"),
       "unknown variant `auto`, expected one of `adaptive`, `fixed`, `manual`"},
      {"scale as a string", with_service(R"({"image": ["a"], "scale": "fixed"})"),
       "invalid type: string \"fixed\", expected internally tagged enum ScaleSpec"},
      {"manual with elements", with_service(R"({"image": ["a"], "scale": ["manual", 1]})"),
       "invalid length 1, expected 0 elements in sequence"},
      {"fixed too long", with_service(R"({"image": ["a"], "scale": ["fixed", 1, 2]})"),
       "invalid length 2, expected 1 element in sequence"},
      {"targets too long", with_service(R"({"image": ["a"], "scale": ["adaptive", 1, 2, null, [1, 2, 3, 4]]})"),
       "invalid length 4, expected 3 elements in sequence"},
      {"target above u8", with_service(R"({"image": ["a"], "scale": ["adaptive", 1, 2, null, {"cpu": 300}]})"),
       "invalid value: integer `300`, expected u8"},
      {"undeclared target", with_service(R"({"image": ["a"], "scale": ["adaptive", 1, 2, null, {"disk": 1}]})"),
       "unknown field `disk`, expected one of `cpu`, `memory`, `rps`"},
      {"health without check", with_service(R"({"image": ["a"], "health": {"retries": 1}})"), "missing field `check`"},
      {"bad duration", with_service(R"({"image": ["a"], "health": {"timeout": "5x", "check": ["tcp", 1]}})"),
       "invalid duration: "},
      {"check of null", with_service(R"({"image": ["a"], "health": {"check": null}})"),
       "invalid type: null, expected internally tagged enum HealthCheck"},
      {"http check without url", with_service(R"({"image": ["a"], "health": {"check": {"type": "http"}}})"),
       "missing field `url`"},
      {"tcp_connect with elements", with_service(R"({"image": ["a"], "endpoints": [["w", "tcp", 1, null, "public", {"health_check": ["tcp_connect", 9]}]]})"),
       "invalid length 1, expected 0 elements in sequence"},
      {"udp_probe without request", with_service(R"({"image": ["a"], "endpoints": [["w", "udp", 1, null, "public", {"health_check": {"type": "udp_probe"}}]]})"),
       "missing field `request`"},
      {"storage without type", with_service(R"({"image": ["a"], "storage": [{"target": "/x"}]})"), "missing field `type`"},
      {"storage type twice", with_service(R"({"image": ["a"], "storage": [{"type": "tmpfs", "type": "tmpfs"}]})"),
       "duplicate field `type`"},
      {"tier on a bind mount", with_service(R"({"image": ["a"], "storage": [{"type": "bind", "source": "/a", "target": "/b", "tier": "local"}]})"),
       "unknown field `tier`, expected one of `source`, `target`, `readonly`"},
      {"tier as an empty map", with_service(R"({"image": ["a"], "storage": [{"type": "anonymous", "target": "/b", "tier": {}}]})"),
       "invalid value: map, expected map with a single key"},
      {"tier as a number", with_service(R"({"image": ["a"], "storage": [{"type": "anonymous", "target": "/b", "tier": 1}]})"),
       "invalid type: integer `1`, expected string or map"},
      {"tier with a value", with_service(R"({"image": ["a"], "storage": [{"type": "anonymous", "target": "/b", "tier": {"cached": 1}}]})"),
       "invalid type: integer `1`, expected unit"},
      {"bind of four elements", with_service(R"({"image": ["a"], "storage": [["bind", "/a", "/b", true, 5]]})"),
       "invalid length 4, expected 3 elements in sequence"},
      {"s3 with bucket alone", with_service(R"({"image": ["a"], "storage": [["s3", "b"]]})"),
       "invalid length 2, expected struct variant StorageSpec::S3 with 6 elements"},
      {"capitalised condition", with_service(R"({"image": ["a"], "depends": [{"service": "db", "condition": "Healthy"}]})"),
       "unknown variant `Healthy`, expected one of `started`, `healthy`, `ready`"},
      {"device with undeclared key", with_service(R"({"image": ["a"], "devices": [{"path": "/d", "rw": true}]})"),
       "unknown field `rw`, expected one of `path`, `read`, `write`, `mknod`"},
      {"image as a string", with_service(R"({"image": "nginx"})"),
       "invalid type: string \"nginx\", expected struct ImageSpec"},
      {"cpu as a string", with_service(R"({"image": ["a"], "resources": {"cpu": "2"}})"),
       "invalid type: string \"2\", expected f64"},
      {"resources null", with_service(R"({"image": ["a"], "resources": null})"),
       "invalid type: null, expected struct ResourcesSpec"},
      {"command with undeclared key", with_service(R"({"image": ["a"], "command": {"cmd": []}})"),
       "unknown field `cmd`, expected one of `entrypoint`, `args`, `workdir`"},
      {"label value not text", with_service(R"({"image": ["a"], "node_selector": {"labels": {"a": true}}})"),
       "invalid type: boolean `true`, expected a string"},
      {"selector with undeclared key", with_service(R"({"image": ["a"], "node_selector": {"prefer": {}}})"),
       "unknown field `prefer`, expected `labels` or `prefer_labels`"},
      {"wasm duration null", with_service(R"({"image": ["a"], "wasm_http": {"idle_timeout": null}})"),
       "invalid type: null, expected a string"},
      {"init step without uses", with_service(R"({"image": ["a"], "init": {"steps": [{"id": "x"}]}})"),
       "missing field `uses`"},
      {"tunnels null", R"({"version": "v1", "deployment": "d", "tunnels": null})", "invalid type: null, expected a map"},
      {"tunnel of three values", R"({"version": "v1", "deployment": "d", "tunnels": {"t": ["a", "b", 1]}})",
       "invalid length 3, expected struct TunnelDefinition with 6 elements"},
      {"tunnel protocol", R"({"version": "v1", "deployment": "d", "tunnels": {"t": ["a", "b", 1, 2, "http"]}})",
       "unknown variant `http`, expected `tcp` or `udp`"},
      {"api null", R"({"version": "v1", "deployment": "d", "api": null})", "invalid type: null, expected struct ApiSpec"},
      {"api bind twice", R"({"version": "v1", "deployment": "d", "api": {"bind": "a", "bind": "b"}})",
       "duplicate field `bind`"},
      {"api enabled as a number", R"({"version": "v1", "deployment": "d", "api": {"enabled": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {"api with a fifth element", R"({"version": "v1", "deployment": "d", "api": [true, "b", null, true, 1]})",
       "trailing characters"},
      {"text after the document", R"({"version": "v1", "deployment": "d"} {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_deployment_spec_json(c.text);
    ASSERT_FALSE(r);
    if (c.message.back() == ' ') {
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(r.error().has_position());
  }
}

TEST(SpecJsonReaderTest, PlacesErrorsWhereReadingStopped) {
  // A missing key is reported where its object closes.
  auto missing = read_deployment_spec_json("{\"version\": \"v1\", \"deployment\": \"d\",\n \"services\": {\"app\": {\n    }}}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `image` at line 3 column 5");

  // A union body is examined after the whole union was read: the error points
  // just past the union, not at the offending key.
  const std::string text =
      with_service(R"({"image": ["a"], "scale": {"mode": "fixed", "replicas": 1, "x": 2}, "privileged": true})");
  auto body = read_deployment_spec_json(text);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "unknown field `x`, expected `replicas`");
  const size_t union_close = text.find("2}") + 1;  // offset of the union's closing brace
  EXPECT_EQ(body.error().column(), union_close + 1);
}

}  // namespace
}  // namespace korvan::spec
