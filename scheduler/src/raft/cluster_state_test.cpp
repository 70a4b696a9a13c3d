#include "scheduler/src/raft/cluster_state.hpp"

#include <gtest/gtest.h>

namespace korvan::scheduler::raft {
namespace {

constexpr std::string_view kEmptyState =
    R"({"last_applied_log":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},)"
    R"("services":{},"nodes":{},"scale_events":[]})";

ServiceState sample_service() {
  return ServiceState{2, 3, 1, 5, HealthStatus::Healthy, std::nullopt, {2, 1, 2}};
}

TEST(ClusterStateJson, WritesGoldenForms) {
  struct Case {
    const char* name;
    ClusterState state;
    std::string want;
  };
  ClusterState with_service;
  with_service.services["api"] = sample_service();
  ClusterState with_node;
  with_node.nodes[7] = NodeInfo{7, "10.0.0.7:9000", 1000, 1000, {{"nvidia", "A100 \"x\"", 40960}}};
  ClusterState with_event;
  with_event.scale_events.push_back({"api", 1, 2, "CPU high", 42});
  with_event.last_applied_log = LogId{{2, 1}, 17};
  with_event.last_membership.log_id = LogId{{1, 1}, 1};
  with_event.last_membership.membership.configs = {{3, 1, 2}};
  with_event.last_membership.membership.nodes = {{2, {"b:2"}}, {1, {"a:1"}}};

  std::vector<Case> cases = {
      {"empty", ClusterState{}, std::string(kEmptyState)},
      {"service without last scale time",
       with_service,
       R"({"last_applied_log":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},)"
       R"("services":{"api":{"current_replicas":2,"desired_replicas":3,"min_replicas":1,"max_replicas":5,)"
       R"("health_status":"Healthy","last_scale_time":null,"assigned_nodes":[2,1,2]}},"nodes":{},"scale_events":[]})"},
      {"node keyed by its id as text",
       with_node,
       R"({"last_applied_log":null,"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},)"
       R"("services":{},"nodes":{"7":{"node_id":7,"address":"10.0.0.7:9000","registered_at":1000,)"
       R"("last_heartbeat":1000,"gpus":[{"vendor":"nvidia","model":"A100 \"x\"","memory_mb":40960}]}},"scale_events":[]})"},
      {"log ids, sorted voter set and node map",
       with_event,
       R"({"last_applied_log":{"leader_id":{"term":2,"node_id":1},"index":17},)"
       R"("last_membership":{"log_id":{"leader_id":{"term":1,"node_id":1},"index":1},)"
       R"("membership":{"configs":[[1,2,3]],"nodes":{"1":{"addr":"a:1"},"2":{"addr":"b:2"}}}},)"
       R"("services":{},"nodes":{},"scale_events":[{"service_name":"api","from_replicas":1,"to_replicas":2,)"
       R"("reason":"CPU high","timestamp":42}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = encode_cluster_state(c.state);
    EXPECT_EQ(text, c.want);
    auto back = decode_cluster_state(text);
    ASSERT_TRUE(back) << back.error().flat();
    EXPECT_EQ(*back, c.state);
  }
}

TEST(ClusterStateJson, WritesCommands) {
  struct Case {
    ClusterCommand command;
    std::string want;
  };
  std::vector<Case> cases = {
      {DeregisterNode{4}, R"({"DeregisterNode":{"node_id":4}})"},
      {RegisterNode{3, "h:1"}, R"({"RegisterNode":{"node_id":3,"address":"h:1"}})"},
      {UpdateServiceAssignment{"api", {3, 1}}, R"({"UpdateServiceAssignment":{"service_name":"api","node_ids":[3,1]}})"},
      {RecordScaleEvent{"api", 1, 2, "r", 9},
       R"({"RecordScaleEvent":{"service_name":"api","from_replicas":1,"to_replicas":2,"reason":"r","timestamp":9}})"},
      {UpdateServiceState{"web", ServiceState{1, 1, 1, 1, HealthStatus::Unknown, 5, {}}},
       R"({"UpdateServiceState":{"service_name":"web","state":{"current_replicas":1,"desired_replicas":1,)"
       R"("min_replicas":1,"max_replicas":1,"health_status":"Unknown","last_scale_time":5,"assigned_nodes":[]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode_cluster_command(c.command), c.want);
    auto back = decode_cluster_command(c.want);
    ASSERT_TRUE(back) << back.error().flat();
    EXPECT_EQ(*back, c.command);
  }
}

// A state whose one service is given by `service` (JSON text).
std::string state_with_service(std::string_view service) {
  return R"({"last_membership":{"log_id":null,"membership":{"configs":[],"nodes":{}}},"services":{"api":)" +
         std::string(service) + R"(},"nodes":{},"scale_events":[]})";
}
std::string state_with_node(std::string_view node) {
  return R"({"last_membership":{"membership":{"configs":[],"nodes":{}}},"services":{},"nodes":{"7":)" +
         std::string(node) + R"(},"scale_events":[]})";
}
std::string state_with_event(std::string_view event) {
  return R"({"last_membership":{"membership":{"configs":[],"nodes":{}}},"services":{},"nodes":{},"scale_events":[)" +
         std::string(event) + "]}";
}

TEST(ClusterStateJson, ReadsLenientFormsAndRefusesBadOnes) {
  const std::string service_fields =
      R"("current_replicas":2,"desired_replicas":3,"min_replicas":1,"max_replicas":5,"assigned_nodes":[2,1,2])";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: reads; else a part of the message
  };
  std::vector<Case> cases = {
      {"reverse member order",
       R"({"scale_events":[],"nodes":{},"services":{},"last_membership":{"membership":{"nodes":{},"configs":[]},"log_id":null},"last_applied_log":null})",
       ""},
      {"surrounding whitespace", " \n\t" + std::string(kEmptyState) + "\r\n ", ""},
      {"text after the value", std::string(kEmptyState) + " x", "trailing characters"},
      {"empty input", "", "EOF"},
      {"missing last_scale_time", state_with_service("{" + service_fields + R"(,"health_status":"Healthy"})"), ""},
      {"unknown member skipped",
       state_with_service("{" + service_fields + R"(,"health_status":"Healthy","foo":[1,{"a":2}]})"), ""},
      {"health as unit object",
       state_with_service("{" + service_fields + R"(,"health_status":{"Healthy":null}})"), ""},
      {"health in lower case",
       state_with_service("{" + service_fields + R"(,"health_status":"healthy"})"),
       "`Unknown`, `Healthy`, `Degraded`, `Unhealthy`"},
      {"duplicate field",
       state_with_service("{" + service_fields + R"(,"health_status":"Healthy","min_replicas":1})"),
       "duplicate field `min_replicas`"},
      {"service of the wrong type", state_with_service("5"), "struct ServiceState"},
      {"null for a required field",
       state_with_service(R"({"current_replicas":null,"desired_replicas":3,"min_replicas":1,"max_replicas":5,"health_status":"Healthy","assigned_nodes":[]})"),
       "invalid type: null"},
      {"node without gpus", state_with_node(R"({"node_id":7,"address":"a","registered_at":1,"last_heartbeat":1})"), ""},
      {"node as four-value array", state_with_node(R"([7,"a",1,1])"), ""},
      {"node without registered_at", state_with_node(R"({"node_id":7,"address":"a","last_heartbeat":1})"),
       "missing field `registered_at`"},
      {"node key not a number", R"({"last_membership":{"membership":{"configs":[],"nodes":{}}},"services":{},"nodes":{"x":[7,"a",1,1]},"scale_events":[]})",
       "node id"},
      {"event as array", state_with_event(R"(["api",1,2,"r",9])"), ""},
      {"event as short array", state_with_event(R"(["api",1,2,"r"])"), "struct ScaleEvent with 5 elements"},
      {"event as long array", state_with_event(R"(["api",1,2,"r",9,10])"), "line 1"},
      {"negative count", state_with_event(R"({"service_name":"a","from_replicas":-1,"to_replicas":2,"reason":"r","timestamp":9})"),
       "invalid"},
      {"fractional count", state_with_event(R"({"service_name":"a","from_replicas":1.5,"to_replicas":2,"reason":"r","timestamp":9})"),
       "invalid"},
      {"u32 overflow", state_with_event(R"({"service_name":"a","from_replicas":4294967296,"to_replicas":2,"reason":"r","timestamp":9})"),
       "invalid"},
      {"u32 maximum", state_with_event(R"({"service_name":"a","from_replicas":4294967295,"to_replicas":2,"reason":"r","timestamp":18446744073709551615})"),
       ""},
      {"state of the wrong type", "5", "expected struct ClusterState"},
      {"state as short array", "[null]", "struct ClusterState with 5 elements"},
      {"too deep",
       state_with_service("{" + service_fields + R"(,"health_status":"Healthy","foo":)" + std::string(130, '[') +
                          std::string(130, ']') + "}"),
       "recursion limit"},
      {"deep but within the limit",
       state_with_service("{" + service_fields + R"(,"health_status":"Healthy","foo":)" + std::string(100, '[') +
                          std::string(100, ']') + "}"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_cluster_state(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().flat();
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().flat().find(c.error), std::string::npos) << got.error().flat();
    }
  }
}

TEST(ClusterStateJson, LenientFormsReadAsTheWrittenValue) {
  ClusterState want;
  want.services["api"] = sample_service();
  auto missing = decode_cluster_state(state_with_service(
      R"({"assigned_nodes":[2,1,2],"health_status":{"Healthy":null},"max_replicas":5,"min_replicas":1,"desired_replicas":3,"current_replicas":2})"));
  ASSERT_TRUE(missing) << missing.error().flat();
  EXPECT_EQ(*missing, want);
  auto positional = decode_cluster_state(state_with_service(R"([2,3,1,5,"Healthy",null,[2,1,2]])"));
  ASSERT_TRUE(positional) << positional.error().flat();
  EXPECT_EQ(*positional, want);
  // A repeated map key keeps the later entry.
  auto repeated = decode_cluster_state(
      R"({"last_membership":{"membership":{"configs":[],"nodes":{}}},"services":{},)"
      R"("nodes":{"7":[7,"old",1,1],"7":[7,"new",2,2]},"scale_events":[]})");
  ASSERT_TRUE(repeated) << repeated.error().flat();
  EXPECT_EQ(repeated->nodes.at(7).address, "new");
}

}  // namespace
}  // namespace korvan::scheduler::raft
