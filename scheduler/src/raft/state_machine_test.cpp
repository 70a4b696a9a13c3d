#include "scheduler/src/raft/state_machine.hpp"

#include <gtest/gtest.h>

namespace korvan::scheduler::raft {
namespace {

ServiceState service(std::uint32_t current, std::uint32_t desired, std::vector<std::uint64_t> nodes = {},
                     std::optional<std::uint64_t> last = std::nullopt) {
  return ServiceState{current, desired, 1, 5, HealthStatus::Healthy, last, std::move(nodes)};
}

TEST(ApplyCommand, EffectsOnTheState) {
  struct Case {
    const char* name;
    ClusterState before;
    std::vector<ClusterCommand> commands;  // applied in order at times 100, 200, ...
    ClusterState after;
    ClusterResponse last_response;
  };
  auto with_services = [](std::unordered_map<std::string, ServiceState> services) {
    ClusterState s;
    s.services = std::move(services);
    return s;
  };
  ClusterState registered;
  registered.nodes[3] = NodeInfo{3, "second:1", 200, 200, {}};
  ClusterState node2_gone = with_services({{"api", service(1, 1, {1, 3})}, {"web", service(1, 1, {})}});
  node2_gone.nodes[1] = NodeInfo{1, "a", 100, 100, {}};
  ClusterState node2_present = with_services({{"api", service(1, 1, {2, 1, 2, 3})}, {"web", service(1, 1, {2})}});
  node2_present.nodes[1] = NodeInfo{1, "a", 100, 100, {}};
  node2_present.nodes[2] = NodeInfo{2, "b", 100, 100, {{"nvidia", "x", 1}}};
  ClusterState event_only;
  event_only.scale_events.push_back({"ghost", 1, 2, "r", 7});
  ClusterState scaled = with_services({{"api", service(4, 3, {1}, 99)}});
  scaled.scale_events.push_back({"api", 2, 4, "cpu", 99});

  std::vector<Case> cases = {
      {"assignment for an unknown service fails and changes nothing",
       {}, {UpdateServiceAssignment{"api", {1}}}, {}, ClusterResponse::failure("Service not found: api")},
      {"assignment replaces only the node list, repeats kept",
       with_services({{"api", service(2, 3, {9}, 5)}}), {UpdateServiceAssignment{"api", {3, 1, 3}}},
       with_services({{"api", service(2, 3, {3, 1, 3}, 5)}}), ClusterResponse::ok()},
      {"state update replaces the whole service, clearing last scale time",
       with_services({{"api", service(2, 3, {1}, 5)}}), {UpdateServiceState{"api", service(1, 1)}},
       with_services({{"api", service(1, 1)}}), ClusterResponse::ok()},
      {"re-registration replaces address, gpus and time",
       {}, {RegisterNode{3, "first:1"}, RegisterNode{3, "second:1"}}, registered, ClusterResponse::ok()},
      {"deregistration strips the node from every placement",
       node2_present, {DeregisterNode{2}}, node2_gone, ClusterResponse::ok()},
      {"deregistering an unknown node still strips placements",
       [&] { auto s = node2_present; s.nodes.erase(2); return s; }(), {DeregisterNode{2}}, node2_gone,
       ClusterResponse::ok()},
      {"event for an unknown service is recorded only",
       {}, {RecordScaleEvent{"ghost", 1, 2, "r", 7}}, event_only, ClusterResponse::ok()},
      {"event moves current replicas and last scale time only",
       with_services({{"api", service(2, 3, {1})}}), {RecordScaleEvent{"api", 2, 4, "cpu", 99}}, scaled,
       ClusterResponse::ok()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterState state = c.before;
    ClusterResponse last;
    std::uint64_t now = 100;
    for (const auto& cmd : c.commands) {
      last = ClusterStateMachine::apply_command(state, cmd, now);
      now += 100;
    }
    EXPECT_EQ(last, c.last_response);
    EXPECT_EQ(state, c.after) << encode_cluster_state(state);
  }
}

TEST(ApplyCommand, ScaleHistoryDropsExactlyTheOldestEvent) {
  ClusterState state;
  for (std::uint64_t i = 1; i <= 101; ++i)
    ASSERT_EQ(ClusterStateMachine::apply_command(state, RecordScaleEvent{"s", 0, 1, "r", i}), ClusterResponse::ok());
  ASSERT_EQ(state.scale_events.size(), 100u);
  EXPECT_EQ(state.scale_events.front().timestamp, 2u);
  EXPECT_EQ(state.scale_events.back().timestamp, 101u);

  // A longer history (from an installed snapshot) keeps its length.
  state.scale_events.resize(150, ScaleEvent{"old", 0, 0, "", 0});
  (void)ClusterStateMachine::apply_command(state, RecordScaleEvent{"s", 0, 1, "r", 500});
  EXPECT_EQ(state.scale_events.size(), 150u);
  EXPECT_EQ(state.scale_events.front().timestamp, 3u);
  EXPECT_EQ(state.scale_events.back().timestamp, 500u);
}

TEST(ApplyCommand, RegistrationReadsTheWallClock) {
  ClusterState state;
  auto before = unix_now_ms();
  (void)ClusterStateMachine::apply_command(state, RegisterNode{1, "a"});
  auto after = unix_now_ms();
  const auto& node = state.nodes.at(1);
  EXPECT_GE(node.registered_at, before);
  EXPECT_LE(node.registered_at, after);
  EXPECT_EQ(node.last_heartbeat, node.registered_at);
}

}  // namespace
}  // namespace korvan::scheduler::raft
