#include "agent/src/runtimes/docker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/testing/runtime_contract.hpp"
#include "agent/testing/test_util.hpp"
#include "observability/testing/log_capture.hpp"
#include "spec/src/types.hpp"
#include "testing/src/dockerd_fixture.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent::docker_test {
namespace {

using korvan::testing::TestHttpRequest;
using korvan::testing::TestHttpResponse;
using korvan::testing::TestHttpServer;
using nlohmann::json;

// ---------------------------------------------------------------------------
// A scripted engine on a Unix socket: answers by "METHOD path" (query cut
// off), records every request, and offers `api_version` in its ping.

struct ScriptedEngine {
  explicit ScriptedEngine(std::string api_version = "1.41")
      : server(dir / "engine.sock", [this, api_version](const TestHttpRequest& r) {
          const std::string path = r.target.substr(0, r.target.find('?'));
          if (path == "/_ping") {
            auto resp = TestHttpResponse::text(200, "OK");
            if (!api_version.empty()) resp.headers.emplace_back("Api-Version", api_version);
            return resp;
          }
          std::lock_guard lock(mu);
          auto it = answers.find(r.method + " " + path);
          if (it != answers.end()) return it->second;
          return fallback;
        }) {}

  void answer(const std::string& key, TestHttpResponse resp) {
    std::lock_guard lock(mu);
    answers[key] = std::move(resp);
  }
  // Targets of every request but the ping, in order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.target != "/_ping") out.push_back(r.method + " " + r.target);
    return out;
  }
  RuntimeSharedPtr runtime() {
    DockerConfig config;
    config.socket_path = (dir / "engine.sock").string();
    auto rt = core::block_on(make_docker_runtime(config));
    if (!rt) ADD_FAILURE() << rt.error().flat();
    return rt ? *rt : nullptr;
  }

  korvan::testing::TempDir dir;
  std::mutex mu;
  std::map<std::string, TestHttpResponse> answers;
  TestHttpResponse fallback = TestHttpResponse::text(404, R"({"message":"No such container: korvan.shop.api.10"})",
                                                     "application/json");
  TestHttpServer server;
};

ExecOutput exec_output(std::int32_t code, std::string out, std::string err) {
  ExecOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(out);
  o.stderr_text = std::move(err);
  return o;
}

std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

template <class T>
T value_or(core::Result<T> r, T fallback) {
  return r.has_value() ? std::move(*r) : std::move(fallback);
}

TestHttpResponse json_answer(int status, std::string body) {
  return TestHttpResponse::text(status, std::move(body), "application/json");
}

std::string frame(int stream, std::string_view payload) {
  std::string out(8, '\0');
  out[0] = static_cast<char>(stream);
  const auto n = static_cast<std::uint32_t>(payload.size());
  out[4] = static_cast<char>(n >> 24);
  out[5] = static_cast<char>(n >> 16);
  out[6] = static_cast<char>(n >> 8);
  out[7] = static_cast<char>(n);
  return out + std::string(payload);
}

TEST(DockerRuntime, ConnectsAtTheLowerApiVersion) {
  struct Case {
    const char* offered;
    std::string prefix;  // empty: refused
  };
  const Case cases[] = {{"1.41", "/v1.41/"}, {"1.60", "/v1.52/"}, {"1.40", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    ScriptedEngine engine(c.offered);
    if (!c.prefix.empty())
      engine.answer("GET " + c.prefix + "containers/korvan.web.1/json", json_answer(200, R"({"State":{"Status":"running"}})"));
    DockerConfig config;
    config.socket_path = (engine.dir / "engine.sock").string();
    auto rt = core::block_on(make_docker_runtime(config));
    if (c.prefix.empty()) {
      ASSERT_FALSE(rt.has_value());
      EXPECT_TRUE(rt.error().has(Errc::Internal));
      EXPECT_EQ(rt.error().message().rfind("Internal error: Docker ping failed: ", 0), 0u) << rt.error().message();
      EXPECT_NE(rt.error().flat().find("older than 1.41"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(rt.has_value()) << rt.error().flat();
    auto state = core::block_on((*rt)->container_state(ContainerId("web", 1)));
    ASSERT_TRUE(state.has_value()) << state.error().flat();
    EXPECT_EQ(engine.targets(), std::vector<std::string>{"GET " + c.prefix + "containers/korvan.web.1/json"});
  }

  // An engine whose ping names no version is asked for /version.
  ScriptedEngine quiet("");
  quiet.answer("GET /version", json_answer(200, R"({"ApiVersion":"1.43"})"));
  quiet.answer("GET /v1.43/containers/korvan.web.1/json", json_answer(200, R"({"State":{}})"));
  auto rt = quiet.runtime();
  ASSERT_TRUE(rt);
  EXPECT_TRUE(core::block_on(rt->container_state(ContainerId("web", 1))).has_value());

  // No daemon at all.
  korvan::testing::TempDir empty;
  DockerConfig missing;
  missing.socket_path = (empty / "none.sock").string();
  auto none = core::block_on(make_docker_runtime(missing));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("Internal error: Docker ping failed: ", 0), 0u) << none.error().message();
}

TEST(DockerRuntime, DockerHostChoosesTheSocket) {
  fakes::ScopedEnv env;
  struct Case {
    const char* host;  // nullptr: unset
    std::string socket;
  };
  const Case cases[] = {{"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
                        {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
                        {nullptr, "/var/run/docker.sock"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "unset");
    if (c.host) env.set("DOCKER_HOST", c.host);
    else env.unset("DOCKER_HOST");
    auto config = DockerConfig::from_env();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->socket_path, c.socket);
  }
}

// Every operation addresses the replica's container by name, with the query
// parameters in their fixed order.
TEST(DockerRuntime, RequestsNameTheReplicaAndFixTheirQueries) {
  ScriptedEngine engine;
  const std::string c = "/v1.41/containers/korvan.shop.api.10";
  engine.answer("POST /v1.41/containers/create", json_answer(201, R"({"Id":"abc","Warnings":[]})"));
  engine.answer("POST " + c + "/start", TestHttpResponse::text(304, ""));
  engine.answer("POST " + c + "/stop", TestHttpResponse::text(304, ""));
  engine.answer("DELETE " + c, TestHttpResponse::text(204, ""));
  engine.answer("GET " + c + "/logs", TestHttpResponse::text(200, frame(1, "hello\n") + frame(2, "oops\n"),
                                                             "application/vnd.docker.raw-stream"));
  engine.answer("GET " + c + "/stats", json_answer(200, R"({"cpu_stats":{"cpu_usage":{"total_usage":5000}}})"));
  engine.answer("POST " + c + "/wait", json_answer(200, R"({"StatusCode":3})"));
  engine.answer("GET /v1.41/images/busybox:1/json", json_answer(200, "{}"));
  engine.answer("POST /v1.41/images/create", json_answer(200, "{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n"));
  obs::testing::LogCapture logs;
  auto rt = engine.runtime();
  ASSERT_TRUE(rt);
  const ContainerId id("shop", "api", 10);
  spec::ServiceSpec spec;
  spec.image.name = "busybox:1";

  rt->set_replica_network(id, ReplicaNetwork{boost::asio::ip::make_address("10.200.0.1"), "shop.local"});
  core::block_on([&]() -> core::Task<void> {
    EXPECT_TRUE((co_await rt->create_container(id, spec)).has_value());
    EXPECT_TRUE((co_await rt->start_container(id)).has_value()) << "304: already running";
    EXPECT_TRUE((co_await rt->stop_container(id, core::Duration::from_millis(2900))).has_value());
    EXPECT_TRUE((co_await rt->stop_container(id, core::Duration::from_millis(500))).has_value());
    EXPECT_TRUE((co_await rt->remove_container(id)).has_value());
    auto text = co_await rt->container_logs(id, 100);
    EXPECT_EQ(value_or(std::move(text), std::string()), "hello\noops\n");
    auto lines = co_await rt->get_logs(id);
    EXPECT_EQ(value_or(std::move(lines), std::vector<std::string>{}), words({"hello", "oops"}));
    auto stats = co_await rt->get_container_stats(id);
    EXPECT_EQ(stats.has_value() ? stats->cpu_usage_usec : 0u, 5u);
    auto waited = co_await rt->wait_container(id);
    EXPECT_EQ(value_or(std::move(waited), -1), 3);
    EXPECT_TRUE((co_await rt->pull_image_with_policy("busybox:1", spec::PullPolicy::Never)).has_value());
    EXPECT_TRUE((co_await rt->pull_image("busybox:1")).has_value());
    EXPECT_TRUE((co_await rt->pull_image_with_policy("busybox:1", spec::PullPolicy::Always)).has_value());
  }());

  const std::vector<std::string> want = {
      "GET " + c + "/json",
      "POST /v1.41/containers/create?name=korvan.shop.api.10&platform=",
      "POST " + c + "/start",
      "POST " + c + "/stop?t=2",
      "POST " + c + "/stop?t=0",
      "DELETE " + c + "?v=false&force=true&link=false",
      "GET " + c + "/logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=100",
      "GET " + c + "/logs?follow=false&stdout=true&stderr=true&since=0&until=0&timestamps=false&tail=all",
      "GET " + c + "/stats?stream=false&one-shot=true",
      "POST " + c + "/wait?condition=not-running",
      "GET /v1.41/images/busybox:1/json",
      "POST /v1.41/images/create?fromImage=busybox&tag=1&platform=",
  };
  EXPECT_EQ(engine.targets(), want);
  // Each operation in its span; the plain pull holds the policy pull's.
  const std::vector<std::string> spans = {
      "create_container",       "start_container",    "stop_container", "stop_container",
      "remove_container",       "container_logs",     "get_logs",       "get_container_stats",
      "wait_container",         "pull_image_with_policy", "pull_image/pull_image_with_policy", "pull_image",
      "pull_image_with_policy",
  };
  EXPECT_EQ(logs.closed_spans("korvan_agent::runtimes::docker"), spans);
  for (const auto& e : logs.events()) {
    if (e.message != "close" || e.spans.back().name != "stop_container") continue;
    const auto& fields = e.spans.back().fields;
    std::vector<std::string> keys;
    for (const auto& f : fields) keys.push_back(f.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "timeout", "otel.name", "container.id", "service.name",
                                              "timeout_ms"}));
  }
  for (const auto& e : logs.events()) {
    if (e.message != "close" || e.spans.back().name != "pull_image") continue;
    EXPECT_EQ(e.spans.back().fields, (std::vector<std::pair<std::string, std::string>>{
                                         {"image", "busybox:1"}, {"otel.name", "image.pull"},
                                         {"container.image.name", "busybox:1"}}));
  }
  for (const auto& e : logs.events())
    if (e.message == "Connected to Docker daemon") {
      EXPECT_TRUE(e.fields.empty());
    }
  auto create = json::parse(engine.server.requests().at(2).body);
  EXPECT_EQ(create["HostConfig"]["Dns"], json::parse(R"(["10.200.0.1"])")) << "the replica's DNS server";
  EXPECT_EQ(create["HostConfig"]["DnsSearch"], json::parse(R"(["shop.local"])"));
  EXPECT_EQ(create["HostConfig"]["DnsOptions"], json::parse(R"(["ndots:4"])"));
}

// Every failed request becomes the agent error of its operation, with the
// daemon's status and message in the reason.
TEST(DockerRuntime, FailedRequestsBecomeAgentErrors) {
  ScriptedEngine engine;
  auto rt = engine.runtime();
  ASSERT_TRUE(rt);
  const ContainerId id("shop", "api", 10);
  spec::ServiceSpec spec;
  spec.image.name = "busybox:1";
  struct Case {
    const char* op;
    core::Result<int> result;
    Errc code;
    std::string text;
  };
  auto status_of = [](core::Status s) -> core::Result<int> {
    if (!s) return std::move(s).error();
    return 0;
  };
  auto drop = [](auto r) -> core::Result<int> {
    if (!r) return std::move(r).error();
    return 0;
  };
  const std::string gone = "Container 'korvan.shop.api.10' not found: ";
  const std::string daemon = "Docker responded with status code 404: No such container: korvan.shop.api.10";
  // Results first (g++ 12 cannot brace-initialise records with string
  // literals inside a coroutine), then the table they are checked against.
  std::vector<core::Result<int>> got;
  core::block_on([&]() -> core::Task<void> {
    got.push_back(status_of(co_await rt->create_container(id, spec)));
    got.push_back(status_of(co_await rt->start_container(id)));
    got.push_back(status_of(co_await rt->stop_container(id, core::Duration::from_secs(30))));
    got.push_back(status_of(co_await rt->remove_container(id)));
    got.push_back(drop(co_await rt->container_state(id)));
    got.push_back(drop(co_await rt->container_logs(id, 5)));
    got.push_back(drop(co_await rt->get_logs(id)));
    got.push_back(drop(co_await rt->get_container_stats(id)));
    got.push_back(drop(co_await rt->wait_container(id)));
    got.push_back(drop(co_await rt->get_container_pid(id)));
    got.push_back(drop(co_await rt->get_container_ip(id)));
    const std::vector<std::string> command{"true"};
    got.push_back(drop(co_await rt->exec(id, command)));
    got.push_back(status_of(co_await rt->pull_image_with_policy(spec.image.name, spec::PullPolicy::Always)));
    const std::string unsafe = "../../containers/x";
    got.push_back(status_of(co_await rt->pull_image(unsafe)));
  }());
  const std::vector<Case> cases = {
      {"create", got.at(0), Errc::CreateFailed, "Failed to create container 'korvan.shop.api.10': " + daemon},
      {"start", got.at(1), Errc::StartFailed, "Failed to start container 'korvan.shop.api.10': " + daemon},
      {"stop", got.at(2), Errc::NotFound, gone + "failed to stop container: " + daemon},
      {"remove", got.at(3), Errc::NotFound, gone + "failed to remove container: " + daemon},
      {"state", got.at(4), Errc::NotFound, gone + "failed to inspect container: " + daemon},
      {"logs", got.at(5), Errc::NotFound, gone + "failed to get logs: " + daemon},
      {"get_logs", got.at(6), Errc::NotFound, gone + "failed to get logs: " + daemon},
      {"stats", got.at(7), Errc::NotFound, gone + "failed to get stats: " + daemon},
      {"wait", got.at(8), Errc::NotFound, gone + "failed to wait for container: " + daemon},
      {"pid", got.at(9), Errc::NotFound, gone + "failed to inspect container: " + daemon},
      {"ip", got.at(10), Errc::NotFound, gone + "failed to inspect container: " + daemon},
      {"exec", got.at(11), Errc::NotFound, gone + "failed to create exec: " + daemon},
      {"pull", got.at(12), Errc::PullFailed, "Failed to pull image 'busybox:1': " + daemon},
      {"unsafe reference", got.at(13), Errc::PullFailed,
       "Failed to pull image '../../containers/x': invalid image reference"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_TRUE(c.result.error().has(c.code)) << c.result.error().flat();
    EXPECT_EQ(c.result.error().flat(), c.text);
  }
}

TEST(DockerRuntime, AnswersThatAreNotPlainFailures) {
  ScriptedEngine engine;
  const std::string c = "/v1.41/containers/korvan.web.1";
  engine.answer("GET " + c + "/json", json_answer(200, R"({"Id":"x"})"));
  engine.answer("GET " + c + "/stats", json_answer(200, ""));
  engine.answer("POST " + c + "/wait", json_answer(200, ""));
  engine.answer("POST /v1.41/images/create",
                json_answer(200, "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"}}\n"));
  auto rt = engine.runtime();
  ASSERT_TRUE(rt);
  const ContainerId id("web", 1);
  core::block_on([&]() -> core::Task<void> {
    auto state = co_await rt->container_state(id);
    KORVAN_CO_ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().flat(), "Internal error: Container korvan.web.1 has no state information");
    auto stats = co_await rt->get_container_stats(id);
    KORVAN_CO_ASSERT_FALSE(stats.has_value());
    EXPECT_EQ(stats.error().flat(), "Container 'korvan.web.1' not found: no stats available");
    auto waited = co_await rt->wait_container(id);
    KORVAN_CO_ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().flat(), "Container 'korvan.web.1' not found: wait stream closed unexpectedly");
    auto pulled = co_await rt->pull_image_with_policy("busybox:1", spec::PullPolicy::Always);
    KORVAN_CO_ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error().flat(), "Failed to pull image 'busybox:1': manifest unknown")
        << "an error message after a 200 fails the pull";
  }());
}

TEST(DockerRuntime, ExecReadsTheUpgradedStream) {
  ScriptedEngine engine;
  const std::string euro = "\xE2\x82\xAC";
  engine.answer("POST /v1.41/containers/korvan.web.1/exec", json_answer(201, R"({"Id":"e1"})"));
  TestHttpResponse upgraded;
  upgraded.raw = "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\nConnection: Upgrade\r\n"
                 "Upgrade: tcp\r\n\r\n" +
                 frame(1, "out " + euro.substr(0, 1)) + frame(2, "err\n") + frame(1, euro.substr(1) + "\n") +
                 frame(0, "ignored");
  engine.answer("POST /v1.41/exec/e1/start", upgraded);
  engine.answer("GET /v1.41/exec/e1/json", json_answer(200, R"({"ExitCode":3,"Running":false})"));
  auto rt = engine.runtime();
  ASSERT_TRUE(rt);
  auto out = core::block_on(rt->exec(ContainerId("web", 1), {"sh", "-c", "x"}));
  ASSERT_TRUE(out.has_value()) << out.error().flat();
  EXPECT_EQ(*out, (ExecOutput{3, "out " + euro + "\n", "err\n"}));
  auto seen = engine.server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"AttachStdout":true,"AttachStderr":true,"Cmd":["sh","-c","x"]})"));
  EXPECT_EQ(json::parse(seen[2].body), json::parse(R"({"Detach":false,"Tty":false,"OutputCapacity":null})"));
  EXPECT_EQ(seen[2].header("Upgrade"), "tcp");
  EXPECT_EQ(seen[2].header("Connection"), "Upgrade");
}

// ---------------------------------------------------------------------------
// A real Docker daemon.

constexpr const char* kImage = "korvan-busybox:latest";

// A container that runs until it is stopped and stops at once on SIGTERM
// (the main process of a container ignores signals it has no handler for).
spec::ServiceSpec long_running() {
  spec::ServiceSpec spec;
  spec.image.name = kImage;
  spec.command.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
  spec.command.args = std::vector<std::string>{"trap 'exit 0' TERM; while true; do sleep 0.1; done"};
  return spec;
}

// The shared daemon with the test image, and a runtime on it; skips (or fails
// under CI) when the machine cannot run one.
#define KORVAN_REQUIRE_DOCKERD()                                                         \
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");                                    \
  KORVAN_REQUIRE(korvan::testing::DockerdFixture::available(), "dockerd and its tools"); \
  auto& dockerd = korvan::testing::DockerdFixture::shared();                             \
  dockerd.load_busybox(kImage);                                                          \
  DockerConfig docker_config;                                                            \
  docker_config.socket_path = dockerd.socket().string();                                 \
  auto made = core::block_on(make_docker_runtime(docker_config));                        \
  ASSERT_TRUE(made.has_value()) << made.error().flat();                                  \
  RuntimeSharedPtr rt = *made

TEST(DockerRuntimeOnDockerd, MeetsTheRuntimeContract) {
  KORVAN_REQUIRE_DOCKERD();
  core::block_on([](RuntimeSharedPtr rt) -> core::Task<void> {
    co_await contract::check_lifecycle(*rt, ContainerId("contract", "svc", 1), long_running());
    co_await contract::check_unknown_identity(*rt, ContainerId("contract", "svc", 99));
  }(rt));
}

TEST(DockerRuntimeOnDockerd, OutputExecAndExitCodes) {
  KORVAN_REQUIRE_DOCKERD();
  fakes::ScopedEnv env;
  env.set("KORVAN_DOCKER_TEST_VALUE", "from-the-agent");
  core::block_on([](RuntimeSharedPtr rt) -> core::Task<void> {
    const ContainerId printer("out", "printer", 1);
    spec::ServiceSpec spec;
    spec.image.name = kImage;
    spec.env = {{"REF", "$E:KORVAN_DOCKER_TEST_VALUE"}, {"SECRET", "$S:kept"}};
    spec.command.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
    spec.command.args = std::vector<std::string>{
        "echo \"ref=$REF secret=$SECRET\"; echo oops >&2; printf 'no newline'; exit 7"};
    KORVAN_CO_ASSERT_TRUE((co_await rt->create_container(printer, spec)).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await rt->start_container(printer)).has_value());
    auto code = co_await rt->wait_container(printer);
    KORVAN_CO_ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 7);
    auto state = co_await rt->container_state(printer);
    EXPECT_EQ(value_or(std::move(state), ContainerState::pending()), ContainerState::exited(7));
    auto lines = co_await rt->get_logs(printer);
    KORVAN_CO_ASSERT_TRUE(lines.has_value());
    std::vector<std::string> sorted = *lines;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, words({"no newline", "oops", "ref=from-the-agent secret=$S:kept"}));
    auto tail = co_await rt->container_logs(printer, 1);
    KORVAN_CO_ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, "no newline");
    auto empty_tail = co_await rt->container_logs(printer, 0);
    EXPECT_EQ(value_or(std::move(empty_tail), std::string("x")), "");

    // Exec needs a running container.
    const ContainerId runner("out", "runner", 1);
    KORVAN_CO_ASSERT_TRUE((co_await rt->create_container(runner, long_running())).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await rt->start_container(runner)).has_value());
    const auto mixed = words({"sh", "-c", "echo one; echo two >&2; printf '\\377'; exit 3"});
    auto out = co_await rt->exec(runner, mixed);
    KORVAN_CO_ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, exec_output(3, "one\n\xEF\xBF\xBD", "two\n"));
    // The engine holds a replica to its pids limit (where the unified or
    // the v1 pids hierarchy shows the container's own cgroup).
    const auto pids = words({"sh", "-c", "cat /sys/fs/cgroup/pids.max 2>/dev/null || cat /sys/fs/cgroup/pids/pids.max"});
    auto limit = co_await rt->exec(runner, pids);
    EXPECT_EQ(value_or(std::move(limit), exec_output(-1, "", "")), exec_output(0, "4096\n", ""));
    const auto nothing = words({"true"});
    auto quiet = co_await rt->exec(runner, nothing);
    EXPECT_EQ(value_or(std::move(quiet), exec_output(-1, "", "")), exec_output(0, "", ""));
    const auto missing = words({"/no/such/program"});
    auto missing_program = co_await rt->exec(runner, missing);
    EXPECT_TRUE(missing_program.has_value() && missing_program->exit_code != 0);
    auto gone = co_await rt->exec(ContainerId("out", "nobody", 1), nothing);
    KORVAN_CO_ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().has(Errc::NotFound));
    EXPECT_NE(gone.error().flat().find("failed to create exec: "), std::string::npos);

    // Unresolvable references fail the creation before anything is sent.
    spec::ServiceSpec unresolved = spec;
    unresolved.env = {{"X", "$E:KORVAN_DOCKER_TEST_UNSET_VARIABLE"}};
    auto refused = co_await rt->create_container(ContainerId("out", "unresolved", 1), unresolved);
    EXPECT_FALSE(refused.has_value());

    for (const auto& id : std::vector<ContainerId>{printer, runner})
      EXPECT_TRUE((co_await rt->remove_container(id)).has_value());
  }(rt));
}

TEST(DockerRuntimeOnDockerd, ReplacesStaleContainersListsAndAddresses) {
  KORVAN_REQUIRE_DOCKERD();
  core::block_on([](RuntimeSharedPtr rt) -> core::Task<void> {
    const ContainerId first("listing", "web", 1);
    const ContainerId second("listing", "web", 2);
    auto spec = long_running();
    spec.endpoints.push_back({"http", spec::Protocol::Http, 8080});
    for (const auto& id : std::vector<ContainerId>{first, second}) {
      KORVAN_CO_ASSERT_TRUE((co_await rt->create_container(id, spec)).has_value());
      KORVAN_CO_ASSERT_TRUE((co_await rt->start_container(id)).has_value());
    }
    // Two replicas of one endpoint run side by side: no host port is taken.
    auto ip1 = co_await rt->get_container_ip(first);
    auto ip2 = co_await rt->get_container_ip(second);
    KORVAN_CO_ASSERT_TRUE(ip1.has_value() && ip1->has_value());
    KORVAN_CO_ASSERT_TRUE(ip2.has_value() && ip2->has_value());
    EXPECT_NE(**ip1, **ip2);
    EXPECT_EQ((*ip1)->to_string().rfind("172.30.", 0), 0u) << (*ip1)->to_string();

    // A second creation of a running replica replaces it.
    auto pid_before = co_await rt->get_container_pid(first);
    KORVAN_CO_ASSERT_TRUE((co_await rt->create_container(first, spec)).has_value());
    auto state = co_await rt->container_state(first);
    EXPECT_EQ(value_or(std::move(state), ContainerState::running()), ContainerState::pending());
    auto pid_after = co_await rt->get_container_pid(first);
    EXPECT_TRUE(pid_before.has_value() && pid_before->has_value());
    EXPECT_TRUE(pid_after.has_value() && !pid_after->has_value()) << "a created container has no process";

    auto listed = co_await rt->list_containers("listing");
    KORVAN_CO_ASSERT_TRUE(listed.has_value());
    const std::vector<ContainerId> both{first, second};
    EXPECT_EQ(*listed, both);
    auto others = co_await rt->list_containers("no-such-deployment");
    EXPECT_TRUE(others.has_value() && others->empty());

    // Life-cycle requests on a container that is not there.
    const ContainerId ghost("listing", "ghost", 1);
    auto started = co_await rt->start_container(ghost);
    EXPECT_TRUE(!started.has_value() && started.error().has(Errc::StartFailed));
    auto stopped = co_await rt->stop_container(ghost, core::Duration::from_secs(1));
    EXPECT_TRUE(!stopped.has_value() && stopped.error().flat().find("failed to stop container: ") != std::string::npos);
    auto waited = co_await rt->wait_container(ghost);
    EXPECT_TRUE(!waited.has_value() && waited.error().has(Errc::NotFound));

    for (const auto& id : std::vector<ContainerId>{first, second})
      EXPECT_TRUE((co_await rt->remove_container(id)).has_value());
  }(rt));
}

TEST(DockerRuntimeOnDockerd, PullsByPolicy) {
  KORVAN_REQUIRE_DOCKERD();
  core::block_on([](RuntimeSharedPtr rt) -> core::Task<void> {
    EXPECT_TRUE((co_await rt->pull_image(kImage)).has_value()) << "present: no pull";
    EXPECT_TRUE((co_await rt->pull_image_with_policy("127.0.0.1:1/absent:1", spec::PullPolicy::Never)).has_value());
    // A registry that does not answer (a closed loopback port).
    auto failed = co_await rt->pull_image("127.0.0.1:1/absent:1");
    KORVAN_CO_ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().has(Errc::PullFailed));
    EXPECT_EQ(failed.error().flat().rfind("Failed to pull image '127.0.0.1:1/absent:1': ", 0), 0u);
  }(rt));
}

// The same contract against podman's Docker-compatible API service, plus
// what differs there: the container's address is on podman's own network.
TEST(DockerRuntimeOnPodman, MeetsTheRuntimeContract) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root");
  KORVAN_REQUIRE(korvan::testing::PodmanFixture::available(), "podman and runc");
  auto& podman = korvan::testing::PodmanFixture::shared();
  podman.load_busybox(kImage);
  DockerConfig config;
  config.socket_path = podman.socket().string();
  auto made = core::block_on(make_docker_runtime(config));
  ASSERT_TRUE(made.has_value()) << made.error().flat();
  core::block_on([](RuntimeSharedPtr rt) -> core::Task<void> {
    co_await contract::check_lifecycle(*rt, ContainerId("contract", "pod", 1), long_running());
    co_await contract::check_unknown_identity(*rt, ContainerId("contract", "pod", 99));

    const ContainerId id("contract", "pod", 2);
    KORVAN_CO_ASSERT_TRUE((co_await rt->create_container(id, long_running())).has_value());
    KORVAN_CO_ASSERT_TRUE((co_await rt->start_container(id)).has_value());
    auto ip = co_await rt->get_container_ip(id);
    EXPECT_TRUE(ip.has_value() && ip->has_value()) << "podman's network gives the address";
    const auto both = words({"sh", "-c", "echo out; echo err >&2; exit 4"});
    auto out = co_await rt->exec(id, both);
    EXPECT_EQ(value_or(std::move(out), ExecOutput{}), exec_output(4, "out\n", "err\n"));
    EXPECT_TRUE((co_await rt->remove_container(id)).has_value());
  }(*made));
}

}  // namespace
}  // namespace korvan::agent::docker_test
