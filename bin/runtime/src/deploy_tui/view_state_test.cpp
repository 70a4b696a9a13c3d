#include "bin/runtime/src/deploy_tui/view_state.hpp"

#include <gtest/gtest.h>

namespace korvan::cli::view_state_test {
namespace {

using E = DeployEvent;
using K = InfraPhaseStatus::Kind;
using RS = ServiceRowState;

DeployState fold(const std::vector<DeployEvent>& events) {
  DeployState s;
  for (const auto& e : events) s.apply(e);
  return s;
}

std::vector<DeployEvent> started(std::vector<std::string> names) {
  std::vector<DeployEvent> out{E::DeploymentStarted{"web", "1.0", {}}};
  for (auto& n : names) out.push_back(E::ServiceDeployStarted{n});
  return out;
}

template <class... More>
std::vector<DeployEvent> seq(std::vector<DeployEvent> base, More... more) {
  (base.push_back(DeployEvent(std::move(more))), ...);
  return base;
}

TEST(DeployState, StartsWithSixPendingPhases) {
  const DeployState s;
  ASSERT_EQ(s.infra_phases.size(), 6u);
  EXPECT_EQ(s.infra_phases.front().first, InfraPhase::ContainerRuntime);
  EXPECT_EQ(s.infra_phases.back().first, InfraPhase::ApiServer);
  for (const auto& [p, st] : s.infra_phases) EXPECT_EQ(st.kind, K::Pending);
  EXPECT_EQ(s.phase, DeployPhase::Initializing);
  EXPECT_TRUE(s.services.empty());
  EXPECT_EQ(s.log_scroll, 0u);
}

TEST(DeployState, ServiceRowsFollowTheirEvents) {
  struct Case {
    std::string name;
    std::vector<DeployEvent> events;
    std::vector<ServiceRow> want;
  } cases[] = {
      {"a new row is pending and unknown", started({"api"}), {{"api", RS::Pending, "", 0, 0, ServiceHealth::Unknown}}},
      {"rows keep first-start order, no duplicates",
       seq(started({"b", "a"}), E::ServiceDeployStarted{"b"}),
       {{.name = "b"}, {.name = "a"}}},
      {"registered then scaling sets desired",
       seq(started({"api"}), E::ServiceRegistered{"api"}, E::ServiceScaling{"api", 3}),
       {{"api", RS::Scaling, "", 0, 3, ServiceHealth::Unknown}}},
      {"2 of 3 running is degraded",
       seq(started({"api"}), E::ServiceScaling{"api", 3}, E::ServiceReplicaUpdate{"api", 2, 3}),
       {{"api", RS::Scaling, "", 2, 3, ServiceHealth::Degraded}}},
      {"0 running leaves health", seq(started({"api"}), E::ServiceReplicaUpdate{"api", 0, 3}),
       {{"api", RS::Pending, "", 0, 3, ServiceHealth::Unknown}}},
      {"all running leaves health",
       seq(started({"api"}), E::ServiceReplicaUpdate{"api", 1, 3}, E::ServiceReplicaUpdate{"api", 3, 3}),
       {{"api", RS::Pending, "", 3, 3, ServiceHealth::Degraded}}},
      {"more running than desired leaves health", seq(started({"api"}), E::ServiceReplicaUpdate{"api", 4, 3}),
       {{"api", RS::Pending, "", 4, 3, ServiceHealth::Unknown}}},
      {"complete is running and healthy",
       seq(started({"api"}), E::ServiceReplicaUpdate{"api", 1, 3}, E::ServiceDeployComplete{"api", 2}),
       {{"api", RS::Running, "", 2, 2, ServiceHealth::Healthy}}},
      {"a checked service is not healthy for running",
       seq(started({"api"}), E::ServiceDeployComplete{"api", 2, /*checked=*/true}),
       {{"api", RS::Running, "", 2, 2, ServiceHealth::Unknown, 0}}},
      {"a checked service's health follows its passing replicas",
       seq(started({"api"}), E::ServiceDeployComplete{"api", 2, true}, E::ServiceReplicaUpdate{"api", 2, 2, 0}),
       {{"api", RS::Running, "", 2, 2, ServiceHealth::Unhealthy, 0}}},
      {"some passing is degraded",
       seq(started({"api"}), E::ServiceDeployComplete{"api", 2, true}, E::ServiceReplicaUpdate{"api", 2, 2, 1}),
       {{"api", RS::Running, "", 2, 2, ServiceHealth::Degraded, 1}}},
      {"the summary gives a checked service its health",
       seq(started({"api", "web"}), E::ServiceDeployComplete{"api", 2, true}, E::ServiceDeployComplete{"web", 1},
           E::DeploymentRunning{{{"api", 2, 2, 2}, {"web", 1, 1}}}),
       {{"api", RS::Running, "", 2, 2, ServiceHealth::Healthy, 2}, {"web", RS::Running, "", 1, 1, ServiceHealth::Healthy}}},
      {"failure keeps counts and error",
       seq(started({"api"}), E::ServiceReplicaUpdate{"api", 1, 3}, E::ServiceFailed{"api", "pull failed"}),
       {{"api", RS::Failed, "pull failed", 1, 3, ServiceHealth::Unhealthy}}},
      {"a second start leaves a failed row untouched",
       seq(started({"api"}), E::ServiceFailed{"api", "boom"}, E::ServiceDeployStarted{"api"}),
       {{"api", RS::Failed, "boom", 0, 0, ServiceHealth::Unhealthy}}},
      {"status tick updates counts and health only, skips unknown names",
       seq(started({"api"}), E::ServiceDeployComplete{"api", 2},
           E::StatusTick{{{"ghost", 9, 9, ServiceHealth::Healthy}, {"api", 1, 2, ServiceHealth::Unhealthy}}}),
       {{"api", RS::Running, "", 1, 2, ServiceHealth::Unhealthy}}},
      {"stopped zeroes running, keeps desired and health",
       seq(started({"api"}), E::ServiceDeployComplete{"api", 2}, E::ServiceStopping{"api"}, E::ServiceStopped{"api"}),
       {{"api", RS::Stopped, "", 0, 2, ServiceHealth::Healthy}}},
      {"events for unknown names add no row",
       seq(started({}), E::ServiceRegistered{"x"}, E::ServiceDeployComplete{"x", 1}, E::ServiceFailed{"x", "e"},
           E::ServiceStopped{"x"}),
       {}},
      {"names match byte for byte", seq(started({"Api"}), E::ServiceRegistered{"api"}), {{.name = "Api"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.events).services, c.want);
  }
}

TEST(DeployState, PhaseMovesOnlyByItsEvents) {
  struct Case {
    std::string name;
    std::vector<DeployEvent> events;
    DeployPhase want;
  } cases[] = {
      {"infrastructure first keeps initializing",
       {E::InfraPhaseStarted{InfraPhase::ContainerRuntime}, E::InfraPhaseComplete{InfraPhase::ContainerRuntime, true, {}}},
       DeployPhase::Initializing},
      {"plan starts deploying", started({}), DeployPhase::Deploying},
      {"first scaling stabilises, even for an unknown name", seq(started({}), E::ServiceScaling{"x", 1}),
       DeployPhase::Stabilizing},
      {"scaling before the plan changes nothing", {E::ServiceScaling{"x", 1}}, DeployPhase::Initializing},
      {"scaling while running stays running",
       seq(started({}), E::DeploymentRunning{{}}, E::ServiceScaling{"x", 1}), DeployPhase::Running},
      {"teardown", seq(started({}), E::DeploymentRunning{{}}, E::ShutdownStarted{}), DeployPhase::ShuttingDown},
      {"scaling while shutting down stays",
       seq(started({}), E::ShutdownStarted{}, E::ServiceScaling{"x", 0}), DeployPhase::ShuttingDown},
      {"complete", seq(started({}), E::ShutdownStarted{}, E::ShutdownComplete{}), DeployPhase::Complete},
      {"a plan after completion deploys again", seq(started({}), E::ShutdownComplete{}, E::DeploymentStarted{"b", "2", {}}),
       DeployPhase::Deploying},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fold(c.events).phase, c.want);
  }
}

TEST(DeployState, InfrastructureStatuses) {
  const InfraPhase api = InfraPhase::ApiServer;
  struct Case {
    std::string name;
    std::vector<DeployEvent> events;
    InfraPhaseStatus want;
  } cases[] = {
      {"untouched stays pending", {}, {K::Pending, ""}},
      {"started", {E::InfraPhaseStarted{api}}, {K::InProgress, ""}},
      {"success drops the message", {E::InfraPhaseComplete{api, true, "skipped"}}, {K::Complete, ""}},
      {"failure keeps the message", {E::InfraPhaseComplete{api, false, "port in use"}}, {K::Failed, "port in use"}},
      {"failure without message", {E::InfraPhaseComplete{api, false, std::nullopt}}, {K::Failed, "unknown error"}},
      {"restart after failure drops the message",
       {E::InfraPhaseComplete{api, false, "x"}, E::InfraPhaseStarted{api}},
       {K::InProgress, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DeployState s = fold(c.events);
    EXPECT_EQ(s.infra_phases.back().second, c.want);
    EXPECT_EQ(s.infra_phases.front().second.kind, K::Pending);
    EXPECT_EQ(s.infra_phases.size(), 6u);
  }
}

TEST(DeployState, PlanKeepsNameVersionAndEverythingElse) {
  DeployState s = fold(seq(started({"api"}), E::Log{"hello", DeployLogLevel::Warn},
                           E::InfraPhaseComplete{InfraPhase::DnsServer, true, {}}));
  s.apply(E::DeploymentStarted{"other", "", {ServicePlan{"new", "img", "manual", {}}}});
  EXPECT_EQ(s.deployment_name, "other");
  EXPECT_EQ(s.version, "");
  ASSERT_EQ(s.services.size(), 1u);  // the plan's list adds no rows
  EXPECT_EQ(s.services[0].name, "api");
  EXPECT_EQ(s.logs, (std::vector<LogEntry>{{"hello", DeployLogLevel::Warn}}));
  EXPECT_EQ(s.infra_phases[2].second.kind, K::Complete);
}

TEST(DeployState, LogsFollowTheNewestLineAndScrollWithinBounds) {
  DeployState s = fold({E::Log{"one", DeployLogLevel::Info}});
  EXPECT_EQ(s.log_scroll, 1u);
  s.scroll_logs_to_top();
  s.apply(E::Log{"two", DeployLogLevel::Error});
  EXPECT_EQ(s.log_scroll, 2u);
  s.apply(E::Log{"three", DeployLogLevel::Info});
  EXPECT_EQ(s.log_scroll, 3u);

  struct Step {
    std::string name;
    std::function<void(DeployState&)> act;
    std::size_t want;
  } steps[] = {
      {"down past the end stays at the end", [](DeployState& d) { d.scroll_logs(10); }, 3},
      {"top", [](DeployState& d) { d.scroll_logs_to_top(); }, 0},
      {"up at 0 stays 0", [](DeployState& d) { d.scroll_logs(-1); }, 0},
      {"down one", [](DeployState& d) { d.scroll_logs(1); }, 1},
      {"page up clamps at 0", [](DeployState& d) { d.scroll_logs(-10); }, 0},
      {"end", [](DeployState& d) { d.scroll_logs_to_end(); }, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(s);
    EXPECT_EQ(s.log_scroll, step.want);
  }
}

}  // namespace
}  // namespace korvan::cli::view_state_test
