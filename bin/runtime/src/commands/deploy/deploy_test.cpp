// The deploy body on the in-memory mock runtime: the events of whole runs in
// order, dependency order and conditions, the embedded API's secret rule and
// the teardown after failures and interrupts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/src/mock_runtime.hpp"
#include "bin/runtime/src/commands/deploy/api_task.hpp"
#include "bin/runtime/src/commands/deploy/deploy_internal.hpp"
#include "core/src/http_client.hpp"
#include "core/src/process.hpp"
#include "observability/testing/log_capture.hpp"
#include "spec/src/reader.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

spec::DeploymentSpec parse(const std::string& yaml) {
  auto read = spec::read_spec(yaml);
  if (auto* error = std::get_if<spec::SpecError>(&read)) ADD_FAILURE() << "spec: " << error->to_string();
  return std::get<spec::DeploymentSpec>(std::move(read));
}

// The platform of these tests: the mock runtime, no overlay unless asked,
// listeners and overlay interfaces only recorded, waits shortened. Every
// call is noted in `calls` so that tests can check the teardown's order.
class TestPlatform final : public DeployPlatform {
 public:
  bool runtime_fails = false;
  bool overlay_fails = false;
  bool overlay_ok = false;
  std::string overlay_failure = "global overlay setup failed: wireguard-tools not found";
  // A port whose listener cannot bind (someone else holds it).
  std::optional<std::uint16_t> taken_port;
  std::optional<DnsFailure> dns_fails;
  bool autoscaler_fails = false;
  std::shared_ptr<agent::MockRuntime> runtime = std::make_shared<agent::MockRuntime>();
  std::shared_ptr<core::AsyncEvent> interrupt_event = std::make_shared<core::AsyncEvent>();

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  DeployTimings timings() const override {
    DeployTimings t;
    t.stabilize_limit = core::Duration::from_secs(10);
    t.stabilize_poll = core::Duration::from_millis(5);
    t.status_interval = core::Duration::from_millis(10);
    t.dependency_poll = core::Duration::from_millis(5);
    return t;
  }
  std::shared_ptr<core::AsyncEvent> interrupt() override { return interrupt_event; }

  core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime(const Cli&) override {
    if (runtime_fails) co_return core::Error::make("no back-end available");
    co_return agent::RuntimeSharedPtr(runtime);
  }
  core::Task<core::Result<std::unique_ptr<agent::OverlayManager>>> create_overlay(const std::string& d,
                                                                                  std::vector<std::string>) override {
    if (overlay_ok) {
      note("overlay up");
      co_return std::make_unique<agent::OverlayManager>(d);
    }
    co_return core::Error::make(overlay_failure);
  }
  core::Task<core::Result<std::string>> create_service_overlay(agent::OverlayManager&, const std::string& s) override {
    note("service overlay " + s);
    co_return "kv-" + s;
  }
  core::Task<core::Status> remove_overlay(agent::OverlayManager&) override {
    note("overlay removed");
    co_return core::ok();
  }
  core::Task<DnsOutcome> start_dns(core::SocketAddr listen, std::string zone,
                                   std::vector<core::SocketAddr>) override {
    if (dns_fails) co_return *dns_fails;
    auto server = overlay::DnsServer::create(listen, std::move(zone));
    if (!server) co_return DnsFailure{DnsFailure::Step::Create, server.error().message()};
    co_return std::move(*server);
  }
  core::Task<core::Status> add_routes(agent::ProxyManager&, const std::string& s, const spec::ServiceSpec&) override {
    note("routes " + s);
    co_return core::ok();
  }
  core::Task<core::Status> ensure_listener(agent::ProxyManager&, const spec::EndpointSpec& e,
                                           std::optional<core::IpAddr>) override {
    note("listen " + std::to_string(e.port));
    if (taken_port == e.port)
      co_return core::Error::make("Failed to bind to 0.0.0.0:" + std::to_string(e.port) + ": Address already in use");
    co_return core::ok();
  }
  core::Task<void> stop_listeners(agent::ProxyManager&) override {
    note("listeners stopped");
    co_return;
  }
  core::Task<void> run_supervisor(agent::ContainerSupervisorSharedPtr, std::shared_ptr<core::AsyncEvent> s) override {
    co_await s->wait();
    note("supervisor stopped");
  }
  core::Task<core::Result<std::uint32_t>> healthy_replicas(agent::ServiceManager& m, const std::string& s,
                                                            const spec::ServiceSpec&) override {
    auto count = co_await m.service_replica_count(s);
    if (!count) co_return std::move(count).error();
    co_return static_cast<std::uint32_t>(*count);
  }
  core::Task<std::optional<AutoscaleRun>> start_autoscaler(agent::ServiceManagerSharedPtr, agent::RuntimeSharedPtr,
                                                           std::vector<AutoscaleRegistration> services,
                                                           core::Duration) override {
    note("autoscaler " + std::to_string(services.size()));
    if (!autoscaler_fails) co_return std::nullopt;
    // A controller whose loop ends with an exception.
    AutoscaleRun run;
    run.registered = services.size();
    run.shutdown = std::make_shared<core::AsyncEvent>();
    run.task = core::spawn_abortable(
        co_await boost::asio::this_coro::executor,
        []() -> core::Task<void> {
          throw std::runtime_error("controller broke");
          co_return;
        }(),
        "autoscale controller");
    co_return run;
  }
  core::Task<std::size_t> sweep_containers(agent::Runtime&, const std::string&) override {
    note("sweep");
    co_return 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// One event as a short line, enough to compare whole runs.
std::string line(const DeployEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DeployEvent::DeploymentStarted>) {
          std::string names;
          for (const auto& s : e.services) names += " " + s.name;
          return "plan" + names;
        } else if constexpr (std::is_same_v<T, DeployEvent::InfraPhaseStarted>) {
          return "start " + std::string(to_string(e.phase));
        } else if constexpr (std::is_same_v<T, DeployEvent::InfraPhaseComplete>) {
          return "done " + std::string(to_string(e.phase)) + (e.success ? " ok" : " failed") +
                 (e.message ? " " + *e.message : "");
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceDeployStarted>) {
          return "deploy " + e.name;
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceRegistered>) {
          return "registered " + e.name;
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceScaling>) {
          return "scaling " + e.name + " " + std::to_string(e.target_replicas);
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceReplicaUpdate>) {
          return "replicas " + e.name;
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceDeployComplete>) {
          return "complete " + e.name + " " + std::to_string(e.replicas);
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceFailed>) {
          return "failed " + e.name + ": " + e.error;
        } else if constexpr (std::is_same_v<T, DeployEvent::DeploymentRunning>) {
          std::string counts;
          for (const auto& s : e.services) counts += " " + s.name + "=" + std::to_string(s.replicas);
          return "running" + counts;
        } else if constexpr (std::is_same_v<T, DeployEvent::StatusTick>) {
          return "tick";
        } else if constexpr (std::is_same_v<T, DeployEvent::ShutdownStarted>) {
          return "shutdown";
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceStopping>) {
          return "stopping " + e.name;
        } else if constexpr (std::is_same_v<T, DeployEvent::ServiceStopped>) {
          return "stopped " + e.name;
        } else if constexpr (std::is_same_v<T, DeployEvent::ShutdownComplete>) {
          return "shutdown complete";
        } else {
          return std::string(e.level == DeployLogLevel::Warn ? "warn " : "log ") + e.message;
        }
      },
      event.value);
}

struct RunResult {
  core::Status status;
  std::vector<std::string> events;  // without status ticks and replica updates
  std::size_t containers_left = 0;
};

// Runs the body to its end. A consumer thread collects the events; when
// `interrupt_on` is not empty it raises the interrupt as soon as an event
// line starting with that text arrives.
// `view`: the terminal view's shutdown request (a run shown in the view);
// null for plain output.
RunResult run(TestPlatform& platform, const spec::DeploymentSpec& spec, DeployMode mode,
              const std::string& interrupt_on = "", Cli cli = {}, ViewShutdownRequest view = nullptr) {
  auto [sender, receiver] = make_deploy_channel();
  RunResult result;
  std::thread consumer([&, rx = std::move(receiver)]() mutable {
    while (auto event = rx.recv()) {
      std::string text = line(*event);
      if (!interrupt_on.empty() && text.rfind(interrupt_on, 0) == 0) platform.interrupt_event->set();
      if (text == "tick" || text.rfind("replicas ", 0) == 0) continue;
      result.events.push_back(std::move(text));
    }
  });
  result.status = core::block_on(
      [](TestPlatform& p, DeploySender tx, Cli c, spec::DeploymentSpec s, DeployMode m,
         ViewShutdownRequest v) -> core::Task<core::Status> {
        co_return co_await deploy_services_on(p, std::move(tx), c, std::move(s), m, std::move(v));
      }(platform, std::move(sender), cli, spec, mode, std::move(view)));
  consumer.join();
  result.containers_left = core::block_on(platform.runtime->container_count());
  return result;
}

const char* kTwoServices = R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  web:
    image: {name: busybox}
    endpoints:
      - {name: http, protocol: http, port: 18080, expose: public}
      - {name: raw, protocol: tcp, port: 19090}
    scale: {mode: fixed, replicas: 2}
    depends:
      - {service: db, condition: started, timeout: 5s}
  db:
    image: {name: busybox}
    scale: {mode: fixed, replicas: 1}
)";

TEST(DeployRun, ForegroundRunThenCtrlCReportsEveryStepInOrder) {
  TestPlatform platform;
  platform.overlay_ok = true;
  auto result = run(platform, parse(kTwoServices), DeployMode::Foreground, "running");
  ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
  const std::vector<std::string> expected = {
      "start Container Runtime",
      "done Container Runtime ok",
      "start Overlay Network",
      "done Overlay Network ok global overlay created",
      "start DNS Server",
      "done DNS Server ok 127.0.0.1:15353",
      "start Proxy Manager",
      "done Proxy Manager ok",
      "start Container Supervisor",
      "done Container Supervisor ok",
      // The dependency goes first, whatever the names' order.
      "plan db web",
      "deploy db",
      "registered db",
      "scaling db 1",
      "complete db 1",
      "deploy web",
      "registered web",
      "scaling web 2",
      "complete web 2",
      "log Waiting for services to stabilize...",
      "running db=1 web=2",
      "shutdown",
      // Dependents stop first: web, which needs db, before db.
      "stopping web",
      "stopped web",
      "stopping db",
      "stopped db",
      "shutdown complete",
  };
  EXPECT_EQ(result.events, expected);
  EXPECT_EQ(result.containers_left, 0u);
  // Only the HTTP endpoint gets a listener; the supervisor is stopped before
  // the services and the overlay goes last.
  const std::vector<std::string> calls = {"sweep", "overlay up",  "service overlay db", "routes db",
                                          "service overlay web", "routes web", "listen 18080",
                                          "supervisor stopped", "sweep", "listeners stopped",
                                          "overlay removed"};
  EXPECT_EQ(platform.calls(), calls);
}

TEST(DeployRun, DetachReturnsWithReplicasRunning) {
  TestPlatform platform;
  Cli cli;
  cli.host_network = true;
  auto result = run(platform, parse(kTwoServices), DeployMode::Detach, "", cli);
  ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
  ASSERT_GE(result.events.size(), 2u);
  EXPECT_EQ(result.events[3], "done Overlay Network ok skipped (--host-network)");
  EXPECT_EQ(result.events[result.events.size() - 2], "running db=1 web=2");
  EXPECT_EQ(result.events.back(), "log Services running. Detaching.");
  EXPECT_EQ(result.containers_left, 3u);
}

// Under host networking the replica binds its endpoint's port itself: the
// proxy gets no route and no listener that would take the port first.
TEST(DeployRun, HostNetworkLeavesEndpointPortsToTheReplica) {
  TestPlatform platform;
  Cli cli;
  cli.host_network = true;
  auto result = run(platform, parse(R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  web:
    image: {name: busybox}
    endpoints: [{name: http, protocol: http, port: 18080, expose: public}]
    scale: {mode: fixed, replicas: 1}
)"),
                    DeployMode::Detach, "", cli);
  ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
  EXPECT_EQ(result.events[result.events.size() - 2], "running web=1");
  const std::vector<std::string> calls = {"sweep"};
  EXPECT_EQ(platform.calls(), calls);
}

TEST(DeployRun, EarlyFailures) {
  struct Case {
    const char* name;
    bool runtime_fails;
    const char* yaml;
    std::string overlay_failure;
    const char* message;
    std::vector<std::string> events;
  };
  const char* no_endpoints = R"(
version: v1
deployment: quiet
api: {enabled: false}
services:
  worker: {image: {name: busybox}, scale: {mode: manual}}
)";
  const std::vector<Case> cases = {
      {"runtime", true, kTwoServices, "", "Failed to create container runtime",
       {"start Container Runtime"}},
      {"overlay required, tools missing", false, kTwoServices,
       "global overlay setup failed: wireguard-tools not found",
       "Overlay network required but failed to initialize: global overlay setup failed: wireguard-tools not "
       "found. Services with endpoints need overlay networking: [web]. WireGuard auto-installation failed. "
       "Install manually (apt install wireguard-tools) or use --host-network flag.",
       {"start Container Runtime", "done Container Runtime ok", "start Overlay Network",
        "done Overlay Network failed global overlay setup failed: wireguard-tools not found"}},
      // Any other cause is named, without advice about installing.
      {"overlay required, another cause", false, kTwoServices,
       "global overlay setup failed: Failed to configure global overlay: wireguard-go refused the configuration "
       "(errno=-22)",
       "Overlay network required but failed to initialize: global overlay setup failed: Failed to configure "
       "global overlay: wireguard-go refused the configuration (errno=-22). Services with endpoints need overlay "
       "networking: [web]. Fix the cause above or use --host-network flag.",
       {"start Container Runtime", "done Container Runtime ok", "start Overlay Network",
        "done Overlay Network failed global overlay setup failed: Failed to configure global overlay: "
        "wireguard-go refused the configuration (errno=-22)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform platform;
    platform.runtime_fails = c.runtime_fails;
    if (!c.overlay_failure.empty()) platform.overlay_failure = c.overlay_failure;
    auto result = run(platform, parse(c.yaml), DeployMode::Foreground);
    ASSERT_FALSE(result.status.has_value());
    EXPECT_EQ(result.status.error().message(), c.message);
    EXPECT_EQ(result.events, c.events);
  }
  // Without services that have endpoints a missing overlay is no obstacle.
  TestPlatform platform;
  auto result = run(platform, parse(no_endpoints), DeployMode::Detach);
  ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
  EXPECT_EQ(result.events.back(), "log Services running. Detaching.");
}

TEST(DeployRun, DnsFailuresAreReportedByStepAndTheRunGoesOn) {
  using Step = DeployPlatform::DnsFailure::Step;
  struct Case {
    const char* name;
    Step step;
    std::string event;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"create", Step::Create, "done DNS Server failed create failed: Address in use",
       "WARN Failed to create DNS server: Address in use"},
      {"start", Step::Start, "done DNS Server failed start failed: Address in use",
       "WARN Failed to start DNS server: Address in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform platform;
    platform.dns_fails = DeployPlatform::DnsFailure{c.step, "Address in use"};
    Cli cli;
    cli.host_network = true;
    obs::testing::LogCapture logs;
    auto result = run(platform, parse(kTwoServices), DeployMode::Detach, "", cli);
    ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
    ASSERT_GE(result.events.size(), 6u);
    EXPECT_EQ(result.events[5], c.event);
    EXPECT_EQ(result.events[result.events.size() - 2], "running db=1 web=2");
    auto messages = logs.messages("korvan_runtime::commands::deploy");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.log), 1) << ::testing::PrintToString(messages);
  }
}

TEST(DeployRun, AnAutoscalerThatEndedBadlyIsReportedAtTeardown) {
  TestPlatform platform;
  platform.autoscaler_fails = true;
  Cli cli;
  cli.host_network = true;
  obs::testing::LogCapture logs;
  ::testing::internal::CaptureStderr();
  auto result = run(platform, parse(R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  web: {image: {name: busybox}, scale: {mode: adaptive, min: 1, max: 3}}
)"),
                    DeployMode::Foreground, "running", cli);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.status.has_value()) << result.status.error().message();
  const auto messages = logs.messages("korvan_runtime::commands::deploy");
  auto at = std::find(messages.begin(), messages.end(), "WARN Autoscale handle join error");
  ASSERT_NE(at, messages.end()) << ::testing::PrintToString(messages);
  EXPECT_EQ(*(at + 1), "INFO Autoscale controller stopped");
  for (const auto& e : logs.events())
    if (e.message == "Autoscale handle join error") {
      EXPECT_EQ(e.field("error"), "controller broke");
    }
}

TEST(DeployRun, FailedServiceIsReportedOnceAndTheRestIsTornDown) {
  const char* yaml = R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  backup:
    rtype: cron
    schedule: "not a schedule"
    image: {name: busybox}
    scale: {mode: manual}
  web: {image: {name: busybox}, scale: {mode: fixed, replicas: 1}}
)";
  TestPlatform platform;
  Cli cli;
  cli.host_network = true;
  auto result = run(platform, parse(yaml), DeployMode::Foreground, "", cli);
  ASSERT_FALSE(result.status.has_value());
  // No scheduler runs cron jobs: the service is refused before its schedule
  // is even looked at.
  const std::string failure =
      "Failed to register service: Configuration error: Cron scheduler not configured for cron job 'backup'";
  // The progress event carries the reason; the plain run's report names
  // the service only.
  EXPECT_EQ(result.status.error().message(), "Deployment completed with 1 failed service(s): backup");
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "failed backup: " + failure), 1);
  EXPECT_EQ(result.events.back(), "shutdown complete");
  EXPECT_EQ(result.containers_left, 0u);

  // Shown in the view, whose lines are gone once it closes: the report
  // keeps the reason.
  TestPlatform viewed;
  auto in_view = run(viewed, parse(yaml), DeployMode::Foreground, "", cli, std::make_shared<core::AsyncEvent>());
  ASSERT_FALSE(in_view.status.has_value());
  EXPECT_EQ(in_view.status.error().message(), "Deployment completed with 1 failed service(s):\n  - backup: " + failure);
  EXPECT_EQ(std::count(in_view.events.begin(), in_view.events.end(), "failed backup: " + failure), 1);
}

TEST(DeployRun, ListenerThatCannotBindFailsItsServiceBeforeScaling) {
  TestPlatform platform;
  platform.overlay_ok = true;
  platform.taken_port = 18080;
  auto result = run(platform, parse(kTwoServices), DeployMode::Foreground, "");
  ASSERT_FALSE(result.status.has_value());
  const std::string failure = "Failed to bind to 0.0.0.0:18080: Address already in use";
  EXPECT_EQ(result.status.error().message(), "Deployment completed with 1 failed service(s): web");
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "failed web: " + failure), 1);
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "scaling web 2"), 0)
      << "a service whose endpoint nothing serves is not started";
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "complete db 1"), 1);
  EXPECT_EQ(result.events.back(), "shutdown complete");
  EXPECT_EQ(result.containers_left, 0u);
}

TEST(DeployRun, DependencyConditionNotMetAppliesOnTimeout) {
  // `db` scales manually, so it never has a healthy replica.
  const char* yaml = R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  db: {image: {name: busybox}, scale: {mode: manual}}
  web:
    image: {name: busybox}
    scale: {mode: fixed, replicas: 1}
    depends:
      - {service: db, condition: healthy, timeout: 30ms, on_timeout: ACTION}
)";
  struct Case {
    const char* action;
    bool fails;
    bool warns;
  };
  for (const Case& c : {Case{"fail", true, false}, Case{"warn", false, true}, Case{"continue", false, false}}) {
    SCOPED_TRACE(c.action);
    std::string text = yaml;
    text.replace(text.find("ACTION"), 6, c.action);
    TestPlatform platform;
    Cli cli;
    cli.host_network = true;
    auto result = run(platform, parse(text), DeployMode::Detach, "", cli);
    const std::string why = "Dependency 'db' of service 'web' was not healthy within 30ms";
    EXPECT_EQ(!result.status.has_value(), c.fails);
    if (c.fails) {
      EXPECT_EQ(result.status.error().message(), "Deployment completed with 1 failed service(s): web");
      EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "failed web: " + why), 1);
    }
    const bool warned =
        std::find(result.events.begin(), result.events.end(), "warn " + why + "; continuing") != result.events.end();
    EXPECT_EQ(warned, c.warns);
    EXPECT_EQ(result.containers_left, c.fails ? 0u : 1u);
  }
}

TEST(DeployRun, InterruptWhileWaitingForADependencyTearsDown) {
  const char* yaml = R"(
version: v1
deployment: shop
api: {enabled: false}
services:
  db: {image: {name: busybox}, scale: {mode: fixed, replicas: 1}}
  queue: {image: {name: busybox}, scale: {mode: manual}}
  web:
    image: {name: busybox}
    scale: {mode: fixed, replicas: 1}
    depends:
      - {service: queue, condition: ready, timeout: ~}
)";
  TestPlatform platform;
  Cli cli;
  cli.host_network = true;
  auto result = run(platform, parse(yaml), DeployMode::Foreground, "registered web", cli);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().message(), "Deployment interrupted before it was running");
  EXPECT_EQ(result.events.back(), "shutdown complete");
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "stopped db"), 1);
  EXPECT_EQ(result.containers_left, 0u);
}

TEST(DeployRun, InterruptDuringAPullCancelsItAndTearsDown) {
  TestPlatform platform;
  Cli cli;
  cli.host_network = true;
  auto result = run(platform, parse(kTwoServices), DeployMode::Foreground, "scaling web", cli);
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().message(), "Deployment interrupted before it was running");
  // The scale of `web` never completes: its pull was cancelled.
  EXPECT_EQ(std::count(result.events.begin(), result.events.end(), "complete web 2"), 0);
  EXPECT_EQ(result.events.back(), "shutdown complete");
  EXPECT_EQ(result.containers_left, 0u);
}

TEST(DeploymentOrder, DependenciesFirstTiesByName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> services;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"no dependencies", {{"c", {}}, {"a", {}}, {"b", {}}}, {"a", "b", "c"}},
      {"chain against name order", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {"c", "b", "a"}},
      {"diamond", {{"app", {"db", "cache"}}, {"db", {}}, {"cache", {"db"}}, {"zz", {}}}, {"db", "cache", "app", "zz"}},
      {"freed service waits for its name turn", {{"b", {"a"}}, {"a", {}}, {"c", {}}}, {"a", "b", "c"}},
      {"unknown dependency ignored", {{"a", {"ghost"}}}, {"a"}},
      {"cycle goes last by name", {{"x", {"y"}}, {"y", {"x"}}, {"a", {}}}, {"a", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spec::DeploymentSpec spec;
    for (const auto& [name, deps] : c.services) {
      spec::ServiceSpec s;
      for (const auto& d : deps) s.depends.push_back(spec::DependsSpec{d});
      spec.services[name] = s;
    }
    EXPECT_EQ(deployment_order(spec), c.order);
  }
}

TEST(EmbeddedApi, SecretRule) {
  struct Case {
    const char* bind;
    std::optional<std::string> secret;
    std::optional<std::string> error;  // set: refused with this message
    const char* bound;                 // the address it binds otherwise
  };
  const std::string long_secret(32, 'k');
  const std::vector<Case> cases = {
      {"0.0.0.0:3669", std::nullopt, std::nullopt, "127.0.0.1:3669"},
      {"[::]:3669", std::nullopt, std::nullopt, "127.0.0.1:3669"},
      {"0.0.0.0:3669", "", "API signing secret is empty; the API server is not started", ""},
      {"127.0.0.1:3669", "", "API signing secret is empty; the API server is not started", ""},
      {"0.0.0.0:3669", std::string(31, 'k'),
       "API signing secret is shorter than 32 bytes, too short for bind address 0.0.0.0:3669; the API server is not "
       "started",
       ""},
      {"0.0.0.0:3669", long_secret, std::nullopt, "0.0.0.0:3669"},
      {"127.0.0.1:3669", "short", std::nullopt, "127.0.0.1:3669"},
      {"[::1]:3669", "short", std::nullopt, "[::1]:3669"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " " + c.secret.value_or("<none>"));
    auto bind = api::SocketAddress::parse(c.bind);
    ASSERT_TRUE(bind.has_value());
    std::optional<core::Secret> secret;
    if (c.secret) secret = core::Secret(*c.secret);
    auto choice = choose_embedded_api(*bind, secret, true);
    if (c.error) {
      ASSERT_FALSE(choice.has_value());
      EXPECT_EQ(choice.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(choice.has_value()) << choice.error().message();
    EXPECT_EQ(choice->config.bind.to_string(), c.bound);
    EXPECT_EQ(choice->default_secret, !c.secret.has_value());
  }
}

// A listener on 127.0.0.1:`port` that accepts nothing: the port is taken.
class PortHolder {
 public:
  explicit PortHolder(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 4) != 0)
      ADD_FAILURE() << "Failed to hold port " << port;
  }

 private:
  core::UniqueFd fd_;
};

TEST(EmbeddedApi, PhaseOutcomesAndServingUntilTeardown) {
  const int port = testing::free_port();
  const std::string base = R"(
version: v1
deployment: shop
services:
  web: {image: {name: busybox}, scale: {mode: fixed, replicas: 1}}
api:
)";
  struct Case {
    std::string api;
    core::Status expected;
    std::vector<std::string> events;  // the API phase's events and what follows at once
    bool port_taken = false;          // another process listens on the port first
  };
  const std::string p = std::to_string(port);
  const std::vector<Case> cases = {
      {"  {bind: \"0.0.0.0:" + p + "\", swagger: false}", core::ok(),
       {"start API Server", "warn Using default JWT secret - NOT SAFE FOR PRODUCTION",
        "done API Server ok bind=127.0.0.1:" + p + ", swagger=false", "plan web"}},
      {"  {bind: \"0.0.0.0:" + p + "\", jwt_secret: \"\"}", core::ok(),
       {"start API Server", "done API Server failed API signing secret is empty; the API server is not started",
        "plan web"}},
      // The secret's warning comes before the address is checked.
      {"  {bind: \"localhost:" + p + "\"}", core::Error::make("Invalid API bind address: localhost:" + p),
       {"start API Server", "warn Using default JWT secret - NOT SAFE FOR PRODUCTION", "shutdown"}},
      // A port already in use fails the phase with the reason; the deployment
      // goes on without an API.
      {"  {bind: \"127.0.0.1:" + p + "\"}", core::ok(),
       {"start API Server", "warn Using default JWT secret - NOT SAFE FOR PRODUCTION",
        "done API Server failed Failed to bind 127.0.0.1:" + p + ": Address already in use (os error 98)",
        "plan web"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    std::optional<PortHolder> holder;
    if (c.port_taken) holder.emplace(port);
    TestPlatform platform;
    Cli cli;
    cli.host_network = true;
    // Interrupt once the deployment runs; before that, ask the API whether it answers.
    std::atomic<bool> answered{false};
    auto [sender, receiver] = make_deploy_channel();
    std::vector<std::string> events;
    std::thread consumer([&, rx = std::move(receiver)]() mutable {
      while (auto event = rx.recv()) {
        std::string text = line(*event);
        if (text.rfind("running", 0) == 0) {
          auto got = testing::run_command({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                           "http://127.0.0.1:" + p + "/health/live"});
          answered = got.out == "200";
          platform.interrupt_event->set();
        }
        if (text != "tick" && text.rfind("replicas ", 0) != 0) events.push_back(std::move(text));
      }
    });
    auto status = core::block_on(
        [](TestPlatform& pl, DeploySender tx, Cli cl, spec::DeploymentSpec s) -> core::Task<core::Status> {
          co_return co_await deploy_services_on(pl, std::move(tx), cl, std::move(s), DeployMode::Foreground, nullptr);
        }(platform, std::move(sender), cli, parse(base + c.api + "\n")));
    consumer.join();
    EXPECT_EQ(status.has_value(), c.expected.has_value());
    if (!status.has_value() && !c.expected.has_value()) {
      EXPECT_EQ(status.error().message(), c.expected.error().message());
    }
    auto at = std::find(events.begin(), events.end(), "start API Server");
    ASSERT_NE(at, events.end());
    std::vector<std::string> phase(at, at + std::min<std::ptrdiff_t>(events.end() - at, c.events.size()));
    EXPECT_EQ(phase, c.events);
    const bool served = c.events.size() > 2 && c.events[2].find("done API Server ok") == 0;
    EXPECT_EQ(answered.load(), served);
    // After the teardown the port is free again.
    holder.reset();
    EXPECT_NE(testing::run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://127.0.0.1:" + p + "/health/live"})
                  .out,
              "200");
  }
}

}  // namespace
}  // namespace korvan::cli
