#include "bin/runtime/src/deploy_tui/plain_printer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace korvan::cli {
namespace {

struct Captured {
  std::string out;
  std::string err;
};

std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Prints `events` with the printer body on its own thread, as the program does.
Captured print(std::vector<DeployEvent> events, bool colour) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto [tx, rx] = make_deploy_channel();
  std::thread t([rx = std::move(rx), colour, out, err]() mutable { run_plain_printer(std::move(rx), colour, out, err); });
  for (auto& e : events) EXPECT_TRUE(tx.send(std::move(e)));
  tx.reset();
  t.join();
  return {slurp(out), slurp(err)};
}

TEST(PlainPrinter, LinesPerEvent) {
  using E = DeployEvent;
  struct Case {
    std::string name;
    std::vector<DeployEvent> events;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"empty plan", {E::DeploymentStarted{"demo", "v1", {}}},
       "\n=== Deployment Plan ===\nDeployment: demo\nVersion: v1\nServices: 0\n\n", ""},
      {"infra phases",
       {E::InfraPhaseStarted{InfraPhase::DnsServer},
        E::InfraPhaseComplete{InfraPhase::OverlayNetwork, true, "skipped (--host-network)"},
        E::InfraPhaseComplete{InfraPhase::ApiServer, false, std::nullopt},
        E::InfraPhaseComplete{InfraPhase::ProxyManager, false, "port in use"}},
       "-> Starting DNS Server...\n  v Overlay Network (skipped (--host-network))\n  x API Server failed\n"
       "  x Proxy Manager failed: port in use\n",
       ""},
      {"service progress",
       {E::ServiceDeployStarted{"web"}, E::ServiceRegistered{"web"}, E::ServiceScaling{"web", 3},
        E::ServiceReplicaUpdate{"web", 1, 3}, E::ServiceReplicaUpdate{"web", 3, 3}, E::ServiceDeployComplete{"web", 3},
        E::ServiceFailed{"db", "pull failed"}},
       "\n-> Deploying service: web\n  v web registered\n  -> Scaling web to 3 replica(s)...\n"
       "  .. web 1/3 replicas\n  v web running (3 replicas)\n",
       "  x db FAILED: pull failed\n"},
      {"summary and shutdown",
       {E::DeploymentRunning{{}}, E::DeploymentRunning{{{"web", 2}}}, E::StatusTick{{{"web", 2, 2, ServiceHealth::Healthy}}},
        E::ShutdownStarted{}, E::ServiceStopping{"web"}, E::ServiceStopped{"web"}, E::ShutdownComplete{}},
       "\n=== Deployment Summary ===\n\n  No services running.\n\nServices running. Press Ctrl+C to stop.\n"
       "\n=== Deployment Summary ===\n\n  Running services:\n    v web (2 replicas)\n\n"
       "Services running. Press Ctrl+C to stop.\n\nShutting down...\n  -> Stopping web...\n  v web stopped\n"
       "Shutdown complete.\n",
       ""},
      // The command returns with the deployment running: nothing waits for Ctrl+C.
      {"detached summary",
       {E::DeploymentRunning{{{"web", 2, 2}}, false}, E::Log{"Services running. Detaching.", DeployLogLevel::Info}},
       "\n=== Deployment Summary ===\n\n  Running services:\n    v web (2 replicas)\n\nServices running. Detaching.\n",
       ""},
      {"checked services: running is not passing",
       {E::ServiceReplicaUpdate{"u", 2, 2, 0}, E::ServiceReplicaUpdate{"ok", 2, 2, 2},
        E::ServiceReplicaUpdate{"half", 1, 2, 1},
        E::DeploymentRunning{{{"u", 2, 2, 0}, {"ok", 2, 2, 2}, {"half", 1, 2, 1}, {"plain", 2, 2}}}},
       "  .. u 2/2 running, 0 healthy\n  .. half 1/2 running, 1 healthy\n"
       "\n=== Deployment Summary ===\n\n  Running services:\n    x u (2/2 running, 0 healthy)\n"
       "    v ok (2 replicas)\n    x half (1/2 running, 1 healthy)\n    v plain (2 replicas)\n\n"
       "Services running. Press Ctrl+C to stop.\n",
       ""},
      {"log levels",
       {E::Log{"Stopping deployment: demo", DeployLogLevel::Info}, E::Log{"careful", DeployLogLevel::Warn},
        E::Log{"broken", DeployLogLevel::Error}},
       "Stopping deployment: demo\nWARNING: careful\n", "ERROR: broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = print(c.events, false);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// A write that fails ends the printer with its errno, and says which stream
// failed: the command's report names that stream.
TEST(PlainPrinter, NamesTheStreamThatFailed) {
  using E = DeployEvent;
  struct Case {
    const char* name;
    bool out_full;
    bool err_full;
    std::vector<DeployEvent> events;
    int error;
    bool on_err;
  };
  const std::vector<Case> cases = {
      {"output full", true, false, {E::ServiceDeployStarted{"web"}}, ENOSPC, false},
      {"error stream full", false, true, {E::ServiceDeployStarted{"web"}, E::ServiceFailed{"web", "pull failed"}}, ENOSPC,
       true},
      {"error stream full, an error log line", false, true,
       {E::Log{"it broke", DeployLogLevel::Error}}, ENOSPC, true},
      {"nothing fails", false, false, {E::ServiceDeployStarted{"web"}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* out = c.out_full ? std::fopen("/dev/full", "w") : std::tmpfile();
    std::FILE* err = c.err_full ? std::fopen("/dev/full", "w") : std::tmpfile();
    ASSERT_TRUE(out && err);
    auto [tx, rx] = make_deploy_channel();
    for (auto e : c.events) EXPECT_TRUE(tx.send(std::move(e)));
    tx.reset();
    bool on_err = !c.on_err;
    EXPECT_EQ(run_plain_printer(std::move(rx), false, out, err, &on_err), c.error);
    if (c.error != 0) {
      EXPECT_EQ(on_err, c.on_err);
    }
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(PlainPrinter, ColourNestsByConcatenation) {
  auto got = print({DeployEvent::ServiceFailed{"db", "boom"}, DeployEvent::InfraPhaseStarted{InfraPhase::ApiServer}}, true);
  EXPECT_EQ(got.err, "\x1b[31m  \x1b[31mx\x1b[0m db FAILED: boom\x1b[0m\n");
  EXPECT_EQ(got.out, "\x1b[2m-> Starting API Server...\x1b[0m\n");
}

TEST(DeployChannel, DrainsBeforeCloseAndNeverBlocksSenders) {
  auto [tx, rx] = make_deploy_channel();
  DeploySender second = tx;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(DeployEvent::ServiceStopped{std::to_string(i)}));
  tx.reset();
  EXPECT_TRUE(second.send(DeployEvent::ShutdownComplete{}));
  second.reset();
  int seen = 0;
  while (auto e = rx.recv()) ++seen;
  EXPECT_EQ(seen, 1001);

  // A send after the receiver is gone fails without blocking.
  auto [tx2, rx2] = make_deploy_channel();
  { DeployReceiver gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(DeployEvent::ShutdownStarted{}));
}

TEST(ServicePlan, FromSpec) {
  spec::ServiceSpec s;
  s.image.name = "nginx";
  EXPECT_EQ(plan_service_summary("web", s), (ServicePlan{"web", "nginx", "adaptive(1-10)", {}}));
  s.scale.value = spec::ScaleSpec::Fixed{3};
  s.endpoints.push_back({"h", spec::Protocol::Http, 8080, {}, spec::ExposeType::Public, {}, {}});
  s.endpoints.push_back({"w", spec::Protocol::Websocket, 1, {}, spec::ExposeType::Internal, {}, {}});
  EXPECT_EQ(plan_service_summary("web", s),
            (ServicePlan{"web", "nginx", "fixed(3)", {"Http:8080 (Public)", "Websocket:1 (Internal)"}}));
  s.scale.value = spec::ScaleSpec::Manual{};
  EXPECT_EQ(plan_service_summary("web", s).scale, "manual");
  EXPECT_EQ(to_string(InfraPhase::ContainerSupervisor), "Container Supervisor");
}

}  // namespace
}  // namespace korvan::cli
