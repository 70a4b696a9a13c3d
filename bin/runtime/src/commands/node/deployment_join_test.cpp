// `node generate-join-token` and `join` end to end: the printed token is the
// one `join` accepts, its key is checked by the leader's API, the fetched
// spec is validated before use, and the services run on the mock runtime with
// their init steps run once on the host and then once per replica.

#include "bin/runtime/src/commands/node/deployment_join.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/src/mock_runtime.hpp"
#include "api/src/auth.hpp"
#include "bin/runtime/src/commands/node/deployment_token.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "observability/testing/log_capture.hpp"
#include "spec/src/reader.hpp"
#include "spec/src/writer.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_leader.hpp"

namespace korvan::cli::node {
namespace {

using korvan::testing::TempDir;
using korvan::testing::TestLeader;

const core::Secret kSecret("join-test-signing-secret-0123456789abcdef");

constexpr const char* kSpecYaml = R"(version: v1
deployment: shop
services:
  web:
    image:
      name: nginx:1.25
    scale:
      mode: fixed
      replicas: 2
    init:
      steps:
        - id: wait-db
          uses: init.wait_tcp
          with:
            host: 127.0.0.1
            port: 5432
  worker:
    image:
      name: busybox:1.36
    scale:
      mode: adaptive
      min: 3
      max: 5
      targets:
        cpu: 70
  cron-less:
    image:
      name: alpine:3
    scale:
      mode: manual
)";

std::string spec_json(const std::string& yaml) {
  auto read = spec::read_spec(yaml);
  EXPECT_TRUE(std::holds_alternative<spec::DeploymentSpec>(read));
  return spec::write_spec_json(std::get<spec::DeploymentSpec>(read)).value();
}

// Runs init steps by counting them; `init.bogus` does not parse.
class CountingInitActions final : public agent::InitActions {
 public:
  core::Status parse(const spec::InitStep& step) const override {
    if (step.uses == "init.bogus") return core::Error::make("Unknown action: init.bogus");
    return core::ok();
  }
  core::Task<core::Status> execute(const spec::InitStep& step) const override {
    std::lock_guard lock(mu_);
    ++runs_[step.id];
    co_return core::ok();
  }
  int runs(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    return it == runs_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::string, int> runs_;
};

class TestJoinPlatform final : public JoinPlatform {
 public:
  std::shared_ptr<agent::MockRuntime> runtime = std::make_shared<agent::MockRuntime>();
  std::shared_ptr<CountingInitActions> actions = std::make_shared<CountingInitActions>();
  std::atomic<int> runtimes_created{0};

  core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime() override {
    ++runtimes_created;
    co_return agent::RuntimeSharedPtr(runtime);
  }
  core::Result<std::unique_ptr<agent::OverlayManager>> create_overlay_manager(const std::string&) override {
    return core::Error::make("no WireGuard in tests");
  }
  core::Task<core::Status> setup_global_overlay(agent::OverlayManager&) override { co_return core::ok(); }
  core::Task<core::Status> cleanup_overlay(agent::OverlayManager&) override { co_return core::ok(); }
  // The built-in actions instead of the counting ones, when set.
  agent::InitActionsSharedPtr builtin;
  agent::InitActionsSharedPtr init_actions() override { return builtin ? builtin : actions; }
  // The operator presses Ctrl+C as soon as the services run.
  core::Task<core::Status> wait_for_interrupt() override { co_return core::ok(); }
};

// A leader API that accepts keys signed with kSecret for the deployment named
// in their subject, and serves `specs`.
std::unique_ptr<TestLeader> make_leader(std::map<std::string, std::string> specs) {
  korvan::testing::TestLeaderOptions options;
  options.specs = std::move(specs);
  options.accept_key = [](std::string_view key, std::string_view deployment) {
    auto claims = api::verify_token(kSecret, key);
    if (!claims.ok()) return false;
    return deployment.empty() || claims.value().sub == "join:" + std::string(deployment);
  };
  return std::make_unique<TestLeader>(std::move(options));
}

struct Generator {
  TempDir dir;
  std::string out;
  NodeEnv env;
  Generator() {
    env.data_dir = dir.path();
    env.http = core::make_http_client();
    env.out = [this](std::string_view text) { out += text; };
    env.detect_gpus = [] { return std::vector<agent::GpuInfo>{}; };
    env.start_control_plane = [](RaftSettings) -> core::Task<core::Result<ControlPlaneHandle>> {
      co_return ControlPlaneHandle(std::make_shared<int>(0));
    };
    env.ip_probe = "127.0.0.1";
    env.now = [] { return std::chrono::system_clock::now(); };
    env.signing_secret = kSecret;
    env.spec_dir = dir.path();
  }
  core::Result<std::string> generate(NodeGenerateJoinTokenArgs args) {
    out.clear();
    if (args.data_dir.empty()) args.data_dir = dir / "node";
    auto status = core::block_on(node_generate_join_token(std::move(args), env));
    if (!status) return std::move(status).error();
    auto at = out.find("Token:\n");
    if (at == std::string::npos) return core::Error::make("no token printed");
    at += 7;
    return out.substr(at, out.find('\n', at) - at);
  }
};

struct Joiner {
  TestJoinPlatform platform;
  std::string out;
  JoinEnv env;
  Joiner() {
    env.http = core::make_http_client();
    env.out = [this](std::string_view text) { out += text; };
    env.platform = &platform;
  }
  core::Status join(const std::string& token, std::optional<std::string> service = std::nullopt,
                    std::uint32_t replicas = 1) {
    return core::block_on(run_deployment_join(JoinArgs{core::Secret(token), std::nullopt, service, replicas}, env));
  }
  std::vector<std::string> containers() {
    auto ids = core::block_on(platform.runtime->list_containers("shop")).value();
    std::vector<std::string> names;
    for (const auto& id : ids) names.push_back(id.service + "/" + std::to_string(id.replica));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(DeploymentJoin, GeneratedTokenJoinsAndRunsTheSpecsReplicas) {
  auto leader = make_leader({{"shop", spec_json(kSpecYaml)}});
  Generator gen;
  korvan::testing::write_file(gen.dir / ".korvan.yml", kSpecYaml);
  auto token = gen.generate({std::nullopt, leader->url(), std::nullopt, {}});
  ASSERT_TRUE(token) << token.error().flat();
  EXPECT_EQ(gen.out, "Join Token Generated\n" + std::string(20, '=') + "\n\nDeployment: shop\nAPI: " + leader->url() +
                         "\n\nToken:\n" + *token + "\n\nUsage:\n  korvan join " + *token + "\n");
  // --api given: no node configuration needed, none written.
  EXPECT_FALSE(std::filesystem::exists(gen.dir / "node"));

  Joiner joiner;
  auto joined = joiner.join(*token, std::nullopt, 0);
  ASSERT_TRUE(joined) << joined.error().flat();
  EXPECT_EQ(joiner.containers(), (std::vector<std::string>{"cron-less/1", "web/1", "web/2", "worker/1", "worker/2",
                                                           "worker/3"}));
  // The init step ran once on the host before the replicas, then in each one.
  EXPECT_EQ(joiner.platform.actions->runs("wait-db"), 3);
  EXPECT_EQ(joiner.out, "Joining deployment: shop\n"
                        "API endpoint: " + leader->url() + "\n"
                        "Authentication successful\n"
                        "Fetched deployment spec: 3 services\n"
                        "\nServices to join:\n"
                        "  - cron-less (image: alpine:3)\n"
                        "  - web (image: nginx:1.25)\n"
                        "  - worker (image: busybox:1.36)\n"
                        "Warning: Overlay networks disabled: no WireGuard in tests\n"
                        "\n=== Starting Services ===\n\n"
                        "Joining service: cron-less\n"
                        "  Pulling image: alpine:3...\n"
                        "  Image pulled successfully\n"
                        "  Scaling to 1 replica(s)...\n"
                        "  Service 'cron-less' joined with 1 replica(s)\n"
                        "Joining service: web\n"
                        "  Pulling image: nginx:1.25...\n"
                        "  Image pulled successfully\n"
                        "  Running 1 init step(s)...\n"
                        "    Step: wait-db\n"
                        "  Scaling to 2 replica(s)...\n"
                        "  Service 'web' joined with 2 replica(s)\n"
                        "Joining service: worker\n"
                        "  Pulling image: busybox:1.36...\n"
                        "  Image pulled successfully\n"
                        "  Scaling to 3 replica(s)...\n"
                        "  Service 'worker' joined with 3 replica(s)\n"
                        "\n=== Join Complete ===\n"
                        "Services are running. Press Ctrl+C to leave the deployment.\n"
                        "\nShutting down...\n"
                        "Goodbye!\n");

  // Both requests carried the key as a bearer credential.
  auto requests = leader->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/auth/verify");
  EXPECT_EQ(requests[1].target, "/api/v1/deployments/shop/spec");
  auto decoded = std::get<DeploymentJoinToken>(DeploymentJoinToken::decode(*token));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + decoded.key.expose());
  auto claims = api::verify_token(kSecret, decoded.key.expose());
  ASSERT_TRUE(claims.ok());
  EXPECT_GT(claims.value().exp, claims.value().iat);
}

TEST(DeploymentJoin, ServiceChoiceAndReplicaOverride) {
  auto leader = make_leader({{"shop", spec_json(kSpecYaml)}});
  Generator gen;
  auto token = gen.generate({"shop", leader->url(), "worker", {}});
  ASSERT_TRUE(token) << token.error().flat();
  EXPECT_NE(gen.out.find("API: " + leader->url() + "\nService: worker\n"), std::string::npos);

  Joiner by_token;
  ASSERT_TRUE(by_token.join(*token, std::nullopt, 2));
  EXPECT_EQ(by_token.containers(), (std::vector<std::string>{"worker/1", "worker/2"}));

  Joiner by_option;  // --service wins over the token's service
  ASSERT_TRUE(by_option.join(*token, "web", 0));
  EXPECT_EQ(by_option.containers(), (std::vector<std::string>{"web/1", "web/2"}));

  Joiner missing;
  auto status = missing.join(*token, "db");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Service 'db' not found in deployment");
  EXPECT_EQ(missing.platform.runtimes_created, 0);
}

TEST(DeploymentJoin, RefusedKeysAndSpecsStopBeforeAnythingRuns) {
  const std::string bad_name = std::string(kSpecYaml).replace(std::string(kSpecYaml).find("  web:"), 6, "  Web_1:");
  const std::string bad_init =
      std::string(kSpecYaml).replace(std::string(kSpecYaml).find("init.wait_tcp"), 13, "init.bogus");
  auto leader = make_leader({{"shop", spec_json(kSpecYaml)},
                             {"bad-names", spec_json(std::string(bad_name).replace(bad_name.find("shop"), 4,
                                                                                   "bad-names"))},
                             {"extra", R"({"version":"v1","deployment":"extra","surprise":1})"},
                             {"bad-init", spec_json(std::string(bad_init).replace(bad_init.find("shop"), 4,
                                                                                  "bad-init"))},
                             {"odd name/..?", R"({"version":"v1","deployment":"odd-name"})"}});
  auto key_for = [](const std::string& deployment, const core::Secret& secret, std::uint64_t issued,
                    std::uint64_t lifetime) {
    return api::create_token_at("join:" + deployment, {"reader"}, lifetime, secret, issued).value();
  };
  auto token_for = [&](const std::string& endpoint, const std::string& deployment, const std::string& key) {
    return DeploymentJoinToken{endpoint, deployment, core::Secret(key), std::nullopt}.encode();
  };
  const std::uint64_t now = api::unix_now();
  struct Case {
    const char* name;
    std::string token;
    std::string message;
    std::size_t requests;  // how many reached the leader
  };
  const std::vector<Case> cases = {
      {"key signed with another secret",
       token_for(leader->url(), "shop", key_for("shop", core::Secret("another-secret-another-secret-xx"), now, 3600)),
       "Authentication failed: 401 Unauthorized - {\"error\":\"invalid key\"}", 1},
      {"expired key", token_for(leader->url(), "shop", key_for("shop", kSecret, now - 7200, 3600)),
       "Authentication failed: 401 Unauthorized - {\"error\":\"invalid key\"}", 1},
      {"key for another deployment", token_for(leader->url(), "shop", key_for("other", kSecret, now, 3600)),
       "Failed to fetch deployment spec: 401 Unauthorized - {\"error\":\"invalid key\"}", 2},
      {"unknown deployment", token_for(leader->url(), "gone", key_for("gone", kSecret, now, 3600)),
       "Failed to fetch deployment spec: 404 Not Found - {\"error\":\"deployment not found\"}", 2},
      {"spec with an unknown member", token_for(leader->url(), "extra", key_for("extra", kSecret, now, 3600)),
       "Failed to parse deployment spec", 2},
      {"spec that fails validation", token_for(leader->url(), "bad-names", key_for("bad-names", kSecret, now, 3600)),
       "Invalid deployment spec", 2},
      {"init step that does not parse", token_for(leader->url(), "bad-init", key_for("bad-init", kSecret, now, 3600)),
       "Invalid init action: init.bogus", 2},
      {"remote API over plain http", token_for("http://192.0.2.1:3669", "shop", key_for("shop", kSecret, now, 3600)),
       "Refusing to send the deployment key to http://192.0.2.1:3669 over plain HTTP: use an https:// endpoint "
       "(plain http is allowed for loopback only)",
       0},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Joiner joiner;
    auto status = joiner.join(c.token);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(leader->requests().size() - seen, c.requests);
    seen = leader->requests().size();
    EXPECT_TRUE(joiner.containers().empty());
    EXPECT_EQ(joiner.platform.actions->runs("wait-db"), 0);
  }

  // A deployment name that needs escaping reaches the right spec.
  Joiner odd;
  ASSERT_TRUE(odd.join(token_for(leader->url(), "odd name/..?", key_for("odd name/..?", kSecret, now, 3600))));
  EXPECT_EQ(leader->requests().back().target, "/api/v1/deployments/odd%20name%2F..%3F/spec");
  EXPECT_NE(odd.out.find("Fetched deployment spec: 0 services\n"), std::string::npos);
}

// The built-in actions, as `join` runs them on the machine: a service's steps
// run here in order once before its first replica exists (each replica's start
// runs them again); the first failing step ends the join with its id, its
// service neither registered nor scaled, what ran before it left in place.
TEST(DeploymentJoin, InitStepsRunOnTheHostBeforeTheReplicas) {
  TempDir dir;
  const std::string trail = (dir / "trail").string();
  auto spec_for = [&](const std::string& deployment, const std::string& second_command) {
    return spec_json("version: v1\ndeployment: " + deployment + "\nservices:\n"
                     "  a-first:\n    image: {name: busybox:1.36}\n    scale: {mode: fixed, replicas: 1}\n"
                     "  web:\n    image: {name: nginx:1.25}\n    scale: {mode: fixed, replicas: 2}\n"
                     "    init:\n      steps:\n"
                     "        - {id: mark, uses: init.run, with: {command: \"echo mark >> " + trail + "\"}}\n"
                     "        - {id: second, uses: init.run, with: {command: \"" + second_command + "\"}}\n"
                     "        - {id: third, uses: init.run, with: {command: \"echo third >> " + trail + "\"}}\n");
  };
  auto leader = make_leader({{"shop", spec_for("shop", "true")}, {"broken", spec_for("broken", "exit 3")}});
  auto token_for = [&](const std::string& deployment) {
    auto key = api::create_token_at("join:" + deployment, {"reader"}, 3600, kSecret, api::unix_now()).value();
    return DeploymentJoinToken{leader->url(), deployment, core::Secret(key), std::nullopt}.encode();
  };

  {
    obs::testing::LogCapture logs;
    Joiner joiner;
    joiner.platform.builtin = agent::builtin_init_actions();
    auto joined = joiner.join(token_for("shop"), "web", 0);
    ASSERT_TRUE(joined) << joined.error().flat();
    EXPECT_NE(joiner.out.find("  Image pulled successfully\n"
                              "  Running 3 init step(s)...\n"
                              "    Step: mark\n"
                              "    Step: second\n"
                              "    Step: third\n"
                              "  Scaling to 2 replica(s)...\n"),
              std::string::npos)
        << joiner.out;
    // Once here, then once in each of the two replicas.
    EXPECT_EQ(korvan::testing::read_file(trail), "mark\nthird\nmark\nthird\nmark\nthird\n");
    std::vector<std::string> steps;
    for (const auto& e : logs.events()) {
      if (e.target != kJoinTarget) continue;
      if (e.message != "Running init step" && e.message != "Init step completed") continue;
      EXPECT_EQ(e.field("service"), "web");
      steps.push_back(e.message + " " + e.field("step").value_or("?"));
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Running init step mark", "Init step completed mark",
                                               "Running init step second", "Init step completed second",
                                               "Running init step third", "Init step completed third"}));
  }

  std::filesystem::remove(trail);
  Joiner failing;
  failing.platform.builtin = agent::builtin_init_actions();
  auto status = failing.join(token_for("broken"), std::nullopt, 0);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Init step 'second' failed");
  EXPECT_NE(status.error().flat().find("Command 'exit 3' failed with exit code 3"), std::string::npos)
      << status.error().flat();
  EXPECT_EQ(korvan::testing::read_file(trail), "mark\n") << "the step before stays done, the one after never ran";
  auto ids = core::block_on(failing.platform.runtime->list_containers("broken")).value();
  ASSERT_EQ(ids.size(), 1u) << "the service joined before keeps running; web has none";
  EXPECT_EQ(ids[0].service, "a-first");
  EXPECT_EQ(failing.out.find("Scaling to 2 replica(s)"), std::string::npos) << failing.out;
}

TEST(DeploymentJoin, TokensThatDoNotDecode) {
  Joiner joiner;
  auto status = joiner.join(DeploymentJoinToken{"http://127.0.0.1:1", "d", core::Secret("k"), std::nullopt}.encode() +
                            "\n");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Invalid join token: not valid base64");
  status = joiner.join("e30");  // {}
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Invalid join token: not valid JSON");
  EXPECT_EQ(status.error().causes().size(), 1u);
}

TEST(GenerateJoinToken, NeedsARealSigningSecret) {
  Generator gen;
  gen.env.signing_secret.reset();
  auto token = gen.generate({"shop", "http://127.0.0.1:3669", std::nullopt, {}});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "Failed to create join token key");
  gen.env.signing_secret = core::Secret("");
  EXPECT_FALSE(gen.generate({"shop", "http://127.0.0.1:3669", std::nullopt, {}}));

  // The spec's own API secret is used for its deployment.
  gen.env.signing_secret.reset();
  korvan::testing::write_file(gen.dir / "shop.korvan.yml",
                              std::string(kSpecYaml) + "api:\n  jwt_secret: spec-secret-spec-secret-spec-secret\n");
  token = gen.generate({std::nullopt, "http://127.0.0.1:3669", std::nullopt, {}});
  ASSERT_TRUE(token) << token.error().flat();
  auto decoded = std::get<DeploymentJoinToken>(DeploymentJoinToken::decode(*token));
  EXPECT_TRUE(api::verify_token(core::Secret("spec-secret-spec-secret-spec-secret"), decoded.key.expose()).ok());
}

TEST(GenerateJoinToken, ARemoteNodeIsNamedWithHttps) {
  Generator gen;
  NodeConfig c;
  c.node_id = "n";
  c.advertise_addr = "10.0.0.1";
  c.api_port = 8080;
  std::filesystem::create_directories(gen.dir / "node");
  ASSERT_TRUE(save_node_config(gen.dir / "node", c));
  auto token = gen.generate({"shop", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(token) << token.error().flat();
  // Plain http to another host would carry the key in clear, which `join` refuses.
  EXPECT_EQ(std::get<DeploymentJoinToken>(DeploymentJoinToken::decode(*token)).api_endpoint, "https://10.0.0.1:8080");
}

TEST(GenerateJoinToken, DefaultsWithoutSpecAndAutoInitialisesTheNode) {
  Generator gen;
  auto token = gen.generate({std::nullopt, std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(token) << token.error().flat();
  auto decoded = std::get<DeploymentJoinToken>(DeploymentJoinToken::decode(*token));
  EXPECT_EQ(decoded.deployment, "default");
  EXPECT_EQ(decoded.service, std::nullopt);
  // The probe routes to loopback, so the node advertises 127.0.0.1 and the
  // endpoint stays plain http, which `join` accepts for loopback.
  EXPECT_EQ(decoded.api_endpoint, "http://127.0.0.1:3669");
  EXPECT_NE(gen.out.find("Node not yet initialized. Auto-initializing with advertise address 127.0.0.1...\n"
                         "Initializing Korvan node as cluster leader...\n"),
            std::string::npos)
      << gen.out;
  EXPECT_TRUE(std::filesystem::exists(gen.dir / "node" / "node_config.json"));
  EXPECT_EQ(decoded.json().find("\"service\":null}"), decoded.json().size() - 15);

  // The second run finds the configuration and initialises nothing.
  token = gen.generate({"x", std::nullopt, std::nullopt, {}});
  ASSERT_TRUE(token);
  EXPECT_EQ(gen.out.find("Auto-initializing"), std::string::npos);

  Generator unroutable;
  unroutable.env.ip_probe = "not-an-address";
  auto failed = unroutable.generate({std::nullopt, std::nullopt, std::nullopt, {}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("Failed to detect local IP address"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(unroutable.dir / "node" / "node_config.json"));
}

}  // namespace
}  // namespace korvan::cli::node
