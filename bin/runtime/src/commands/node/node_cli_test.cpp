// The node commands and `join` through the built program: argument parsing,
// dispatch, output streams and exit status.

#include <gtest/gtest.h>

#include <variant>

#include "bin/runtime/src/commands/node/deployment_token.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli::node {
namespace {

using korvan::testing::run_command;
using korvan::testing::TempDir;

std::string korvan() { return korvan::testing::korvan_binary().string(); }

TEST(NodeCli, InitWritesTheConfigAndPrintsTheJoinCommand) {
  TempDir dir;
  const auto data = dir / "data";
  const std::string raft_port = std::to_string(korvan::testing::free_port());
  auto r = run_command({korvan(), "node", "init", "--advertise-addr", "127.0.0.1", "--raft-port", raft_port,
                        "--api-port", "3670", "--data-dir", data.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto config = load_node_config(data);
  ASSERT_TRUE(config) << config.error().flat();
  EXPECT_TRUE(config->is_leader);
  EXPECT_EQ(config->api_port, 3670);
  EXPECT_NE(r.out.find("  korvan node join 127.0.0.1:3670 --token "), std::string::npos) << r.out;

  r = run_command({korvan(), "node", "init", "--advertise-addr", "127.0.0.1", "--raft-port", raft_port,
                   "--data-dir", data.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Node already initialized."), std::string::npos) << r.err;
}

TEST(NodeCli, GeneratedTokenIsWhatJoinReads) {
  TempDir dir;
  auto r = run_command({korvan(), "node", "generate-join-token", "shop", "-a", "http://127.0.0.1:3669", "-s", "web",
                        "--data-dir", (dir / "data").string()},
                       {"KORVAN_JWT_SECRET=cli-test-secret-cli-test-secret-0123"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto at = r.out.find("Token:\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  at += 7;
  const std::string token = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(r.out.find("Usage:\n  korvan join " + token + "\n"), std::string::npos) << r.out;
  auto decoded = DeploymentJoinToken::decode(token);
  ASSERT_TRUE(std::holds_alternative<DeploymentJoinToken>(decoded));
  EXPECT_EQ(std::get<DeploymentJoinToken>(decoded).service, std::optional<std::string>("web"));

  // Without a secret the command refuses rather than signing with a known one.
  r = run_command({korvan(), "node", "generate-join-token", "shop", "-a", "http://127.0.0.1:3669", "--data-dir",
                   (dir / "data").string()},
                  {"KORVAN_JWT_SECRET="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Failed to create join token key"), std::string::npos) << r.err;
}

TEST(NodeCli, JoinRefusesToSendAKeyInClear) {
  const std::string token =
      DeploymentJoinToken{"http://192.0.2.7:3669", "shop", core::Secret("k"), std::nullopt}.encode();
  auto r = run_command({korvan(), "join", token});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: Refusing to send the deployment key to http://192.0.2.7:3669 over plain HTTP"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "Joining deployment: shop\nAPI endpoint: http://192.0.2.7:3669\n");
}

}  // namespace
}  // namespace korvan::cli::node
