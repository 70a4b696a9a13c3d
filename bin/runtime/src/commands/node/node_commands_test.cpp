// The node commands against a leader's node API on loopback: a cluster made
// with `node init` and grown with `node join`, refused tokens, and the client
// commands' round trips with ids that only survive when escaped.

#include "bin/runtime/src/commands/node/node_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "bin/runtime/src/commands/node/node_config.hpp"
#include "core/src/base64.hpp"
#include "core/src/sha256.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_leader.hpp"

namespace korvan::cli::node {
namespace {

using korvan::testing::LeaderNode;
using korvan::testing::TempDir;
using korvan::testing::TestLeader;

constexpr std::uint64_t kNow = 1'800'000'000;  // 2027-01-15

// A NodeEnv for one node of a test: its own data directory, output captured,
// no GPUs, a fixed clock and a control plane that only records its settings.
struct TestNode {
  TempDir dir;
  std::string out;
  std::vector<RaftSettings> raft_started;
  std::vector<agent::GpuInfo> gpus;
  NodeEnv env;

  TestNode() {
    env.data_dir = dir.path();
    env.http = core::make_http_client();
    env.out = [this](std::string_view text) { out += text; };
    env.detect_gpus = [this] { return gpus; };
    env.start_control_plane = [this](RaftSettings s) -> core::Task<core::Result<ControlPlaneHandle>> {
      raft_started.push_back(s);
      co_return ControlPlaneHandle(std::make_shared<int>(0));
    };
    env.ip_probe = "127.0.0.1";
    env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    env.spec_dir = dir.path();
  }
  core::Status run(NodeCommands command) { return core::block_on(run_node_command(std::move(command), env)); }
};

// "--token X" out of the join line `node init` prints.
std::string printed_token(const std::string& out) {
  auto at = out.find("--token ");
  if (at == std::string::npos) return "";
  at += 8;
  return out.substr(at, out.find(' ', at) - at);
}

LeaderNode leader_entry(const NodeConfig& c) {
  LeaderNode n;
  n.id = c.node_id;
  n.raft_node_id = c.raft_node_id;
  n.advertise_addr = c.advertise_addr;
  n.address = c.advertise_addr + ":" + std::to_string(c.api_port);
  n.is_leader = true;
  n.mode = "full";
  n.wg_public_key = c.wireguard_public_key;
  n.overlay_ip = "10.200.0.1";
  return n;
}

NodeInitArgs init_args(const TestLeader& leader, const std::filesystem::path& dir) {
  return NodeInitArgs{"127.0.0.1", static_cast<std::uint16_t>(leader.port()), 9000, 51820, dir, "10.200.0.0/16"};
}

// A leader process made by `node init` behind the test leader's API.
struct Cluster {
  TestLeader leader{korvan::testing::TestLeaderOptions{.now = [] { return kNow; }}};
  TestNode first;
  NodeConfig config;
  std::string token;

  Cluster() {
    auto status = first.run(init_args(leader, first.dir.path()));
    EXPECT_TRUE(status) << status.error().flat();
    config = load_node_config(first.dir.path()).value();
    token = printed_token(first.out);
    const auto records = load_join_token_records(first.dir.path()).value();
    for (const auto& r : records) leader.accept_join_token({r.secret_sha256, r.expires_at});
    leader.add_node(leader_entry(config));
  }
};

TEST(NodeInit, CreatesTheLeaderAndPrintsAJoinTokenTheLeaderKnows) {
  TestLeader leader{korvan::testing::TestLeaderOptions{}};
  TestNode node;
  const auto dir = node.dir / "a" / "b";  // parents are created
  ASSERT_TRUE(node.run(init_args(leader, dir)));

  auto config = load_node_config(dir);
  ASSERT_TRUE(config) << config.error().flat();
  EXPECT_EQ(config->node_id.size(), 36u);
  EXPECT_EQ(config->node_id[14], '4');  // version 4
  EXPECT_EQ(config->raft_node_id, 1u);
  EXPECT_EQ(config->api_port, leader.port());
  EXPECT_EQ(config->raft_port, 9000);
  EXPECT_EQ(config->overlay_port, 51820);
  EXPECT_EQ(config->overlay_cidr, "10.200.0.0/16");
  EXPECT_TRUE(config->is_leader);
  EXPECT_EQ(config->created_at, "2027-01-15T08:00:00+00:00");
  EXPECT_EQ(core::base64_decode(config->wireguard_private_key.expose())->size(), 32u);

  ASSERT_EQ(node.raft_started.size(), 1u);
  EXPECT_EQ(node.raft_started[0].node_id, 1u);
  EXPECT_EQ(node.raft_started[0].address, "127.0.0.1:9000");
  EXPECT_EQ(node.raft_started[0].raft_port, 9000);
  EXPECT_EQ(node.raft_started[0].heartbeat_interval_ms, 150u);

  const std::string token = printed_token(node.out);
  const std::string api = "127.0.0.1:" + std::to_string(leader.port());
  EXPECT_EQ(node.out, "Initializing Korvan node as cluster leader...\n"
                      "  Generating WireGuard keypair...\n"
                      "  Detecting GPUs...\n"
                      "  Starting Raft consensus...\n"
                      "\nNode initialized successfully!\n\n"
                      "Node ID:        " + config->node_id + "\n"
                      "Raft Node ID:   1\n"
                      "API Server:     http://" + api + "\n"
                      "Raft Address:   127.0.0.1:9000\n"
                      "Overlay Port:   51820\n"
                      "Overlay CIDR:   10.200.0.0/16\n"
                      "WG Public Key:  " + config->wireguard_public_key + "\n"
                      "GPUs:           None detected\n"
                      "\nTo join other nodes to this cluster, run:\n\n"
                      "  korvan node join " + api + " --token " + token + " --advertise-addr <NODE_IP>\n"
                      "\nNote: The API server starts automatically when deploying with 'korvan deploy' or "
                      "'korvan up'.\n");

  auto decoded = ClusterJoinToken::decode(token);
  ASSERT_TRUE(std::holds_alternative<ClusterJoinToken>(decoded));
  const auto& t = std::get<ClusterJoinToken>(decoded);
  EXPECT_EQ(t.api_endpoint, api);
  EXPECT_EQ(t.raft_endpoint, "127.0.0.1:9000");
  EXPECT_EQ(t.leader_wg_pubkey, config->wireguard_public_key);
  EXPECT_EQ(t.auth_secret.expose().size(), 43u);
  // The secret is kept nowhere; the leader's record holds its hash only.
  auto records = load_join_token_records(dir);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].secret_sha256, core::sha256_hex(t.auth_secret.expose()));
  EXPECT_EQ((*records)[0].expires_at, kNow + 24 * 3600);
  for (const auto& e : std::filesystem::directory_iterator(dir))
    EXPECT_EQ(korvan::testing::read_file(e.path()).find(t.auth_secret.expose()), std::string::npos) << e.path();

  // A second run changes nothing.
  const std::string before = korvan::testing::read_file(dir / "node_config.json");
  node.out.clear();
  auto again = node.run(init_args(leader, dir));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Node already initialized. Configuration exists at " +
                                         (dir / "node_config.json").string() +
                                         ". Use 'korvan node status' to check the node or remove the config file "
                                         "to reinitialize.");
  EXPECT_EQ(node.out, "Initializing Korvan node as cluster leader...\n");
  EXPECT_EQ(korvan::testing::read_file(dir / "node_config.json"), before);
}

TEST(NodeInit, NamesARemoteLeaderWithHttpsAndListsGpus) {
  TestNode node;
  node.gpus = {{"0000:01:00.0", "nvidia", "A100", 40960, "/dev/nvidia0", std::nullopt},
               {"0000:02:00.0", "amd", "MI50", 16384, "/dev/dri/card0", std::nullopt}};
  ASSERT_TRUE(node.run(NodeInitArgs{"10.0.0.1", 8080, 9000, 51820, node.dir.path(), "10.200.0.0/16"}));
  EXPECT_NE(node.out.find("GPUs:           2 detected\n"
                          "  - A100 (nvidia, 40960 MB VRAM) at 0000:01:00.0\n"
                          "  - MI50 (amd, 16384 MB VRAM) at 0000:02:00.0\n\n"),
            std::string::npos)
      << node.out;
  EXPECT_NE(node.out.find("  korvan node join https://10.0.0.1:8080 --token "), std::string::npos) << node.out;
}

TEST(NodeInit, ControlPlaneFailureKeepsTheConfigAndEndsTheCommand) {
  TestLeader leader{korvan::testing::TestLeaderOptions{}};
  TestNode node;
  node.env.start_control_plane = [](RaftSettings) -> core::Task<core::Result<ControlPlaneHandle>> {
    co_return core::Error::make("engine refused").with_context("Failed to bootstrap Raft cluster");
  };
  auto status = node.run(init_args(leader, node.dir.path()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "Failed to bootstrap Raft cluster");
  EXPECT_TRUE(std::filesystem::exists(node.dir / "node_config.json"));
  EXPECT_EQ(node.out.find("--token"), std::string::npos);
}

TEST(NodeJoin, SecondAndThirdNodesJoinWithTheInitToken) {
  Cluster cluster;
  const std::string endpoint = cluster.leader.endpoint();

  TestNode second;
  auto joined = second.run(NodeJoinArgs{endpoint, core::Secret(cluster.token), "127.0.0.2", "full", {}});
  ASSERT_TRUE(joined) << joined.error().flat();
  EXPECT_EQ(second.out, "Joining Korvan cluster at " + endpoint + "...\n"
                        "  Generating WireGuard keypair...\n"
                        "  Contacting leader at " + endpoint + "...\n"
                        "  Configuring overlay network...\n"
                        "  Detecting GPUs...\n"
                        "\nSuccessfully joined cluster!\n\n"
                        "Node ID:        node-2\n"
                        "Raft Node ID:   2\n"
                        "Overlay IP:     10.200.0.2\n"
                        "Mode:           full\n"
                        "Peers:          1\n"
                        "GPUs:           None detected\n"
                        "\nRun 'korvan deploy' or 'korvan up' with a spec file to start processing workloads.\n");
  auto config = load_node_config(second.dir.path());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->node_id, "node-2");
  EXPECT_EQ(config->raft_node_id, 2u);
  EXPECT_EQ(config->advertise_addr, "127.0.0.2");
  EXPECT_EQ(config->api_port, 3669);
  EXPECT_EQ(config->raft_port, 9000);
  EXPECT_EQ(config->overlay_port, 51820);
  EXPECT_EQ(config->overlay_cidr, "10.200.0.0/16");
  EXPECT_FALSE(config->is_leader);

  // The request as the leader saw it: compact, in member order, no credential header.
  auto requests = cluster.leader.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/cluster/join");
  EXPECT_EQ(requests[0].body, "{\"token\":\"" + cluster.token +
                                  "\",\"advertise_addr\":\"127.0.0.2\",\"overlay_port\":51820,\"raft_port\":9000,"
                                  "\"wg_public_key\":\"" + config->wireguard_public_key +
                                  "\",\"mode\":\"full\",\"services\":null}");

  TestNode third;
  // The scheme-prefixed form of the same leader address is accepted too.
  joined = third.run(NodeJoinArgs{"http://" + endpoint, core::Secret(cluster.token), "127.0.0.3", "replicate",
                                  {"api", "worker"}});
  ASSERT_TRUE(joined) << joined.error().flat();
  EXPECT_NE(third.out.find("Mode:           replicate\nServices:       api, worker\nPeers:          2\n"),
            std::string::npos)
      << third.out;
  auto member = cluster.leader.node("node-3");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->services, (std::vector<std::string>{"api", "worker"}));
  EXPECT_EQ(member->mode, "replicate");
  EXPECT_EQ(cluster.leader.nodes().size(), 3u);
}

// The leader address the operator types only names the leader in the first
// progress line: the token goes to the leader the token names.
TEST(NodeJoin, ALeaderAddressOtherThanTheTokensChangesOnlyTheFirstLine) {
  Cluster cluster;
  const std::string endpoint = cluster.leader.endpoint();
  TestNode node;
  auto joined = node.run(NodeJoinArgs{"leader.invalid:1", core::Secret(cluster.token), "127.0.0.2", "full", {}});
  ASSERT_TRUE(joined) << joined.error().flat();
  EXPECT_EQ(node.out.substr(0, node.out.find("  Configuring")),
            "Joining Korvan cluster at leader.invalid:1...\n"
            "  Generating WireGuard keypair...\n"
            "  Contacting leader at " + endpoint + "...\n");
  ASSERT_EQ(cluster.leader.requests().size(), 1u);
  EXPECT_EQ(cluster.leader.requests()[0].target, "/api/v1/cluster/join");
  EXPECT_TRUE(cluster.leader.node("node-2"));
  EXPECT_TRUE(std::filesystem::exists(node.dir / "node_config.json"));
}

TEST(NodeJoin, RefusedTokensWriteNothing) {
  Cluster cluster;
  const std::string endpoint = cluster.leader.endpoint();
  ASSERT_TRUE(TestNode().run(NodeJoinArgs{endpoint, core::Secret(cluster.token), "127.0.0.2", "full", {}}));

  auto forged = std::get<ClusterJoinToken>(ClusterJoinToken::decode(cluster.token));
  forged.auth_secret = core::Secret("guessed-secret-guessed-secret-guessed-secr");

  struct Case {
    const char* name;
    std::string token;
    std::string advertise;
    std::uint64_t now;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong secret", forged.encode(), "127.0.0.5", kNow,
       "Join request failed: 401 Unauthorized - {\"error\":\"invalid join token\"}"},
      {"replayed for a node that joined", cluster.token, "127.0.0.2", kNow,
       "Join request failed: 409 Conflict - {\"error\":\"node already joined\"}"},
      {"expired", cluster.token, "127.0.0.6", kNow + 24 * 3600 + 1,
       "Join request failed: 401 Unauthorized - {\"error\":\"join token expired\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cluster.leader.set_now(c.now);
    TestNode node;
    auto joined = node.run(NodeJoinArgs{endpoint, core::Secret(c.token), c.advertise, "full", {}});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(node.dir / "node_config.json"));
  }
  EXPECT_EQ(cluster.leader.nodes().size(), 2u);
}

TEST(NodeJoin, FailsBeforeContactingTheLeader) {
  Cluster cluster;
  const std::string endpoint = cluster.leader.endpoint();
  struct Case {
    const char* name;
    std::string leader_addr;
    std::string token;
    bool existing_config;
    std::vector<std::string> messages;  // outermost first
  };
  const std::vector<Case> cases = {
      {"token not base64", endpoint, cluster.token + "\n", false,
       {"Invalid join token", "Invalid join token: not valid base64"}},
      {"token not json", endpoint, core::base64_encode("{}", core::Base64Alphabet::UrlSafe, core::Base64Padding::None),
       false, {"Invalid join token", "Invalid join token: not valid JSON"}},
      {"already a node", endpoint, cluster.token, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode node;
    if (c.existing_config) korvan::testing::write_file(node.dir / "node_config.json", "{}");
    auto joined = node.run(NodeJoinArgs{c.leader_addr, core::Secret(c.token), "127.0.0.9", "full", {}});
    ASSERT_FALSE(joined);
    if (c.existing_config) {
      EXPECT_EQ(joined.error().message(), "Node already initialized. Configuration exists at " +
                                              (node.dir / "node_config.json").string() +
                                              ". Remove the config file to join a different cluster.");
      EXPECT_EQ(node.out, "Joining Korvan cluster at " + endpoint + "...\n  Generating WireGuard keypair...\n");
    } else {
      std::vector<std::string> chain;
      for (const auto& f : joined.error().frames()) chain.push_back(f.message);
      chain.resize(std::min(chain.size(), c.messages.size()));
      EXPECT_EQ(chain, c.messages);
    }
  }
  EXPECT_TRUE(cluster.leader.requests().empty());
}

TEST(NodeJoin, ARemoteLeaderOverPlainHttpNeverSeesTheToken) {
  // A listener on a non-loopback address would receive the token in clear;
  // the command refuses before connecting, so any address does here.
  ClusterJoinToken token{"192.0.2.10:3669", "192.0.2.10:9000", "k", "10.200.0.0/16", core::Secret("s"), "t"};
  TestNode node;
  auto joined = node.run(NodeJoinArgs{"192.0.2.10:3669", core::Secret(token.encode()), "127.0.0.2", "full", {}});
  ASSERT_FALSE(joined);
  EXPECT_NE(joined.error().message().find("Refusing to send the join token to http://192.0.2.10:3669"),
            std::string::npos)
      << joined.error().message();
  EXPECT_FALSE(std::filesystem::exists(node.dir / "node_config.json"));
}

TEST(NodeJoin, ErrorAnswersAndBadBodies) {
  ClusterJoinToken token{"", "x", "k", "10.200.0.0/16", core::Secret("s"), "t"};
  struct Case {
    const char* name;
    korvan::testing::TestHttpResponse answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"503 without body", korvan::testing::TestHttpResponse::text(503, ""),
       "Join request failed: 503 Service Unavailable - "},
      {"200 without overlay_ip",
       korvan::testing::TestHttpResponse::text(200, R"({"node_id":"n","raft_node_id":2,"peers":[]})"),
       "Failed to parse join response"},
      {"peer of the wrong type", korvan::testing::TestHttpResponse::text(
                                     200, R"({"node_id":"n","raft_node_id":2,"overlay_ip":"i","peers":[1]})"),
       "Failed to parse join response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TestHttpServer server([&](const korvan::testing::TestHttpRequest&) { return c.answer; });
    token.api_endpoint = "127.0.0.1:" + std::to_string(server.port());
    TestNode node;
    auto joined = node.run(NodeJoinArgs{token.api_endpoint, core::Secret(token.encode()), "127.0.0.2", "full", {}});
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(node.dir / "node_config.json"));
  }
  ClusterJoinToken down{"127.0.0.1:" + std::to_string(korvan::testing::free_port()), "x", "k", "c",
                        core::Secret("s"), "t"};
  TestNode node;
  auto joined = node.run(NodeJoinArgs{down.api_endpoint, core::Secret(down.encode()), "127.0.0.2", "full", {}});
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "Failed to send join request to leader");
}

// A worker whose node_config.json points at the test leader, and a leader
// holding nodes whose ids only survive a URL when escaped.
struct ClientSetup {
  TestLeader leader{korvan::testing::TestLeaderOptions{}};
  TestNode node;
  static inline const std::string kOdd = "node a/b?c#d%e";
  static inline const std::string kDots = "..";

  ClientSetup() {
    NodeConfig c;
    c.node_id = "self";
    c.raft_node_id = 2;
    c.advertise_addr = "127.0.0.1";
    c.api_port = static_cast<std::uint16_t>(leader.port());
    c.raft_port = 9000;
    c.overlay_port = 51820;
    c.overlay_cidr = "10.200.0.0/16";
    c.wireguard_private_key = core::Secret("priv");
    c.wireguard_public_key = "pub";
    c.created_at = "2027-01-15T08:00:00+00:00";
    EXPECT_TRUE(save_node_config(node.dir.path(), c));
    LeaderNode lead;
    lead.id = "lead";
    lead.address = "10.0.0.1:3669";
    lead.is_leader = true;
    leader.add_node(lead);
    for (const auto& id : {std::string("self"), kOdd, kDots}) {
      LeaderNode n;
      n.id = id;
      n.address = "127.0.0.1:3669";
      n.services = {"api"};
      leader.add_node(n);
    }
  }
};

TEST(NodeClientCommands, RoundTripsWithIdsThatNeedEscaping) {
  ClientSetup s;
  const std::string odd = ClientSetup::kOdd;

  ASSERT_TRUE(s.node.run(NodeSetModeArgs{odd, "replicate", {"api", "db"}}));
  EXPECT_EQ(s.node.out, "Setting mode for node '" + odd + "'...\nNode '" + odd +
                            "' mode set to 'replicate'.\nServices: api, db\n");
  EXPECT_EQ(s.leader.node(odd)->mode, "replicate");
  EXPECT_EQ(s.leader.node(odd)->services, (std::vector<std::string>{"api", "db"}));
  ASSERT_TRUE(s.node.run(NodeSetModeArgs{ClientSetup::kDots, "full", {}}));
  EXPECT_TRUE(s.leader.node(ClientSetup::kDots)->services.empty());
  EXPECT_EQ(s.leader.requests().back().body, "{\"mode\":\"full\",\"services\":null}");

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeLabelArgs{odd, "zone=eu=west"}));
  EXPECT_EQ(s.node.out, "Adding label to node '" + odd + "'...\nLabel 'zone=eu=west' added to node '" + odd + "'.\n");
  ASSERT_TRUE(s.node.run(NodeLabelArgs{odd, "empty="}));
  EXPECT_EQ(s.leader.node(odd)->labels, (std::map<std::string, std::string>{{"empty", ""}, {"zone", "eu=west"}}));

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeStatusArgs{odd}));
  EXPECT_EQ(s.node.out, "Node Status\n" + std::string(50, '=') + "\n\nNode ID:    " + odd +
                            "\nAddress:    127.0.0.1:3669\nStatus:     ready\nMode:       replicate\n"
                            "Leader:     No\nServices:   api, db\n");

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeListArgs{"json"}));
  auto listed = s.leader.nodes();
  EXPECT_NE(s.node.out.find("\"id\": \"node a/b?c#d%e\""), std::string::npos) << s.node.out;
  EXPECT_EQ(s.node.out.back(), '\n');

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeRemoveArgs{odd, true}));
  EXPECT_EQ(s.node.out, "Removing node '" + odd + "' from cluster...\nNode '" + odd + "' removed successfully.\n");
  EXPECT_TRUE(s.leader.last_remove_forced());
  EXPECT_FALSE(s.leader.node(odd));
  EXPECT_NE(s.leader.requests().back().target.find("?force=true"), std::string::npos);

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeRemoveArgs{ClientSetup::kDots, false}));
  EXPECT_EQ(s.node.out, "Removing node '..' from cluster...\nNode '..' removed successfully.\n"
                        "Services have been migrated to other nodes.\n");
  EXPECT_FALSE(s.leader.last_remove_forced());
  // Nothing but the two removed nodes went away: no request hit another route.
  std::vector<std::string> left;
  for (const auto& n : s.leader.nodes()) left.push_back(n.id);
  EXPECT_EQ(left, (std::vector<std::string>{"lead", "self"}));

  s.node.out.clear();
  ASSERT_TRUE(s.node.run(NodeListArgs{"table"}));
  EXPECT_EQ(s.node.out, "NODE ID                              ADDRESS              STATUS     MODE       LEADER SERVICES\n" +
                            std::string(100, '-') +
                            "\nlead                                 10.0.0.1:3669        ready      full       *      -\n"
                            "self                                 127.0.0.1:3669       ready      full              api\n");
}

TEST(NodeClientCommands, LocalAnswersAndArgumentChecksNeedNoLeader) {
  ClientSetup s;
  const std::size_t before = s.leader.requests().size();
  ASSERT_TRUE(s.node.run(NodeStatusArgs{std::nullopt}));
  EXPECT_EQ(s.node.out.find("Node Status\n" + std::string(50, '=') + "\n\nNode ID:            self\n"), 0u);
  ASSERT_TRUE(s.node.run(NodeStatusArgs{"self"}));

  struct Case {
    const char* name;
    NodeCommands command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"remove self", NodeRemoveArgs{"self", false},
       "Cannot remove the current node. To leave the cluster, stop the node and remove its data directory."},
      {"capitalised mode", NodeSetModeArgs{"x", "Full", {}},
       "Invalid mode 'Full'. Valid modes are: full, dedicated, replicate"},
      {"dedicated without services", NodeSetModeArgs{"x", "dedicated", {}},
       "Mode 'dedicated' requires --services to be specified"},
      {"label without =", NodeLabelArgs{"x", "zone"}, "Invalid label format 'zone'. Expected key=value format."},
      {"label with empty key", NodeLabelArgs{"x", "=v"}, "Label key cannot be empty"},
      {"empty node id", NodeRemoveArgs{"", true}, "Node ID cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = s.node.run(c.command);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  EXPECT_EQ(s.leader.requests().size(), before);

  // Argument checks come before the configuration is read.
  TestNode bare;
  EXPECT_EQ(bare.run(NodeSetModeArgs{"x", "replicate", {}}).error().message(),
            "Mode 'replicate' requires --services to be specified");
  for (NodeCommands c : std::vector<NodeCommands>{NodeListArgs{"table"}, NodeStatusArgs{}, NodeRemoveArgs{"x", false},
                                                  NodeLabelArgs{"x", "a=b"}}) {
    EXPECT_EQ(bare.run(c).error().message(),
              "Node not initialized. Run 'korvan node init' or 'korvan node join' first.");
  }
}

TEST(NodeClientCommands, ListFallsBackToTheLocalNode) {
  TestNode node;
  NodeConfig c;
  c.node_id = "me";
  c.advertise_addr = "127.0.0.1";
  c.api_port = static_cast<std::uint16_t>(korvan::testing::free_port());  // nothing listens
  c.is_leader = true;
  ASSERT_TRUE(save_node_config(node.dir.path(), c));
  ASSERT_TRUE(node.run(NodeListArgs{"JSON"}));  // only "json" selects JSON
  EXPECT_NE(node.out.find("me                                   127.0.0.1:" + std::to_string(c.api_port)),
            std::string::npos);
  EXPECT_NE(node.out.find("local      leader     *      -\n"), std::string::npos) << node.out;

  struct Case {
    korvan::testing::TestHttpResponse answer;
    std::string out;
  };
  const std::vector<Case> cases = {
      {korvan::testing::TestHttpResponse::text(200, "{\"not\":\"a list\"}"), "\"status\": \"unknown\""},
      {korvan::testing::TestHttpResponse::text(500, "[]"), "\"status\": \"local\""},
      {korvan::testing::TestHttpResponse::text(200, "[]"), "[]\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.out);
    korvan::testing::TestHttpServer server([&](const korvan::testing::TestHttpRequest&) { return k.answer; });
    c.api_port = static_cast<std::uint16_t>(server.port());
    ASSERT_TRUE(save_node_config(node.dir.path(), c));
    node.out.clear();
    ASSERT_TRUE(node.run(NodeListArgs{"json"}));
    EXPECT_NE(node.out.find(k.out), std::string::npos) << node.out;
  }
}

TEST(NodeClientCommands, RefusalsCarryStatusAndBody) {
  ClientSetup s;
  struct Case {
    const char* name;
    NodeCommands command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"status of an unknown node", NodeStatusArgs{"ghost"}, "Node 'ghost' not found in cluster"},
      {"remove the leader", NodeRemoveArgs{"lead", false},
       "Failed to remove node: 409 Conflict - {\"error\":\"cannot remove the leader\"}"},
      {"label an unknown node", NodeLabelArgs{"ghost", "a=b"},
       "Failed to add label: 404 Not Found - {\"error\":\"node not found\"}"},
      {"mode of an unknown node", NodeSetModeArgs{"ghost", "full", {}},
       "Failed to set node mode: 404 Not Found - {\"error\":\"node not found\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = s.node.run(c.command);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
  korvan::testing::TestHttpServer garbage(
      [](const korvan::testing::TestHttpRequest&) { return korvan::testing::TestHttpResponse::text(200, "[1]"); });
  NodeConfig c = load_node_config(s.node.dir.path()).value();
  c.api_port = static_cast<std::uint16_t>(garbage.port());
  ASSERT_TRUE(save_node_config(s.node.dir.path(), c));
  EXPECT_EQ(s.node.run(NodeStatusArgs{"other"}).error().message(), "Failed to parse node status");
}

}  // namespace
}  // namespace korvan::cli::node
