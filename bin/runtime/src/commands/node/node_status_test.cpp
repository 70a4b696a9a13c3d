// The node status record: its reader's forms and the list and detail views.

#include "bin/runtime/src/commands/node/node_status.hpp"

#include <gtest/gtest.h>

namespace korvan::cli::node {
namespace {

TEST(NodeStatusRecord, ReaderForms) {
  const NodeStatus expected{"n1", "10.0.0.1:3669", "ready", "full", {"api"}, true};
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // substring; null: reads as `expected`
  };
  const Case cases[] = {
      {"field order",
       R"({"id":"n1","address":"10.0.0.1:3669","status":"ready","mode":"full","services":["api"],"is_leader":true})",
       nullptr},
      {"reverse order",
       R"({"is_leader":true,"services":["api"],"mode":"full","status":"ready","address":"10.0.0.1:3669","id":"n1"})",
       nullptr},
      {"extra labels member",
       R"({"id":"n1","labels":{"zone":"a"},"address":"10.0.0.1:3669","status":"ready","mode":"full","services":["api"],"is_leader":true})",
       nullptr},
      {"array form", R"(["n1","10.0.0.1:3669","ready","full",["api"],true])", nullptr},
      {"array of five", R"(["n1","10.0.0.1:3669","ready","full",["api"]])",
       "invalid length 5, expected struct NodeStatus with 6 elements"},
      {"array of seven", R"(["n1","10.0.0.1:3669","ready","full",["api"],true,1])", ""},
      {"no is_leader", R"({"id":"n1","address":"a","status":"s","mode":"m","services":[]})",
       "missing field `is_leader`"},
      {"no id and mode", R"({"address":"a","status":"s","services":[],"is_leader":true})", "missing field `id`"},
      {"mode twice", R"({"id":"n1","mode":"a","mode":"b"})", "duplicate field `mode`"},
      {"services as text", R"({"id":"n1","address":"a","status":"s","mode":"m","services":"api","is_leader":true})",
       "invalid type"},
      {"is_leader as text", R"({"id":"n1","address":"a","status":"s","mode":"m","services":[],"is_leader":"true"})",
       "invalid type"},
      {"null status", R"({"id":"n1","address":"a","status":null,"mode":"m","services":[],"is_leader":true})",
       "invalid type: null"},
      {"trailing text", R"(["n1","10.0.0.1:3669","ready","full",["api"],true] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_node_status(c.json);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, expected);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
  }
  auto empty = parse_node_status_list(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(NodeStatusViews, TableCutsLongServiceListsOnCharacterBoundaries) {
  const std::vector<NodeStatus> nodes = {
      {"n1", "10.0.0.1:3669", "ready", "full", {}, true},
      {"n2", "10.0.0.2:3669", "ready", "replicate", {"api", "worker", "frontend"}, false},  // 21 bytes
      {"n3", "10.0.0.3:3669", "ready", "full", {"api", "worker", "fronten"}, false},        // 20 bytes
      {"n4", "a-very-long-address-that-is-not-cut:3669", "draining", "dedicated", {"\xc3\xa9" "bcdefghijklmno\xc3\xa9", "x"}, false},
  };
  const std::string table = node_table(nodes);
  const std::string header =
      "NODE ID                              ADDRESS              STATUS     MODE       LEADER SERVICES\n";
  const std::string rule = std::string(100, '-') + "\n";
  EXPECT_EQ(table, header + rule +
                       "n1                                   10.0.0.1:3669        ready      full       *      -\n"
                       "n2                                   10.0.0.2:3669        ready      replicate         "
                       "api, worker, fron...\n"
                       "n3                                   10.0.0.3:3669        ready      full              "
                       "api, worker, fronten\n"
                       "n4                                   a-very-long-address-that-is-not-cut:3669 draining   "
                       "dedicated         \xc3\xa9" "bcdefghijklmno...\n");
  EXPECT_EQ(node_table({}), header + rule);
}

TEST(NodeStatusViews, ListJsonIsPrettyInRecordOrder) {
  EXPECT_EQ(node_status_list_json({}), "[]");
  EXPECT_EQ(node_status_list_json({{"n1", "h:1", "local", "leader", {}, true}, {"n2", "h:2", "s", "m", {"a", "b"}, false}}),
            "[\n"
            "  {\n"
            "    \"id\": \"n1\",\n"
            "    \"address\": \"h:1\",\n"
            "    \"status\": \"local\",\n"
            "    \"mode\": \"leader\",\n"
            "    \"services\": [],\n"
            "    \"is_leader\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"n2\",\n"
            "    \"address\": \"h:2\",\n"
            "    \"status\": \"s\",\n"
            "    \"mode\": \"m\",\n"
            "    \"services\": [\n"
            "      \"a\",\n"
            "      \"b\"\n"
            "    ],\n"
            "    \"is_leader\": false\n"
            "  }\n"
            "]");
}

TEST(NodeStatusViews, DetailViews) {
  EXPECT_EQ(remote_node_details({"n2", "h:2", "ready", "replicate", {"a", "b"}, false}),
            "Node Status\n" + std::string(50, '=') +
                "\n\nNode ID:    n2\nAddress:    h:2\nStatus:     ready\nMode:       replicate\nLeader:     No\n"
                "Services:   a, b\n");
  EXPECT_EQ(remote_node_details({"n1", "h:1", "ready", "full", {}, true}),
            "Node Status\n" + std::string(50, '=') +
                "\n\nNode ID:    n1\nAddress:    h:1\nStatus:     ready\nMode:       full\nLeader:     Yes\n");

  NodeConfig c;
  c.node_id = "id-1";
  c.raft_node_id = 1;
  c.advertise_addr = "10.0.0.1";
  c.api_port = 3669;
  c.raft_port = 9000;
  c.overlay_port = 51820;
  c.overlay_cidr = "10.200.0.0/16";
  c.wireguard_public_key = "PUB";
  c.is_leader = true;
  c.created_at = "T";
  EXPECT_EQ(local_node_details(c), "Node Status\n" + std::string(50, '=') +
                                       "\n\n"
                                       "Node ID:            id-1\n"
                                       "Raft Node ID:       1\n"
                                       "Role:               Leader\n"
                                       "Created At:         T\n\n"
                                       "Network Configuration:\n"
                                       "  Advertise Address: 10.0.0.1\n"
                                       "  API Port:          3669\n"
                                       "  Raft Port:         9000\n"
                                       "  Overlay Port:      51820\n"
                                       "  Overlay CIDR:      10.200.0.0/16\n\n"
                                       "WireGuard:\n"
                                       "  Public Key:        PUB\n\n"
                                       "Endpoints:\n"
                                       "  API:   http://10.0.0.1:3669\n"
                                       "  Raft:  10.0.0.1:9000\n"
                                       "  WG:    10.0.0.1:51820/udp\n");
  EXPECT_EQ(local_node_status(c, "local"), (NodeStatus{"id-1", "10.0.0.1:3669", "local", "leader", {}, true}));
  c.is_leader = false;
  EXPECT_EQ(local_node_status(c, "unknown").mode, "worker");
}

}  // namespace
}  // namespace korvan::cli::node
