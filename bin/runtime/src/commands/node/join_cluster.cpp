// `korvan node join`: presents a cluster join token to the leader's join
// route and stores the identity the leader assigns. A one-shot client: no
// WireGuard interface, no Raft member, no server is started.

#include <system_error>

#include "bin/runtime/src/commands/node/identity.hpp"
#include "bin/runtime/src/commands/node/leader_api.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "bin/runtime/src/commands/node/node_internal.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"
#include "overlay/src/peer_node.hpp"

namespace korvan::cli::node {
namespace {

using overlay::PeerNode;

struct NodeJoinResponse {
  std::string node_id;
  std::uint64_t raft_node_id = 0;
  std::string overlay_ip;
  std::vector<PeerNode> peers;
};

const core::JsonRecord<NodeJoinResponse>& response_record() {
  static const core::JsonRecord<NodeJoinResponse> record(
      "struct NodeJoinResponse",
      {
          core::json_required("node_id", &NodeJoinResponse::node_id),
          core::json_required("raft_node_id", &NodeJoinResponse::raft_node_id),
          core::json_required("overlay_ip", &NodeJoinResponse::overlay_ip),
          core::json_required("peers", &NodeJoinResponse::peers, core::json_list(overlay::peer_node_record().reader())),
      },
      core::JsonUnknownKeys::Skip);
  return record;
}

constexpr std::uint16_t kApiPort = 3669;
constexpr std::uint16_t kRaftPort = 9000;
constexpr std::uint16_t kOverlayPort = 51820;

std::string join_request_json(const NodeJoinArgs& args, const std::string& public_key) {
  std::string out = "{\"token\":";
  core::append_json_string(out, args.token.expose());
  out += ",\"advertise_addr\":";
  core::append_json_string(out, args.advertise_addr);
  out += ",\"overlay_port\":" + std::to_string(kOverlayPort);
  out += ",\"raft_port\":" + std::to_string(kRaftPort);
  out += ",\"wg_public_key\":";
  core::append_json_string(out, public_key);
  out += ",\"mode\":";
  core::append_json_string(out, args.mode);
  out += ",\"services\":";
  if (args.services.empty()) {
    out += "null";
  } else {
    out += "[";
    for (std::size_t i = 0; i < args.services.size(); ++i) {
      if (i) out += ",";
      core::append_json_string(out, args.services[i]);
    }
    out += "]";
  }
  out += "}";
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace

core::Task<core::Status> node_join(NodeJoinArgs args, const NodeEnv& env) {
  env.out("Joining Korvan cluster at " + args.leader_addr + "...\n");

  auto decoded = ClusterJoinToken::decode(args.token.expose());
  if (auto* failed = std::get_if<ClusterJoinToken::DecodeError>(&decoded)) {
    const char* what = failed->failure == ClusterJoinToken::DecodeFailure::NotBase64
                           ? "Invalid join token: not valid base64"
                           : "Invalid join token: not valid JSON";
    co_return std::move(failed->cause).with_context(what).with_context("Invalid join token");
  }
  const auto& token = std::get<ClusterJoinToken>(decoded);
  KORVAN_INFO(kNodeTarget, "Parsed join token",
              {{"api_endpoint", token.api_endpoint}, {"overlay_cidr", token.overlay_cidr}});

  // Before anything is generated or written: the token goes only to the
  // leader it names, and only over TLS unless that leader is this host.
  const std::string url = KORVAN_CO_TRY(cluster_join_url(args.leader_addr, token.api_endpoint));

  env.out("  Generating WireGuard keypair...\n");
  auto keys = KORVAN_CO_TRY(generate_wireguard_keypair());

  const std::filesystem::path dir = env.data_dir;
  auto created = co_await core::run_blocking([&]() -> core::Status {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Error::from_errno(ec.value());
    return core::ok();
  });
  if (!created) co_return std::move(created).error().with_context("Failed to create data directory");

  const auto config_path = node_config_path(dir);
  std::error_code ec;
  if (std::filesystem::exists(config_path, ec)) {
    co_return core::Error::make("Node already initialized. Configuration exists at " + config_path.string() +
                                ". Remove the config file to join a different cluster.");
  }

  env.out("  Contacting leader at " + token.api_endpoint + "...\n");
  auto answer = co_await send_request(env, "POST", url, join_request_json(args, keys.public_key),
                                      std::chrono::seconds(30));
  if (!answer) co_return std::move(answer).error().with_context("Failed to send join request to leader");
  if (!is_success(answer->status))
    co_return core::Error::make(refused_message("Join request failed", answer->status, answer->body));

  auto response = core::json_read_text(answer->body, response_record().reader());
  if (!response) co_return response.error().to_error().with_context("Failed to parse join response");
  KORVAN_INFO(kNodeTarget, "Received join response",
              {{"node_id", response->node_id},
               {"raft_node_id", response->raft_node_id},
               {"overlay_ip", response->overlay_ip}});

  NodeConfig config;
  config.node_id = response->node_id;
  config.raft_node_id = response->raft_node_id;
  config.advertise_addr = args.advertise_addr;
  config.api_port = kApiPort;
  config.raft_port = kRaftPort;
  config.overlay_port = kOverlayPort;
  config.overlay_cidr = token.overlay_cidr;
  config.wireguard_private_key = keys.private_key;
  config.wireguard_public_key = keys.public_key;
  config.is_leader = false;
  config.created_at = format_rfc3339(env.now());
  auto saved = co_await core::run_blocking([&] { return save_node_config(dir, config); });
  if (!saved) co_return std::move(saved).error();

  env.out("  Configuring overlay network...\n");
  for (const auto& peer : response->peers)
    KORVAN_INFO(kNodeTarget, "Added peer", {{"peer_id", peer.node_id}, {"peer_addr", peer.advertise_addr}});

  env.out("  Detecting GPUs...\n");
  const auto gpus = co_await core::run_blocking([&] { return env.detect_gpus(); });
  log_gpus(gpus);

  std::string out = "\nSuccessfully joined cluster!\n\n";
  out += "Node ID:        " + response->node_id + "\n";
  out += "Raft Node ID:   " + std::to_string(response->raft_node_id) + "\n";
  out += "Overlay IP:     " + response->overlay_ip + "\n";
  out += "Mode:           " + args.mode + "\n";
  if (!args.services.empty()) out += "Services:       " + joined(args.services) + "\n";
  out += "Peers:          " + std::to_string(response->peers.size()) + "\n";
  out += gpu_summary(gpus);
  out += "\nRun 'korvan deploy' or 'korvan up' with a spec file to start processing workloads.\n";
  env.out(out);
  co_return core::ok();
}

}  // namespace korvan::cli::node
