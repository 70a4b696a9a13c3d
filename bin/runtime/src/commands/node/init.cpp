// `korvan node init`: makes this host the first node, and leader, of a new
// cluster. Lasting effects are the data directory, node_config.json and the
// record of the printed join token; the Raft group lives only while the
// command runs.

#include <system_error>

#include "bin/runtime/src/commands/node/identity.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "bin/runtime/src/commands/node/node_internal.hpp"
#include "core/src/http_client.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli::node {

core::Task<core::Status> node_init(NodeInitArgs args, const NodeEnv& env) {
  env.out("Initializing Korvan node as cluster leader...\n");

  const std::filesystem::path dir = args.data_dir;
  auto created = co_await core::run_blocking([&]() -> core::Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Error::from_errno(ec.value());
    return core::ok();
  });
  if (!created) co_return std::move(created).error().with_context("Failed to create data directory: " + dir.string());
  KORVAN_INFO(kNodeTarget, "Created data directory", {{"path", dir.string()}});

  const auto config_path = node_config_path(dir);
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    co_return core::Error::make("Node already initialized. Configuration exists at " + config_path.string() +
                                ". Use 'korvan node status' to check the node or remove the config file to "
                                "reinitialize.");
  }

  const std::string node_id = new_node_id();
  constexpr std::uint64_t kRaftNodeId = 1;
  KORVAN_INFO(kNodeTarget, "Generated node ID", {{"node_id", node_id}, {"raft_node_id", kRaftNodeId}});

  env.out("  Generating WireGuard keypair...\n");
  auto keys = KORVAN_CO_TRY(generate_wireguard_keypair());
  KORVAN_INFO(kNodeTarget, "Generated WireGuard keypair");

  NodeConfig config;
  config.node_id = node_id;
  config.raft_node_id = kRaftNodeId;
  config.advertise_addr = args.advertise_addr;
  config.api_port = args.api_port;
  config.raft_port = args.raft_port;
  config.overlay_port = args.overlay_port;
  config.overlay_cidr = args.overlay_cidr;
  config.wireguard_private_key = keys.private_key;
  config.wireguard_public_key = keys.public_key;
  config.is_leader = true;
  config.created_at = format_rfc3339(env.now());
  auto saved = co_await core::run_blocking([&] { return save_node_config(dir, config); });
  if (!saved) co_return std::move(saved).error();

  env.out("  Detecting GPUs...\n");
  const auto gpus = co_await core::run_blocking([&] { return env.detect_gpus(); });
  log_gpus(gpus);

  env.out("  Starting Raft consensus...\n");
  RaftSettings raft;
  raft.node_id = kRaftNodeId;
  raft.address = args.advertise_addr + ":" + std::to_string(args.raft_port);
  raft.raft_port = args.raft_port;
  // Kept until the summary is printed; dropping it ends the engine.
  auto started = co_await env.start_control_plane(raft);
  if (!started) co_return std::move(started).error();
  ControlPlaneHandle control_plane = std::move(*started);
  KORVAN_INFO(kNodeTarget, "Raft cluster bootstrapped");

  const auto token_time = env.now();
  ClusterJoinToken token;
  token.api_endpoint = args.advertise_addr + ":" + std::to_string(args.api_port);
  token.raft_endpoint = args.advertise_addr + ":" + std::to_string(args.raft_port);
  token.leader_wg_pubkey = keys.public_key;
  token.overlay_cidr = args.overlay_cidr;
  token.auth_secret = KORVAN_CO_TRY(new_token_secret());
  token.created_at = format_rfc3339(token_time);
  const std::string token_text = token.encode();

  // The leader's API admits a join only for a token it can find here; the
  // secret itself is kept nowhere but in the printed token.
  JoinTokenRecord record;
  record.secret_sha256 = core::sha256_hex(token.auth_secret.expose());
  record.created_at = token.created_at;
  const auto now_secs = unix_seconds(token_time);
  record.expires_at = now_secs + static_cast<std::uint64_t>(kClusterJoinTokenLifetime.count());
  auto recorded = co_await core::run_blocking([&] { return add_join_token_record(dir, record, now_secs); });
  if (!recorded) co_return std::move(recorded).error();

  const std::string api_port = std::to_string(args.api_port);
  std::string out = "\nNode initialized successfully!\n\n";
  out += "Node ID:        " + node_id + "\n";
  out += "Raft Node ID:   " + std::to_string(kRaftNodeId) + "\n";
  out += "API Server:     http://" + args.advertise_addr + ":" + api_port + "\n";
  out += "Raft Address:   " + args.advertise_addr + ":" + std::to_string(args.raft_port) + "\n";
  out += "Overlay Port:   " + std::to_string(args.overlay_port) + "\n";
  out += "Overlay CIDR:   " + args.overlay_cidr + "\n";
  out += "WG Public Key:  " + keys.public_key + "\n";
  out += gpu_summary(gpus);
  out += "\nTo join other nodes to this cluster, run:\n\n";
  // The join token may cross the network only over TLS, so a leader that is
  // not on this host is named with https://, the form `node join` accepts.
  out += "  korvan node join " + leader_address_for_join(args.advertise_addr, api_port) + " --token " + token_text +
         " --advertise-addr <NODE_IP>\n";
  out += "\nNote: The API server starts automatically when deploying with 'korvan deploy' or 'korvan up'.\n";
  env.out(out);

  control_plane.reset();
  co_return core::ok();
}

}  // namespace korvan::cli::node
