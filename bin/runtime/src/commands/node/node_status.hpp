#pragma once
// One cluster node as the leader's node API reports it, and the texts the
// `node list` and `node status` commands print.

#include <string>
#include <string_view>
#include <vector>

#include "bin/runtime/src/commands/node/node_config.hpp"
#include "core/src/json_reader.hpp"

namespace korvan::cli::node {

struct NodeStatus {
  std::string id;
  std::string address;
  std::string status;
  std::string mode;
  std::vector<std::string> services;
  bool is_leader = false;
  bool operator==(const NodeStatus&) const = default;
};

// One record: an object (all six members required, others skipped) or an
// array of the six values in member order.
core::JsonResult<NodeStatus> read_node_status(core::JsonSource& source);
core::JsonResult<NodeStatus> parse_node_status(std::string_view text);
core::JsonResult<std::vector<NodeStatus>> parse_node_status_list(std::string_view text);

// The list pretty-printed (two-space indentation, members in record order),
// "[]" when empty; no final line break.
std::string node_status_list_json(const std::vector<NodeStatus>& nodes);
// One record as compact JSON (what a leader answers).
std::string node_status_json(const NodeStatus& node);

// The entry shown for this node when the leader cannot be asked.
NodeStatus local_node_status(const NodeConfig& config, std::string status);

// Header, a 100-dash rule and one row per node, each line ending in "\n".
std::string node_table(const std::vector<NodeStatus>& nodes);
// The detail view of a node the leader reported.
std::string remote_node_details(const NodeStatus& node);
// The detail view of this node from its configuration.
std::string local_node_details(const NodeConfig& config);

}  // namespace korvan::cli::node
