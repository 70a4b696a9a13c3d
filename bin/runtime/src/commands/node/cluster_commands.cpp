// `korvan node list|status|remove|set-mode|label`: thin clients of the
// leader's node API at this node's own API address (from node_config.json).
// They send no credential; node ids are percent-encoded into the path.

#include <algorithm>
#include <array>

#include "bin/runtime/src/commands/node/leader_api.hpp"
#include "bin/runtime/src/commands/node/node_commands.hpp"
#include "bin/runtime/src/commands/node/node_config.hpp"
#include "bin/runtime/src/commands/node/node_internal.hpp"
#include "bin/runtime/src/commands/node/node_status.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli::node {
namespace {

constexpr std::chrono::seconds kQueryTimeout{10};
constexpr std::chrono::seconds kChangeTimeout{30};

core::Task<core::Result<NodeConfig>> load_local_config(const NodeEnv& env) {
  const auto dir = env.data_dir;
  auto config = co_await core::run_blocking([&] { return load_node_config(dir); });
  if (!config) co_return core::Error::make("Node not initialized. Run 'korvan node init' or 'korvan node join' first.");
  co_return std::move(*config);
}

std::string api_base(const NodeConfig& config) {
  return "http://" + config.advertise_addr + ":" + std::to_string(config.api_port);
}

// An empty id would address the collection itself (DELETE /nodes/).
core::Status check_node_id(std::string_view node_id) {
  if (node_id.empty()) return core::Error::make("Node ID cannot be empty");
  return core::ok();
}

std::string node_url(const NodeConfig& config, std::string_view node_id) {
  return api_base(config) + "/api/v1/cluster/nodes/" + url_segment(node_id);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

}  // namespace

core::Task<core::Status> node_list(NodeListArgs args, const NodeEnv& env) {
  auto loaded = co_await load_local_config(env);
  if (!loaded) co_return std::move(loaded).error();
  const NodeConfig config = std::move(*loaded);
  auto answer = co_await send_request(env, "GET", api_base(config) + "/api/v1/cluster/nodes", std::nullopt,
                                      kQueryTimeout);
  std::vector<NodeStatus> nodes;
  if (!answer || !is_success(answer->status)) {
    KORVAN_WARN(kNodeTarget, "Could not connect to cluster API. Showing local node only.");
    nodes.push_back(local_node_status(config, "local"));
  } else {
    auto parsed = parse_node_status_list(answer->body);
    if (parsed) nodes = std::move(*parsed);
    else nodes.push_back(local_node_status(config, "unknown"));
  }
  if (args.output == "json") env.out(node_status_list_json(nodes) + "\n");
  else env.out(node_table(nodes));
  co_return core::ok();
}

core::Task<core::Status> node_status(NodeStatusArgs args, const NodeEnv& env) {
  auto loaded = co_await load_local_config(env);
  if (!loaded) co_return std::move(loaded).error();
  const NodeConfig config = std::move(*loaded);
  const std::string target = args.node_id.value_or(config.node_id);
  KORVAN_CO_TRY(check_node_id(target));
  if (target == config.node_id) {
    env.out(local_node_details(config));
    co_return core::ok();
  }
  auto answer = co_await send_request(env, "GET", node_url(config, target), std::nullopt, kQueryTimeout);
  if (!answer) co_return std::move(answer).error().with_context("Failed to fetch node status");
  if (!is_success(answer->status)) co_return core::Error::make("Node '" + target + "' not found in cluster");
  auto node = parse_node_status(answer->body);
  if (!node) co_return node.error().to_error().with_context("Failed to parse node status");
  env.out(remote_node_details(*node));
  co_return core::ok();
}

core::Task<core::Status> node_remove(NodeRemoveArgs args, const NodeEnv& env) {
  auto loaded = co_await load_local_config(env);
  if (!loaded) co_return std::move(loaded).error();
  const NodeConfig config = std::move(*loaded);
  KORVAN_CO_TRY(check_node_id(args.node_id));
  if (args.node_id == config.node_id)
    co_return core::Error::make(
        "Cannot remove the current node. To leave the cluster, stop the node and remove its data directory.");
  env.out("Removing node '" + args.node_id + "' from cluster...\n");
  if (args.force) KORVAN_WARN(kNodeTarget, "Force removal enabled - services will not be migrated");
  std::string url = node_url(config, args.node_id);
  if (args.force) url += "?force=true";
  auto answer = co_await send_request(env, "DELETE", url, std::nullopt, kChangeTimeout);
  if (!answer) co_return std::move(answer).error().with_context("Failed to send remove request");
  if (!is_success(answer->status))
    co_return core::Error::make(refused_message("Failed to remove node", answer->status, answer->body));
  std::string out = "Node '" + args.node_id + "' removed successfully.\n";
  if (!args.force) out += "Services have been migrated to other nodes.\n";
  env.out(out);
  co_return core::ok();
}

core::Task<core::Status> node_set_mode(NodeSetModeArgs args, const NodeEnv& env) {
  static constexpr std::array<std::string_view, 3> kModes = {"full", "dedicated", "replicate"};
  if (std::find(kModes.begin(), kModes.end(), args.mode) == kModes.end())
    co_return core::Error::make("Invalid mode '" + args.mode + "'. Valid modes are: full, dedicated, replicate");
  if (args.mode != "full" && args.services.empty())
    co_return core::Error::make("Mode '" + args.mode + "' requires --services to be specified");
  KORVAN_CO_TRY(check_node_id(args.node_id));

  auto loaded = co_await load_local_config(env);
  if (!loaded) co_return std::move(loaded).error();
  const NodeConfig config = std::move(*loaded);
  env.out("Setting mode for node '" + args.node_id + "'...\n");
  std::string body = "{\"mode\":";
  core::append_json_string(body, args.mode);
  body += ",\"services\":";
  if (args.services.empty()) {
    body += "null";
  } else {
    body += "[";
    for (std::size_t i = 0; i < args.services.size(); ++i) {
      if (i) body += ",";
      core::append_json_string(body, args.services[i]);
    }
    body += "]";
  }
  body += "}";
  auto answer = co_await send_request(env, "PUT", node_url(config, args.node_id) + "/mode", body, kChangeTimeout);
  if (!answer) co_return std::move(answer).error().with_context("Failed to send set-mode request");
  if (!is_success(answer->status))
    co_return core::Error::make(refused_message("Failed to set node mode", answer->status, answer->body));
  std::string out = "Node '" + args.node_id + "' mode set to '" + args.mode + "'.\n";
  if (!args.services.empty()) out += "Services: " + joined(args.services) + "\n";
  env.out(out);
  co_return core::ok();
}

core::Task<core::Status> node_label(NodeLabelArgs args, const NodeEnv& env) {
  const auto eq = args.label.find('=');
  if (eq == std::string::npos)
    co_return core::Error::make("Invalid label format '" + args.label + "'. Expected key=value format.");
  const std::string key = args.label.substr(0, eq);
  const std::string value = args.label.substr(eq + 1);
  if (key.empty()) co_return core::Error::make("Label key cannot be empty");
  KORVAN_CO_TRY(check_node_id(args.node_id));

  auto loaded = co_await load_local_config(env);
  if (!loaded) co_return std::move(loaded).error();
  const NodeConfig config = std::move(*loaded);
  env.out("Adding label to node '" + args.node_id + "'...\n");
  std::string body = "{\"key\":";
  core::append_json_string(body, key);
  body += ",\"value\":";
  core::append_json_string(body, value);
  body += "}";
  auto answer = co_await send_request(env, "POST", node_url(config, args.node_id) + "/labels", body, kChangeTimeout);
  if (!answer) co_return std::move(answer).error().with_context("Failed to send label request");
  if (!is_success(answer->status))
    co_return core::Error::make(refused_message("Failed to add label", answer->status, answer->body));
  env.out("Label '" + key + "=" + value + "' added to node '" + args.node_id + "'.\n");
  co_return core::ok();
}

core::Task<core::Status> run_node_command(NodeCommands command, const NodeEnv& env) {
  if (auto* c = std::get_if<NodeInitArgs>(&command)) co_return co_await node_init(std::move(*c), env);
  if (auto* c = std::get_if<NodeJoinArgs>(&command)) co_return co_await node_join(std::move(*c), env);
  if (auto* c = std::get_if<NodeListArgs>(&command)) co_return co_await node_list(std::move(*c), env);
  if (auto* c = std::get_if<NodeStatusArgs>(&command)) co_return co_await node_status(std::move(*c), env);
  if (auto* c = std::get_if<NodeRemoveArgs>(&command)) co_return co_await node_remove(std::move(*c), env);
  if (auto* c = std::get_if<NodeSetModeArgs>(&command)) co_return co_await node_set_mode(std::move(*c), env);
  if (auto* c = std::get_if<NodeLabelArgs>(&command)) co_return co_await node_label(std::move(*c), env);
  co_return co_await node_generate_join_token(std::get<NodeGenerateJoinTokenArgs>(std::move(command)), env);
}

}  // namespace korvan::cli::node
