#include "spec/src/reader.hpp"

#include <gtest/gtest.h>

#include <span>

#include "spec/src/json_reader.hpp"

namespace korvan::spec::reader_test {
namespace {

// A spec whose service `web` has the given extra lines (indented under it).
std::string web(const std::string& extra) {
  std::string out = "version: v1\ndeployment: demo\nservices:\n  web:\n    image: {name: nginx}\n";
  std::size_t start = 0;
  while (start < extra.size()) {
    auto end = extra.find('\n', start);
    if (end == std::string::npos) end = extra.size();
    out += "    " + extra.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

DeploymentSpec read_ok(const std::string& text) {
  auto r = read_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) {
    ADD_FAILURE() << e->to_string() << "\n--- text ---\n" << text;
    return {};
  }
  return std::get<DeploymentSpec>(std::move(r));
}

const ServiceSpec& web_of(const DeploymentSpec& d) {
  static const ServiceSpec empty;
  auto it = d.services.find("web");
  return it == d.services.end() ? empty : it->second;
}

std::string read_error(const std::string& text) {
  auto r = read_spec(text);
  if (auto* e = std::get_if<SpecError>(&r)) {
    EXPECT_EQ(e->code(), Errc::YamlError);
    return e->to_string();
  }
  return "<read>";
}

struct ErrorCase {
  std::string name;
  std::string text;
  std::string message;  // after "YAML parse error: "
};

void expect_errors(std::span<const ErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "\n" + c.text);
    EXPECT_EQ(read_error(c.text), "YAML parse error: " + c.message);
  }
}

TEST(ReadSpec, DocumentAndRootRules) {
  const ErrorCase cases[] = {
      {"empty text", "", "missing field `version` at line 1 column 1"},
      {"comment only", "# hi\n", "missing field `version` at line 1 column 1"},
      {"marker only", "---\n", "missing field `version` at line 2 column 1"},
      {"null root", "~\n", "invalid type: unit value, expected struct DeploymentSpec at line 1 column 1"},
      {"list root", "- a\n", "invalid type: sequence, expected struct DeploymentSpec at line 1 column 1"},
      {"text root", "hello\n", "invalid type: string \"hello\", expected struct DeploymentSpec at line 1 column 1"},
      {"missing both", "services:\n", "missing field `version` at line 1 column 1"},
      {"missing deployment", "version: v1\n", "missing field `deployment` at line 1 column 1"},
      {"root key case", "version: v1\ndeployment: d\nServices: {}\n",
       "unknown field `Services`, expected one of `version`, `deployment`, `services`, `tunnels`, `api` at line 3 "
       "column 1"},
      {"repeated root key", "version: v1\nversion: v2\ndeployment: d\n", "duplicate field `version` at line 2 column 1"},
      {"two documents", "version: v1\ndeployment: d\n---\nversion: v1\ndeployment: d\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"services as list", "version: v1\ndeployment: d\nservices: [a]\n",
       "services: invalid type: sequence, expected a map at line 3 column 11"},
      {"services null", "version: v1\ndeployment: d\nservices: ~\n",
       "services: invalid type: unit value, expected a map at line 3 column 11"},
      {"api null", "version: v1\ndeployment: d\napi: ~\n",
       "api: invalid type: unit value, expected struct ApiSpec at line 3 column 6"},
      {"api repeated bind", "version: v1\ndeployment: d\napi: {bind: a, bind: b}\n",
       "api: duplicate field `bind` at line 3 column 16"},
      {"depth 129",
       "version: v1\ndeployment: d\nx: " + std::string(128, '[') + std::string(128, ']') + "\n",
       "recursion limit exceeded at line 3 column 131"},
      {"invalid UTF-8", "version: v1\ndeployment: \xc3\x28\n", "invalid trailing UTF-8 octet at position 25"},
      {"syntax", "version: v1\ndeployment: d\n  x: y\n",
       "mapping values are not allowed in this context at line 3 column 4"},
      {"unknown anchor", "version: *v\ndeployment: d\n", "unknown anchor at line 1 column 10"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, LeadingByteOrderMarkIsNotContent) {
  const std::string bom = "\xEF\xBB\xBF";
  DeploymentSpec plain = read_ok(web(""));
  DeploymentSpec marked = read_ok(bom + web(""));
  EXPECT_EQ(marked.deployment, "demo");
  EXPECT_EQ(web_of(marked).image.name, web_of(plain).image.name);
  // Positions in messages still count from the first visible character.
  const ErrorCase cases[] = {
      {"mark before a bad key", bom + "version: v1\ndeployment: d\nServices: {}\n",
       "unknown field `Services`, expected one of `version`, `deployment`, `services`, `tunnels`, `api` at line 3 "
       "column 1"},
      {"mark only", bom, "missing field `version` at line 1 column 1"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, RootDefaultsAndMaps) {
  auto d = read_ok("version: 1\ndeployment: demo\n");
  EXPECT_EQ(d.version, "1");  // text takes the number as written
  EXPECT_TRUE(d.services.empty());
  EXPECT_TRUE(d.tunnels.empty());
  EXPECT_EQ(d.api, ApiSpec{});
  EXPECT_EQ(read_ok("version: \"1\"\ndeployment: demo\n").version, "1");
  EXPECT_TRUE(read_ok("version: v1\ndeployment: d\nservices:\ntunnels:\napi:\n").services.empty());

  // A repeated service name keeps the later entry.
  d = read_ok("version: v1\ndeployment: d\nservices:\n  web: {image: {name: a}}\n  web: {image: {name: b}}\n");
  ASSERT_EQ(d.services.size(), 1u);
  EXPECT_EQ(d.services.at("web").image.name, "b");

  // The API section skips unknown keys, even repeated ones holding nested values.
  d = read_ok("version: v1\ndeployment: d\napi:\n  swagger: false\n  extra: {a: [1, {b: 2}]}\n  extra: 3\n"
              "  jwt_secret: s3cr3t\n");
  EXPECT_FALSE(d.api.swagger);
  EXPECT_TRUE(d.api.enabled);
  EXPECT_EQ(d.api.bind, "0.0.0.0:3669");
  ASSERT_TRUE(d.api.jwt_secret);
  EXPECT_EQ(d.api.jwt_secret->expose(), "s3cr3t");
}

TEST(ReadSpec, ServiceDefaultsWhenOnlyImageIsGiven) {
  const auto s = web_of(read_ok(web("")));
  ServiceSpec expected;
  expected.image.name = "nginx";
  EXPECT_EQ(s, expected);
}

TEST(ReadSpec, ServiceRecordRefusals) {
  const ErrorCase cases[] = {
      {"service with no value", "version: v1\ndeployment: d\nservices:\n  web:\n",
       "services.web: missing field `image` at line 4 column 7"},
      {"service without image", web("").replace(web("").find("image"), 21, "privileged: true"),
       "services.web: missing field `image` at line 5 column 5"},
      {"image as text", "version: v1\ndeployment: d\nservices:\n  web:\n    image: nginx\n",
       "services.web.image: invalid type: string \"nginx\", expected struct ImageSpec at line 5 column 12"},
      {"image empty", "version: v1\ndeployment: d\nservices:\n  web:\n    image:\n",
       "services.web.image: missing field `name` at line 5 column 11"},
      {"misspelt key", web("endpoint: []"),
       "services.web: unknown field `endpoint`, expected one of `rtype`, `schedule`, `image`, `resources`, `env`, "
       "`command`, `network`, `endpoints`, `scale`, `depends`, `health`, `init`, `errors`, `devices`, `storage`, "
       "`capabilities`, `privileged`, `node_mode`, `node_selector`, `service_type`, `wasm_http` at line 6 column 5"},
      {"repeated key", web("privileged: true\nprivileged: true"),
       "services.web: duplicate field `privileged` at line 7 column 5"},
      {"rtype capitalised", web("rtype: Cron"),
       "services.web.rtype: unknown variant `Cron`, expected one of `service`, `job`, `cron` at line 6 column 12"},
      {"service_type wasm_http", web("service_type: wasm_http"),
       "services.web.service_type: unknown variant `wasm_http`, expected one of `standard`, `wasmhttp`, `job` at "
       "line 6 column 19"},
      {"health with nothing", web("health:"), "services.web.health: missing field `check` at line 6 column 12"},
      {"health null", web("health: ~"),
       "services.web.health: invalid type: unit value, expected struct HealthSpec at line 6 column 13"},
      {"endpoints null", web("endpoints: ~"),
       "services.web.endpoints: invalid type: unit value, expected a sequence at line 6 column 16"},
      {"network null", web("network: null"),
       "services.web.network: invalid type: unit value, expected struct NetworkSpec at line 6 column 14"},
      {"env value list", web("env: {A: [1]}"),
       "services.web.env.A: invalid type: sequence, expected a string at line 6 column 14"},
      {"privileged yes", web("privileged: yes"),
       "services.web.privileged: invalid type: string \"yes\", expected a boolean at line 6 column 17"},
      {"capabilities as text", web("capabilities: NET_ADMIN"),
       "services.web.capabilities: invalid type: string \"NET_ADMIN\", expected a sequence at line 6 column 19"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, ServiceValues) {
  auto s = web_of(read_ok(web("rtype: cron\nschedule: '0 0 * * * *'\nenv: {PORT: 8080, FLAG: true, E: }\n"
                              "capabilities: [NET_ADMIN]\nprivileged: true\nnode_mode: exclusive\n"
                              "service_type: wasmhttp\nwasm_http: ~\nnode_selector:\n")));
  EXPECT_EQ(s.rtype, ResourceType::Cron);
  EXPECT_EQ(s.schedule, "0 0 * * * *");
  EXPECT_EQ(s.env.at("PORT"), "8080");
  EXPECT_EQ(s.env.at("FLAG"), "true");
  EXPECT_EQ(s.env.at("E"), "");
  EXPECT_EQ(s.capabilities, std::vector<std::string>{"NET_ADMIN"});
  EXPECT_TRUE(s.privileged);
  EXPECT_FALSE(s.host_network);
  EXPECT_EQ(s.node_mode, NodeMode::Exclusive);
  EXPECT_EQ(s.service_type, ServiceType::WasmHttp);
  EXPECT_FALSE(s.wasm_http);
  EXPECT_FALSE(s.node_selector);
  EXPECT_EQ(web_of(read_ok(web("schedule: 'null'"))).schedule, "null");
  EXPECT_FALSE(web_of(read_ok(web("schedule: null"))).schedule);
}

TEST(ReadSpec, Endpoints) {
  auto s = web_of(read_ok(web("endpoints:\n- {name: web, protocol: http, port: 8080}\n"
                              "- {name: s, protocol: udp, port: 0, path: /x, expose: public, stream: {}, tunnel: {}}\n"
                              "- {name: t, protocol: tcp, port: 1, stream: ~, tunnel: }")));
  ASSERT_EQ(s.endpoints.size(), 3u);
  EXPECT_EQ(s.endpoints[0], (EndpointSpec{"web", Protocol::Http, 8080, {}, ExposeType::Internal, {}, {}}));
  EXPECT_EQ(s.endpoints[1].port, 0);
  EXPECT_EQ(s.endpoints[1].path, "/x");
  EXPECT_EQ(s.endpoints[1].expose, ExposeType::Public);
  EXPECT_EQ(s.endpoints[1].stream, StreamEndpointConfig{});
  EXPECT_EQ(s.endpoints[1].tunnel, EndpointTunnelConfig{});
  EXPECT_FALSE(s.endpoints[2].stream);
  EXPECT_FALSE(s.endpoints[2].tunnel);

  const ErrorCase cases[] = {
      {"no name", web("endpoints:\n- {protocol: http, port: 1}"),
       "services.web.endpoints[0]: missing field `name` at line 7 column 7"},
      {"none of the three", web("endpoints:\n- {}"), "services.web.endpoints[0]: missing field `name` at line 7 column 7"},
      {"empty item", web("endpoints:\n- {name: a, protocol: tcp, port: 1}\n-"),
       "services.web.endpoints[1]: missing field `name` at line 8 column 6"},
      {"no port", web("endpoints:\n- {name: a, protocol: tcp}"),
       "services.web.endpoints[0]: missing field `port` at line 7 column 7"},
      {"port too big", web("endpoints:\n- {name: a, protocol: tcp, port: 70000}"),
       "services.web.endpoints[0].port: invalid value: integer `70000`, expected u16 at line 7 column 38"},
      {"port negative", web("endpoints:\n- {name: a, protocol: tcp, port: -1}"),
       "services.web.endpoints[0].port: invalid value: integer `-1`, expected u16 at line 7 column 38"},
      {"port text", web("endpoints:\n- {name: a, protocol: tcp, port: http}"),
       "services.web.endpoints[0].port: invalid type: string \"http\", expected u16 at line 7 column 38"},
      {"protocol caps", web("endpoints:\n- {name: a, protocol: HTTP, port: 1}"),
       "services.web.endpoints[0].protocol: unknown variant `HTTP`, expected one of `http`, `https`, `tcp`, `udp`, "
       "`websocket` at line 7 column 27"},
      {"protocol list", web("endpoints:\n- {name: a, protocol: [tcp], port: 1}"),
       "services.web.endpoints[0].protocol: invalid type: sequence, expected a YAML tag starting with '!' at line 7 "
       "column 27"},
      {"protocol number", web("endpoints:\n- {name: a, protocol: 2, port: 1}"),
       "services.web.endpoints[0].protocol: unknown variant `2`, expected one of `http`, `https`, `tcp`, `udp`, "
       "`websocket` at line 7 column 27"},
      {"expose caps", web("endpoints:\n- {name: a, protocol: tcp, port: 1, expose: Public}"),
       "services.web.endpoints[0].expose: unknown variant `Public`, expected `public` or `internal` at line 7 column "
       "49"},
      {"unknown key", web("endpoints:\n- {name: a, protocol: tcp, port: 1, hostname: x}"),
       "services.web.endpoints[0]: unknown field `hostname`, expected one of `name`, `protocol`, `port`, `path`, "
       "`expose`, `stream`, `tunnel` at line 7 column 41"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, Enumerations) {
  struct Case {
    std::string yaml;
    std::optional<PullPolicy> policy;  // nothing: refused
  };
  const Case cases[] = {
      {"always", PullPolicy::Always},
      {"'always'", PullPolicy::Always},
      {"\"always\"", PullPolicy::Always},
      {"if_not_present", PullPolicy::IfNotPresent},
      {"!never", PullPolicy::Never},
      {"!never ~", PullPolicy::Never},
      {"!never x", std::nullopt},
      {"!never ''", std::nullopt},
      {"!sometimes", std::nullopt},
      {"!!str never", PullPolicy::Never},
      {"Always", std::nullopt},
      {"if-not-present", std::nullopt},
      {"", std::nullopt},
      {"~", std::nullopt},
      {"null", std::nullopt},
      {"{never: ~}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto text = "version: v1\ndeployment: d\nservices:\n  web:\n    image:\n      name: n\n      pull_policy: " +
                c.yaml + "\n";
    auto r = read_spec(text);
    if (c.policy) {
      ASSERT_TRUE(std::holds_alternative<DeploymentSpec>(r)) << std::get<SpecError>(r).to_string();
      EXPECT_EQ(std::get<DeploymentSpec>(r).services.at("web").image.pull_policy, *c.policy);
    } else {
      EXPECT_TRUE(std::holds_alternative<SpecError>(r));
    }
  }
  EXPECT_EQ(read_error(web("errors: {on_init_failure: {action: continue}}")),
            "YAML parse error: services.web.errors.on_init_failure.action: unknown variant `continue`, expected one "
            "of `fail`, `restart`, `backoff` at line 6 column 40");
  EXPECT_EQ(read_error(web("image: {name: n, pull_policy: Always}").replace(48, 0, "")),
            read_error(web("image: {name: n, pull_policy: Always}")));

  // An anchored value is reused through its alias.
  auto s = web_of(read_ok(web("depends:\n- {service: a, condition: &c ready}\n- {service: b, condition: *c}")));
  ASSERT_EQ(s.depends.size(), 2u);
  EXPECT_EQ(s.depends[1].condition, DependencyCondition::Ready);
}

TEST(ReadSpec, ImageCommandResourcesDevices) {
  auto s = web_of(read_ok(
      "version: v1\ndeployment: d\nservices:\n  web:\n    image: {name: n}\n    resources: {cpu: 2, memory: 512}\n"
      "    command: {args: []}\n    devices:\n    - {path: /dev/fuse}\n"));
  EXPECT_EQ(s.resources.cpu, 2.0);
  EXPECT_EQ(s.resources.memory, "512");
  EXPECT_FALSE(s.resources.gpu);
  EXPECT_EQ(s.command.args, std::vector<std::string>{});
  EXPECT_FALSE(s.command.entrypoint);
  EXPECT_FALSE(s.command.workdir);
  EXPECT_EQ(s.devices, (std::vector<DeviceSpec>{{"/dev/fuse", true, true, false}}));

  EXPECT_FALSE(web_of(read_ok(web("resources: {gpu: }"))).resources.gpu);
  EXPECT_FALSE(web_of(read_ok(web("resources: {gpu: ~}"))).resources.gpu);
  EXPECT_EQ(web_of(read_ok(web("resources: {gpu: {}}"))).resources.gpu, GpuSpec{});
  EXPECT_EQ(web_of(read_ok(web("resources: {gpu: {vendor: amd}}"))).resources.gpu, (GpuSpec{1, "amd"}));
  EXPECT_EQ(web_of(read_ok(web("resources: {gpu: {vendor: }}"))).resources.gpu, (GpuSpec{1, ""}));
  EXPECT_EQ(web_of(read_ok(web("resources: {gpu: {count: 0}}"))).resources.gpu, (GpuSpec{0, "nvidia"}));
  EXPECT_EQ(read_ok("version: v1\ndeployment: d\nservices:\n  web:\n    image: {name: }\n").services.at("web").image.name,
            "");
  EXPECT_EQ(web_of(read_ok(web("command:"))).command, CommandSpec{});
  EXPECT_TRUE(web_of(read_ok(web("devices:"))).devices.empty());
  EXPECT_EQ(web_of(read_ok(web("resources: {cpu: 0.5}"))).resources.cpu, 0.5);

  const ErrorCase cases[] = {
      {"cpu quoted", web("resources: {cpu: '2'}"),
       "services.web.resources.cpu: invalid type: string \"2\", expected f64 at line 6 column 22"},
      {"count negative", web("resources: {gpu: {count: -1}}"),
       "services.web.resources.gpu.count: invalid value: integer `-1`, expected u32 at line 6 column 30"},
      {"count too big", web("resources: {gpu: {count: 4294967296}}"),
       "services.web.resources.gpu.count: invalid value: integer `4294967296`, expected u32 at line 6 column 30"},
      {"device without path", web("devices:\n- {read: false}"),
       "services.web.devices[0]: missing field `path` at line 7 column 7"},
      {"device unknown key", web("devices:\n- {path: /dev/x, exec: true}"),
       "services.web.devices[0]: unknown field `exec`, expected one of `path`, `read`, `write`, `mknod` at line 7 "
       "column 22"},
      {"gpu unknown key", web("resources: {gpu: {model: x}}"),
       "services.web.resources.gpu: unknown field `model`, expected `count` or `vendor` at line 6 column 23"},
      {"args as text", web("command: {args: run}"),
       "services.web.command.args: invalid type: string \"run\", expected a sequence at line 6 column 21"},
      {"key in capitals", web("resources: {CPU: 1}"),
       "services.web.resources: unknown field `CPU`, expected one of `cpu`, `memory`, `gpu` at line 6 column 17"},
      {"repeated with equal values", web("resources: {cpu: 1, cpu: 1}"),
       "services.web.resources: duplicate field `cpu` at line 6 column 25"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, NetworkLevels) {
  struct Case {
    std::string yaml;
    NetworkSpec expected;
  };
  const OverlaySettings off{false, false, false};
  const NetworkSpec def;
  const Case cases[] = {
      {"network:", def},
      {"network: {join: {mode: open}}", NetworkSpec{def.overlays, {JoinMode::Open, JoinScope::Service}}},
      {"network: {overlays: {service: {}}}", NetworkSpec{{{true, true, false}, off}, {}}},
      {"network: {overlays: {global: {enabled: false}}}", NetworkSpec{{off, {false, true, false}}, {}}},
      {"network: {overlays: }", NetworkSpec{{off, off}, {}}},
      {"network: {overlays: {}}", NetworkSpec{{off, off}, {}}},
      {"network: {join: {scope: global}}", NetworkSpec{def.overlays, {JoinMode::Token, JoinScope::Global}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(web_of(read_ok(web(c.yaml))).network, c.expected);
  }
  const ErrorCase errors[] = {
      {"null", web("network: ~"),
       "services.web.network: invalid type: unit value, expected struct NetworkSpec at line 6 column 14"},
      {"unknown overlay key", web("network: {overlays: {service: {encryption: true}}}"),
       "services.web.network.overlays.service: unknown field `encryption`, expected one of `enabled`, `encrypted`, "
       "`isolated` at line 6 column 36"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, HealthDependsInitErrors) {
  auto s = web_of(read_ok(web(
      "health: {check: {type: tcp, port: 80}, interval: 10s}\ndepends:\n- service: db\n- {service: c, timeout: ~}\n"
      "- {service: e, timeout: 1m, condition: started, on_timeout: continue}\n"
      "init:\n  steps:\n  - {id: a, uses: init.wait_tcp, with: {port: 5432, host: db, strict: true, ratio: 0.5, "
      "note: '5432', n: .nan, port: 1}}\n  - {id: b, uses: init.run, retry: 2, timeout: 5s, on_failure: warn}\n"
      "errors: {on_panic: {action: isolate}}")));
  EXPECT_EQ(s.health.retries, 3u);
  EXPECT_EQ(s.health.interval, Duration::from_secs(10));
  EXPECT_FALSE(s.health.start_grace);
  ASSERT_EQ(s.depends.size(), 3u);
  EXPECT_EQ(s.depends[0], (DependsSpec{"db", DependencyCondition::Healthy, Duration::from_secs(300), TimeoutAction::Fail}));
  EXPECT_FALSE(s.depends[1].timeout);
  EXPECT_EQ(s.depends[2], (DependsSpec{"e", DependencyCondition::Started, Duration::from_secs(60), TimeoutAction::Continue}));
  ASSERT_EQ(s.init.steps.size(), 2u);
  const auto& w = s.init.steps[0].with;
  EXPECT_EQ(w.at("port"), GenericValue(std::uint64_t{1}));  // a repeated parameter keeps the later value
  EXPECT_EQ(w.at("host"), GenericValue("db"));
  EXPECT_EQ(w.at("strict"), GenericValue(true));
  EXPECT_EQ(w.at("ratio"), GenericValue(0.5));
  EXPECT_EQ(w.at("note"), GenericValue("5432"));
  EXPECT_TRUE(w.at("n").is_null());
  EXPECT_EQ(s.init.steps[1].retry, 2u);
  EXPECT_EQ(s.init.steps[1].timeout, Duration::from_secs(5));
  EXPECT_EQ(s.init.steps[1].on_failure, FailureAction::Warn);
  EXPECT_EQ(s.init.steps[0].on_failure, FailureAction::Fail);
  EXPECT_EQ(s.errors.on_init_failure.action, InitFailureAction::Fail);
  EXPECT_EQ(s.errors.on_panic.action, PanicAction::Isolate);
  EXPECT_EQ(web_of(read_ok(web("errors:"))).errors, ErrorsSpec{});
  EXPECT_EQ(web_of(read_ok(web("errors: {on_panic: }"))).errors, ErrorsSpec{});
  EXPECT_TRUE(web_of(read_ok(web("init:"))).init.steps.empty());
  EXPECT_TRUE(web_of(read_ok(web("init: {}"))).init.steps.empty());
  EXPECT_EQ(web_of(read_ok(web("health: {check: {type: tcp, port: 1}, retries: 0}"))).health.retries, 0u);
  // A written section is told apart from the one a service gets without it,
  // even when both hold a TCP check on port 0; so is its JSON form.
  const auto zero = web_of(read_ok(web("health: {check: {type: tcp, port: 0}}"))).health;
  EXPECT_TRUE(zero.declared);
  EXPECT_EQ(zero.check, HealthSpec{}.check);
  EXPECT_FALSE(web_of(read_ok(web("scale: {mode: fixed, replicas: 1}"))).health.declared);
  auto json = read_deployment_spec_json(
      R"({"version": "v1", "deployment": "d", "services": {"a": {"image": {"name": "x"}, "health": {"check": )"
      R"({"type": "tcp", "port": 0}}}, "b": {"image": {"name": "x"}}}})");
  ASSERT_TRUE(json) << json.error().display();
  EXPECT_TRUE(json->services.at("a").health.declared);
  EXPECT_FALSE(json->services.at("b").health.declared);

  const ErrorCase cases[] = {
      {"health without check", web("health: {retries: 2}"),
       "services.web.health: missing field `check` at line 6 column 13"},
      {"retries quoted", web("health: {check: [tcp, 1], retries: '3'}"),
       "services.web.health.retries: invalid type: string \"3\", expected u32 at line 6 column 40"},
      {"retries negative", web("health: {check: [tcp, 1], retries: -1}"),
       "services.web.health.retries: invalid value: integer `-1`, expected u32 at line 6 column 40"},
      {"duration without unit", web("health: {check: [tcp, 1], interval: 30}"),
       "services.web.health.interval: invalid duration: time unit needed, for example 30sec or 30ms at line 6 "
       "column 41"},
      {"depends without service", web("depends:\n- {condition: ready}"),
       "services.web.depends[0]: missing field `service` at line 7 column 7"},
      {"step without id and uses", web("init:\n  steps:\n  - {with: {}}"),
       "services.web.init.steps[0]: missing field `id` at line 8 column 9"},
      {"step repeats uses", web("init:\n  steps:\n  - {id: a, uses: x, uses: y}"),
       "services.web.init.steps[0]: duplicate field `uses` at line 8 column 26"},
      {"step empty item", web("init:\n  steps:\n  -"), "services.web.init.steps[0]: missing field `id` at line 8 column 8"},
      {"steps null", web("init: {steps: ~}"),
       "services.web.init.steps: invalid type: unit value, expected a sequence at line 6 column 19"},
      {"with as list", web("init: {steps: [{id: a, uses: b, with: [1]}]}"),
       "services.web.init.steps[0].with: invalid type: sequence, expected a map at line 6 column 43"},
      {"on_panic bare word", web("errors: {on_panic: isolate}"),
       "services.web.errors.on_panic: invalid type: string \"isolate\", expected struct PanicPolicy at line 6 column "
       "24"},
      {"Retries", web("health: {check: [tcp, 1], Retries: 1}"),
       "services.web.health: unknown field `Retries`, expected one of `start_grace`, `interval`, `timeout`, "
       "`retries`, `check` at line 6 column 31"},
      {"depends_on", web("depends:\n- {service: a, depends_on: b}"),
       "services.web.depends[0]: unknown field `depends_on`, expected one of `service`, `condition`, `timeout`, "
       "`on_timeout` at line 7 column 20"},
      {"on_failures", web("init: {steps: [{id: a, uses: b, on_failures: warn}]}"),
       "services.web.init.steps[0]: unknown field `on_failures`, expected one of `id`, `uses`, `with`, `retry`, "
       "`timeout`, `on_failure` at line 6 column 37"},
      {"panic fail", web("errors: {on_panic: {action: fail}}"),
       "services.web.errors.on_panic.action: unknown variant `fail`, expected one of `restart`, `shutdown`, "
       "`isolate` at line 6 column 33"},
  };
  expect_errors(cases);
}

TEST(ReadSpec, HealthCheckUnion) {
  struct Case {
    std::string check;
    HealthCheck expected;
  };
  const Case cases[] = {
      {"{type: tcp, port: 8080}", {HealthCheck::Tcp{8080}}},
      {"{port: 8080, type: tcp}", {HealthCheck::Tcp{8080}}},
      {"{type: tcp, port: 0x1F90}", {HealthCheck::Tcp{8080}}},
      {"{type: tcp, port: 0}", {HealthCheck::Tcp{0}}},
      {"{type: tcp, port: 65535, timeout: 5s, 7: x}", {HealthCheck::Tcp{65535}}},
      {"{type: tcp, 0: 81}", {HealthCheck::Tcp{81}}},
      {"{type: http, url: 'http://x/h'}", {HealthCheck::Http{"http://x/h", 200}}},
      {"{type: http, url: 'http://x/h', expect_status: 204}", {HealthCheck::Http{"http://x/h", 204}}},
      {"{type: command, command: 'true'}", {HealthCheck::Command{"true"}}},
      {"{type: command, command: ''}", {HealthCheck::Command{""}}},
      {"[tcp, 8080]", {HealthCheck::Tcp{8080}}},
      {"[http, 'http://x']", {HealthCheck::Http{"http://x", 200}}},
      {"[http, 'http://x', 201]", {HealthCheck::Http{"http://x", 201}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    EXPECT_EQ(web_of(read_ok(web("health: {check: " + c.check + "}"))).health.check, c.expected);
  }
  const std::string at = "services.web.health.check: ";
  const ErrorCase errors[] = {
      {"bare word", web("health: {check: tcp}"),
       at + "invalid type: string \"tcp\", expected internally tagged enum HealthCheck at line 6 column 21"},
      {"null", web("health: {check: ~}"),
       at + "invalid type: unit value, expected internally tagged enum HealthCheck at line 6 column 21"},
      {"empty", web("health: {check: }"),
       at + "invalid type: unit value, expected internally tagged enum HealthCheck at line 6 column 21"},
      {"empty mapping", web("health: {check: {}}"), at + "missing field `type` at line 6 column 21"},
      {"only port", web("health: {check: {port: 1}}"), at + "missing field `type` at line 6 column 21"},
      {"unknown variant", web("health: {check: {type: TCP}}"),
       at + "unknown variant `TCP`, expected one of `tcp`, `http`, `command` at line 6 column 28"},
      {"grpc", web("health: {check: {type: grpc}}"),
       at + "unknown variant `grpc`, expected one of `tcp`, `http`, `command` at line 6 column 28"},
      {"type twice", web("health: {check: {type: tcp, type: tcp}}"), at + "duplicate field `type` at line 6 column 33"},
      {"port missing", web("health: {check: {type: tcp}}"), at + "missing field `port` at line 6 column 21"},
      {"url missing", web("health: {check: {type: http, expect_status: 200}}"),
       at + "missing field `url` at line 6 column 21"},
      {"url twice", web("health: {check: {type: http, url: a, url: b}}"),
       at + "duplicate field `url` at line 6 column 42"},
      {"status quoted", web("health: {check: {type: http, url: a, expect_status: '204'}}"),
       at + "invalid type: string \"204\", expected u16 at line 6 column 57"},
      {"status null", web("health: {check: {type: http, url: a, expect_status: ~}}"),
       at + "invalid type: unit value, expected u16 at line 6 column 57"},
      {"port quoted", web("health: {check: {type: tcp, port: '8080'}}"),
       at + "invalid type: string \"8080\", expected u16 at line 6 column 39"},
      {"port 65536", web("health: {check: {type: tcp, port: 65536}}"),
       at + "invalid value: integer `65536`, expected u16 at line 6 column 39"},
      {"port -1", web("health: {check: {type: tcp, port: -1}}"),
       at + "invalid value: integer `-1`, expected u16 at line 6 column 39"},
      {"command true", web("health: {check: {type: command, command: true}}"),
       at + "invalid type: boolean `true`, expected a string at line 6 column 46"},
      {"command 42", web("health: {check: {type: command, command: 42}}"),
       at + "invalid type: integer `42`, expected a string at line 6 column 46"},
      {"command null", web("health: {check: {type: command, command: ~}}"),
       at + "invalid type: unit value, expected a string at line 6 column 46"},
      {"bool key", web("health: {check: {type: tcp, true: 1}}"),
       at + "invalid type: boolean `true`, expected field identifier at line 6 column 33"},
      {"http alone", web("health: {check: [http]}"),
       at + "invalid length 0, expected struct variant HealthCheck::Http with 2 elements at line 6 column 21"},
      {"tcp alone", web("health: {check: [tcp]}"),
       at + "invalid length 0, expected struct variant HealthCheck::Tcp with 1 element at line 6 column 21"},
      {"command alone", web("health: {check: [command]}"),
       at + "invalid length 0, expected struct variant HealthCheck::Command with 1 element at line 6 column 21"},
      {"tcp long", web("health: {check: [tcp, 80, 81]}"),
       at + "invalid length 2, expected 1 element in sequence at line 6 column 21"},
      {"http long", web("health: {check: [http, a, 200, x]}"),
       at + "invalid length 3, expected 2 elements in sequence at line 6 column 21"},
      {"empty sequence", web("health: {check: []}"), at + "missing field `type` at line 6 column 21"},
      {"local tag inside", web("health: {check: {type: tcp, port: !x 1}}"),
       at + "invalid type: enum, expected any value at line 6 column 39"},
      {"huge integer", web("health: {check: {type: tcp, x: 99999999999999999999}}"),
       at + "invalid type: integer `99999999999999999999` as u128, expected any value at line 6 column 36"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, ScaleUnion) {
  using A = ScaleSpec::Adaptive;
  struct Case {
    std::string scale;
    ScaleSpec expected;
  };
  const Case cases[] = {
      {"{mode: adaptive, min: 2, max: 5}", {A{2, 5, std::nullopt, {}}}},
      {"{mode: adaptive, min: 2, max: 5, cooldown: 1m}", {A{2, 5, Duration::from_secs(60), {}}}},
      {"{mode: adaptive, min: 2, max: 5, cooldown: ~}", {A{2, 5, std::nullopt, {}}}},
      {"{max: 3, mode: adaptive, min: 7}", {A{7, 3, std::nullopt, {}}}},
      {"{mode: adaptive, min: 1, max: 2, targets: {cpu: 70, rps: 100}}", {A{1, 2, {}, {70, std::nullopt, 100}}}},
      {"{mode: adaptive, min: 1, max: 2, targets: {cpu: 255, memory: ~}}", {A{1, 2, {}, {255, std::nullopt, {}}}}},
      {"{mode: adaptive, min: 1, max: 2, targets: {}}", {A{1, 2, {}, {}}}},
      {"{mode: adaptive, min: 1, max: 2, targets: [1, 2]}", {A{1, 2, {}, {1, 2, std::nullopt}}}},
      {"{mode: adaptive, 0: 1, 1: 4}", {A{1, 4, {}, {}}}},
      {"{mode: fixed, replicas: 3}", {ScaleSpec::Fixed{3}}},
      {"{mode: manual, step: 2, 99: x}", {ScaleSpec::Manual{}}},
      {"[fixed, 3]", {ScaleSpec::Fixed{3}}},
      {"[adaptive, 1, 4]", {A{1, 4, {}, {}}}},
      {"[adaptive, 1, 4, 30s, {rps: 5}]", {A{1, 4, Duration::from_secs(30), {{}, {}, 5u}}}},
      {"[manual]", {ScaleSpec::Manual{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    EXPECT_EQ(web_of(read_ok(web("scale: " + c.scale))).scale, c.expected);
  }
  const std::string at = "services.web.scale: ";
  const ErrorCase errors[] = {
      {"bare word", web("scale: manual"),
       at + "invalid type: string \"manual\", expected internally tagged enum ScaleSpec at line 6 column 12"},
      {"null", web("scale: ~"), at + "invalid type: unit value, expected internally tagged enum ScaleSpec at line 6 column 12"},
      {"empty", web("scale:"), at + "invalid type: unit value, expected internally tagged enum ScaleSpec at line 6 column 11"},
      {"no mode", web("scale: {min: 1}"), at + "missing field `mode` at line 6 column 12"},
      {"Fixed", web("scale: {mode: Fixed}"),
       at + "unknown variant `Fixed`, expected one of `adaptive`, `fixed`, `manual` at line 6 column 19"},
      {"mode twice", web("scale: {mode: fixed, mode: fixed}"), at + "duplicate field `mode` at line 6 column 26"},
      {"no min", web("scale: {mode: adaptive, max: 5}"), at + "missing field `min` at line 6 column 12"},
      {"neither bound", web("scale: {mode: adaptive}"), at + "missing field `min` at line 6 column 12"},
      {"no replicas", web("scale: {mode: fixed}"), at + "missing field `replicas` at line 6 column 12"},
      {"unknown adaptive key", web("scale: {mode: adaptive, min: 1, max: 2, step: 1}"),
       at + "unknown field `step`, expected one of `min`, `max`, `cooldown`, `targets` at line 6 column 45"},
      {"unknown fixed key", web("scale: {mode: fixed, replicas: 1, step: 1}"),
       at + "unknown field `step`, expected `replicas` at line 6 column 39"},
      {"field index", web("scale: {mode: adaptive, 4: 1}"),
       at + "invalid value: integer `4`, expected field index 0 <= i < 4 at line 6 column 29"},
      {"fixed field index", web("scale: {mode: fixed, 1: 1}"),
       at + "invalid value: integer `1`, expected field index 0 <= i < 1 at line 6 column 26"},
      {"targets field index", web("scale: {mode: adaptive, min: 1, max: 2, targets: {3: 1}}"),
       at + "invalid value: integer `3`, expected field index 0 <= i < 3 at line 6 column 55"},
      {"float key", web("scale: {mode: adaptive, 1.5: 1}"),
       at + "invalid type: floating point `1.5`, expected field identifier at line 6 column 29"},
      {"min twice", web("scale: {mode: adaptive, min: 1, min: 1}"), at + "duplicate field `min` at line 6 column 37"},
      {"replicas quoted", web("scale: {mode: fixed, replicas: '3'}"),
       at + "invalid type: string \"3\", expected u32 at line 6 column 36"},
      {"replicas float", web("scale: {mode: fixed, replicas: 3.0}"),
       at + "invalid type: floating point `3.0`, expected u32 at line 6 column 36"},
      {"replicas too big", web("scale: {mode: fixed, replicas: 4294967296}"),
       at + "invalid value: integer `4294967296`, expected u32 at line 6 column 36"},
      {"cooldown number", web("scale: {mode: adaptive, min: 1, max: 2, cooldown: 30}"),
       at + "invalid type: integer `30`, expected a string at line 6 column 55"},
      {"cooldown quoted number", web("scale: {mode: adaptive, min: 1, max: 2, cooldown: '30'}"),
       at + "invalid duration: time unit needed, for example 30sec or 30ms at line 6 column 55"},
      {"cpu 256", web("scale: {mode: adaptive, min: 1, max: 2, targets: {cpu: 256}}"),
       at + "invalid value: integer `256`, expected u8 at line 6 column 60"},
      {"cpu -1", web("scale: {mode: adaptive, min: 1, max: 2, targets: {cpu: -1}}"),
       at + "invalid value: integer `-1`, expected u8 at line 6 column 60"},
      {"targets null", web("scale: {mode: adaptive, min: 1, max: 2, targets: ~}"),
       at + "invalid type: unit value, expected struct ScaleTargets at line 6 column 54"},
      {"targets empty", web("scale: {mode: adaptive, min: 1, max: 2, targets: }"),
       at + "invalid type: unit value, expected struct ScaleTargets at line 6 column 54"},
      {"targets unknown", web("scale: {mode: adaptive, min: 1, max: 2, targets: {gpu: 1}}"),
       at + "unknown field `gpu`, expected one of `cpu`, `memory`, `rps` at line 6 column 55"},
      {"targets long", web("scale: {mode: adaptive, min: 1, max: 2, targets: [1, 2, 3, 4]}"),
       at + "invalid length 4, expected 3 elements in sequence at line 6 column 54"},
      {"adaptive short", web("scale: [adaptive, 1]"),
       at + "invalid length 1, expected struct variant ScaleSpec::Adaptive with 4 elements at line 6 column 12"},
      {"adaptive long", web("scale: [adaptive, 1, 2, 3s, {}, x]"),
       at + "invalid length 5, expected 4 elements in sequence at line 6 column 12"},
      {"fixed short", web("scale: [fixed]"),
       at + "invalid length 0, expected struct variant ScaleSpec::Fixed with 1 element at line 6 column 12"},
      {"fixed long", web("scale: [fixed, 1, 2]"), at + "invalid length 2, expected 1 element in sequence at line 6 column 12"},
      {"manual with items", web("scale: [manual, 1]"),
       at + "invalid length 1, expected 0 elements in sequence at line 6 column 12"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, StreamHealthCheckUnion) {
  using U = StreamHealthCheck::UdpProbe;
  struct Case {
    std::string check;
    StreamHealthCheck expected;
  };
  const Case cases[] = {
      {"{type: tcp_connect}", {StreamHealthCheck::TcpConnect{}}},
      {"{type: tcp_connect, request: x}", {StreamHealthCheck::TcpConnect{}}},
      {"{request: PING, type: udp_probe}", {U{"PING", std::nullopt}}},
      {"{type: udp_probe, request: PING, expect: ~}", {U{"PING", std::nullopt}}},
      {"{type: udp_probe, request: PING, expect: null, timeout: 2s}", {U{"PING", std::nullopt}}},
      {"{type: udp_probe, request: '42', expect: PONG}", {U{"42", "PONG"}}},
      {"{type: udp_probe, request: 0042}", {U{"0042", std::nullopt}}},
      {"{type: udp_probe, request: ''}", {U{"", std::nullopt}}},
      {"[udp_probe, PING]", {U{"PING", std::nullopt}}},
      {"[udp_probe, PING, PONG]", {U{"PING", "PONG"}}},
      {"[udp_probe, PING, ~]", {U{"PING", std::nullopt}}},
      {"[tcp_connect]", {StreamHealthCheck::TcpConnect{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.check);
    auto s = web_of(read_ok(web("endpoints:\n- {name: a, protocol: udp, port: 1, stream: {health_check: " + c.check + "}}")));
    ASSERT_EQ(s.endpoints.size(), 1u);
    ASSERT_TRUE(s.endpoints[0].stream);
    EXPECT_EQ(s.endpoints[0].stream->health_check, c.expected);
  }
  EXPECT_FALSE(web_of(read_ok(web("endpoints:\n- {name: a, protocol: udp, port: 1, stream: {health_check: ~}}")))
                   .endpoints[0].stream->health_check);

  auto with = [](const std::string& check) {
    return web("endpoints:\n- name: a\n  protocol: udp\n  port: 1\n  stream:\n    health_check: " + check);
  };
  const std::string at = "services.web.endpoints[0].stream.health_check: ";
  const ErrorCase errors[] = {
      {"bare word", with("tcp_connect"),
       at + "invalid type: string \"tcp_connect\", expected internally tagged enum StreamHealthCheck at line 11 column 23"},
      {"unknown variant", with("{type: udp}"), at + "unknown variant `udp`, expected `tcp_connect` or `udp_probe` at line 11 column 30"},
      {"type twice", with("{type: udp_probe, type: udp_probe}"), at + "duplicate field `type` at line 11 column 41"},
      {"empty mapping", with("{}"), at + "missing field `type` at line 11 column 23"},
      {"request only", with("{request: x}"), at + "missing field `type` at line 11 column 23"},
      {"request twice", with("{type: udp_probe, request: a, request: b}"), at + "duplicate field `request` at line 11 column 53"},
      {"no request", with("{type: udp_probe, expect: b}"), at + "missing field `request` at line 11 column 23"},
      {"request integer", with("{type: udp_probe, request: 42}"),
       at + "invalid type: integer `42`, expected a string at line 11 column 50"},
      {"request bool", with("{type: udp_probe, request: true}"),
       at + "invalid type: boolean `true`, expected a string at line 11 column 50"},
      {"request float", with("{type: udp_probe, request: 1.5}"),
       at + "invalid type: floating point `1.5`, expected a string at line 11 column 50"},
      {"request null", with("{type: udp_probe, request: ~}"),
       at + "invalid type: unit value, expected a string at line 11 column 50"},
      {"sequence without request", with("[udp_probe]"),
       at + "invalid length 0, expected struct variant StreamHealthCheck::UdpProbe with 2 elements at line 11 column 23"},
      {"sequence too long", with("[udp_probe, a, b, c]"), at + "invalid length 3, expected 2 elements in sequence at line 11 column 23"},
      {"items after tcp_connect", with("[tcp_connect, a]"), at + "invalid length 1, expected 0 elements in sequence at line 11 column 23"},
      {"integer beyond 64 bits", with("{type: udp_probe, request: a, x: 123456789012345678901234567890}"),
       at + "invalid type: integer `123456789012345678901234567890` as u128, expected any value at line 11 column 56"},
      {"negative integer beyond 64 bits", with("{type: udp_probe, request: a, x: -123456789012345678901234567890}"),
       at + "invalid type: integer `-123456789012345678901234567890` as i128, expected any value at line 11 column 56"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, StreamTunnelAndDeploymentTunnels) {
  auto d = read_ok(
      "version: v1\ndeployment: d\ntunnels:\n  db: {from: a, to: 2, local_port: 5432, remote_port: 5432}\n"
      "  z: {from: a, to: b, local_port: 0, remote_port: 1, protocol: udp, expose: public}\n"
      "services:\n  web:\n    image: {name: n}\n    endpoints:\n"
      "    - {name: a, protocol: tcp, port: 1, stream: {tls: true, session_timeout: forever},\n"
      "       tunnel: {enabled: true, access: {max_ttl: 2x}}}\n");
  EXPECT_EQ(d.tunnels.at("db"), (TunnelDefinition{"a", "2", 5432, 5432, TunnelProtocol::Tcp, ExposeType::Internal}));
  EXPECT_EQ(d.tunnels.at("z").protocol, TunnelProtocol::Udp);
  EXPECT_EQ(d.tunnels.at("z").expose, ExposeType::Public);
  const auto& e = web_of(d).endpoints.at(0);
  EXPECT_EQ(e.stream, (StreamEndpointConfig{true, false, "forever", std::nullopt}));
  EXPECT_EQ(e.tunnel, (EndpointTunnelConfig{true, {}, {}, 0, {}, TunnelAccessConfig{false, "2x", false}}));
  auto t = web_of(read_ok(web("endpoints:\n- {name: a, protocol: tcp, port: 1, tunnel: {access: }}"))).endpoints[0].tunnel;
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->access);
  EXPECT_FALSE(t->enabled);

  const std::string root = "version: v1\ndeployment: d\ntunnels:\n  t: ";
  const ErrorCase errors[] = {
      {"no remote_port", root + "{from: a, to: b, local_port: 1}", "tunnels.t: missing field `remote_port` at line 4 column 6"},
      {"no from and to", root + "{local_port: 1, remote_port: 1}", "tunnels.t: missing field `from` at line 4 column 6"},
      {"empty tunnel", root, "tunnels.t: missing field `from` at line 4 column 5"},
      {"port 70000", root + "{from: a, to: b, local_port: 70000, remote_port: 1}",
       "tunnels.t.local_port: invalid value: integer `70000`, expected u16 at line 4 column 35"},
      {"protocol sctp", root + "{from: a, to: b, local_port: 1, remote_port: 1, protocol: sctp}",
       "tunnels.t.protocol: unknown variant `sctp`, expected `tcp` or `udp` at line 4 column 64"},
      {"stream repeats tls", web("endpoints:\n- {name: a, protocol: tcp, port: 1, stream: {tls: true, tls: true}}"),
       "services.web.endpoints[0].stream: duplicate field `tls` at line 7 column 61"},
      {"stream TLS", web("endpoints:\n- {name: a, protocol: tcp, port: 1, stream: {TLS: true}}"),
       "services.web.endpoints[0].stream: unknown field `TLS`, expected one of `tls`, `proxy_protocol`, "
       "`session_timeout`, `health_check` at line 7 column 50"},
      {"tunnel expose caps", web("endpoints:\n- {name: a, protocol: tcp, port: 1, tunnel: {expose: PUBLIC}}"),
       "services.web.endpoints[0].tunnel.expose: unknown variant `PUBLIC`, expected `public` or `internal` at line 7 "
       "column 58"},
      {"bool null", web("endpoints:\n- {name: a, protocol: tcp, port: 1, stream: {tls: ~}}"),
       "services.web.endpoints[0].stream.tls: invalid type: unit value, expected a boolean at line 7 column 55"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, WasmHttpNodeSelector) {
  auto s = web_of(read_ok(web("wasm_http: {max_instances: 3}\nnode_selector: {labels: {gpu: true, zone: 1, e: }}")));
  EXPECT_EQ(s.wasm_http, (WasmHttpConfig{0, 3, Duration::from_secs(300), Duration::from_secs(30)}));
  ASSERT_TRUE(s.node_selector);
  EXPECT_EQ(s.node_selector->labels.at("gpu"), "true");
  EXPECT_EQ(s.node_selector->labels.at("zone"), "1");
  EXPECT_EQ(s.node_selector->labels.at("e"), "");
  EXPECT_TRUE(s.node_selector->prefer_labels.empty());
  EXPECT_EQ(web_of(read_ok(web("wasm_http: {}"))).wasm_http, WasmHttpConfig{});
  EXPECT_EQ(web_of(read_ok(web("wasm_http: {min_instances: 20, max_instances: 5}"))).wasm_http->min_instances, 20u);

  const ErrorCase errors[] = {
      {"idle empty", web("wasm_http: {idle_timeout: }"),
       "services.web.wasm_http.idle_timeout: invalid duration: value was empty at line 6 column 31"},
      {"idle null", web("wasm_http: {idle_timeout: ~}"),
       "services.web.wasm_http.idle_timeout: invalid duration: expected number at 0 at line 6 column 31"},
      {"Labels", web("node_selector: {Labels: {}}"),
       "services.web.node_selector: unknown field `Labels`, expected `labels` or `prefer_labels` at line 6 column 21"},
      {"label list", web("node_selector: {labels: {a: [1]}}"),
       "services.web.node_selector.labels.a: invalid type: sequence, expected a string at line 6 column 33"},
      {"labels null", web("node_selector: {labels: ~}"),
       "services.web.node_selector.labels: invalid type: unit value, expected a map at line 6 column 29"},
      {"min quoted", web("wasm_http: {min_instances: '1'}"),
       "services.web.wasm_http.min_instances: invalid type: string \"1\", expected u32 at line 6 column 32"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, StorageItems) {
  using S = StorageSpec;
  struct Case {
    std::string item;
    StorageSpec expected;
  };
  const Case cases[] = {
      {"{type: bind, source: /h, target: /c}", {S::Bind{"/h", "/c", false}}},
      {"{source: /h, type: bind, target: /c, readonly: true}", {S::Bind{"/h", "/c", true}}},
      {"{type: named, name: v, target: /c}", {S::Named{"v", "/c", false, StorageTier::Local}}},
      {"{type: named, name: v, target: /c, tier: cached}", {S::Named{"v", "/c", false, StorageTier::Cached}}},
      {"{type: named, name: v, target: /c, tier: {cached: ~}}", {S::Named{"v", "/c", false, StorageTier::Cached}}},
      {"{type: named, name: v, target: /c, tier: {2: {}}}", {S::Named{"v", "/c", false, StorageTier::Network}}},
      {"{type: anonymous, target: /c}", {S::Anonymous{"/c", StorageTier::Local}}},
      {"{type: tmpfs, target: /t}", {S::Tmpfs{"/t", std::nullopt, std::nullopt}}},
      {"{type: tmpfs, target: /t, size: 64m, mode: 1777}", {S::Tmpfs{"/t", "64m", 1777u}}},
      {"{type: tmpfs, target: /t, size: '1024', mode: 0o1777}", {S::Tmpfs{"/t", "1024", 1023u}}},
      {"{type: tmpfs, target: /t, mode: ~}", {S::Tmpfs{"/t", std::nullopt, std::nullopt}}},
      {"{type: tmpfs, target: /t, mode: }", {S::Tmpfs{"/t", std::nullopt, std::nullopt}}},
      {"{type: s3, bucket: b, target: /s}", {S::S3{"b", {}, "/s", false, {}, {}}}},
      {"{type: bind, 0: /h, 1: /c, 2: true}", {S::Bind{"/h", "/c", true}}},
      {"[bind, /h, /c]", {S::Bind{"/h", "/c", false}}},
      {"[s3, b, ~, /s]", {S::S3{"b", {}, "/s", false, {}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto s = web_of(read_ok(web("storage:\n- " + c.item)));
    ASSERT_EQ(s.storage.size(), 1u);
    EXPECT_EQ(s.storage[0], c.expected);
  }
  EXPECT_TRUE(web_of(read_ok(web("storage:"))).storage.empty());
  auto creds = web_of(read_ok(web("storage:\n- {type: s3, bucket: b, target: /s, credentials: k}"))).storage[0];
  ASSERT_TRUE(std::get<S::S3>(creds.value).credentials);
  EXPECT_EQ(std::get<S::S3>(creds.value).credentials->expose(), "k");

  // Faults of the fields are reported at the list; faults of the item itself at the item.
  const std::string list = "services.web.storage: ";
  const std::string item = "services.web.storage[0]: ";
  auto one = [](const std::string& i) { return web("storage:\n- " + i); };
  const ErrorCase errors[] = {
      {"no type", one("{target: /c}"), item + "missing field `type` at line 7 column 7"},
      {"Bind", one("{type: Bind}"),
       item + "unknown variant `Bind`, expected one of `bind`, `named`, `anonymous`, `tmpfs`, `s3` at line 7 column 14"},
      {"type twice", one("{type: bind, type: bind}"), item + "duplicate field `type` at line 7 column 20"},
      {"plain text", one("/data"),
       item + "invalid type: string \"/data\", expected internally tagged enum StorageSpec at line 7 column 7"},
      {"empty item", web("storage:\n-"),
       item + "invalid type: unit value, expected internally tagged enum StorageSpec at line 7 column 6"},
      {"tagged item", one("!bind {source: a}"),
       item + "invalid type: map, expected internally tagged enum StorageSpec at line 7 column 7"},
      {"local tag inside", one("{type: bind, source: !x a}"),
       item + "invalid type: enum, expected any value at line 7 column 28"},
      {"bind without target", one("{type: bind, source: /h}"), list + "missing field `target` at line 7 column 5"},
      {"s3 without bucket and target", one("{type: s3}"), list + "missing field `bucket` at line 7 column 5"},
      {"named source", one("{type: named, name: v, target: /c, source: /x}"),
       list + "unknown field `source`, expected one of `name`, `target`, `readonly`, `tier` at line 7 column 5"},
      {"target twice", one("{type: anonymous, target: /c, target: /c}"), list + "duplicate field `target` at line 7 column 5"},
      {"key 3", one("{type: bind, 3: x}"),
       list + "invalid value: integer `3`, expected field index 0 <= i < 3 at line 7 column 5"},
      {"bool key", one("{type: bind, true: x}"),
       list + "invalid type: boolean `true`, expected field identifier at line 7 column 5"},
      {"size unquoted number", one("{type: tmpfs, target: /t, size: 1024}"),
       list + "invalid type: integer `1024`, expected a string at line 7 column 5"},
      {"target number", one("{type: tmpfs, target: 5}"),
       list + "invalid type: integer `5`, expected a string at line 7 column 5"},
      {"mode -1", one("{type: tmpfs, target: /t, mode: -1}"),
       list + "invalid value: integer `-1`, expected u32 at line 7 column 5"},
      {"mode too big", one("{type: tmpfs, target: /t, mode: 4294967296}"),
       list + "invalid value: integer `4294967296`, expected u32 at line 7 column 5"},
      {"readonly quoted", one("{type: bind, source: a, target: b, readonly: 'true'}"),
       list + "invalid type: string \"true\", expected a boolean at line 7 column 5"},
      {"readonly yes", one("{type: bind, source: a, target: b, readonly: yes}"),
       list + "invalid type: string \"yes\", expected a boolean at line 7 column 5"},
      {"readonly empty", one("{type: bind, source: a, target: b, readonly: }"),
       list + "invalid type: unit value, expected a boolean at line 7 column 5"},
      {"tier Cached", one("{type: anonymous, target: /c, tier: Cached}"),
       list + "unknown variant `Cached`, expected one of `local`, `cached`, `network` at line 7 column 5"},
      {"tier null", one("{type: anonymous, target: /c, tier: ~}"),
       list + "invalid type: unit value, expected string or map at line 7 column 5"},
      {"tier number", one("{type: anonymous, target: /c, tier: 1}"),
       list + "invalid type: integer `1`, expected string or map at line 7 column 5"},
      {"tier two keys", one("{type: anonymous, target: /c, tier: {local: ~, cached: ~}}"),
       list + "invalid value: map, expected map with a single key at line 7 column 5"},
      {"tier empty map", one("{type: anonymous, target: /c, tier: {}}"),
       list + "invalid value: map, expected map with a single key at line 7 column 5"},
      {"tier index 3", one("{type: anonymous, target: /c, tier: {3: ~}}"),
       list + "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 7 column 5"},
      {"tier with content", one("{type: anonymous, target: /c, tier: {local: x}}"),
       list + "invalid type: string \"x\", expected unit variant at line 7 column 5"},
      {"sequence short", one("[bind, /h]"),
       list + "invalid length 1, expected struct variant StorageSpec::Bind with 3 elements at line 7 column 5"},
      {"sequence long", one("[bind, a, b, true, x]"),
       list + "invalid length 4, expected 3 elements in sequence at line 7 column 5"},
      {"empty sequence", one("[]"), item + "missing field `type` at line 7 column 7"},
  };
  expect_errors(errors);
}

TEST(ReadSpec, DurationsInRecords) {
  struct Case {
    std::string text;
    std::optional<Duration> expected;  // nothing: refused
  };
  const Case cases[] = {
      {"30s", Duration::from_secs(30)},     {"5m", Duration::from_secs(300)},
      {"1h 30m", Duration::from_secs(5400)}, {"1h30m", Duration::from_secs(5400)},
      {"1.5h", Duration::from_secs(5400)},   {"2 days", Duration::from_secs(172800)},
      {"'0'", Duration{}},                   {"1M", Duration::from_secs(2'630'016)},
      {"30", std::nullopt},                  {"''", std::nullopt},
      {"5x", std::nullopt},                  {"five minutes", std::nullopt},
      {"1.5.5h", std::nullopt},              {"600000000000y", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_spec(web("health: {check: [tcp, 1], timeout: " + c.text + "}"));
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<DeploymentSpec>(r)) << std::get<SpecError>(r).to_string();
      EXPECT_EQ(std::get<DeploymentSpec>(r).services.at("web").health.timeout, *c.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<SpecError>(r));
      EXPECT_NE(std::get<SpecError>(r).to_string().find("invalid duration: "), std::string::npos);
    }
  }
  EXPECT_FALSE(web_of(read_ok(web("health: {check: [tcp, 1], timeout: }"))).health.timeout);
}

}  // namespace
}  // namespace korvan::spec::reader_test
