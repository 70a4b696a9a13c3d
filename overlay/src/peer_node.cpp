#include "overlay/src/peer_node.hpp"

namespace korvan::overlay {

const core::JsonRecord<PeerNode>& peer_node_record() {
  static const core::JsonRecord<PeerNode> record{
      "struct PeerNode",
      {
          core::json_required("node_id", &PeerNode::node_id),
          core::json_required("raft_node_id", &PeerNode::raft_node_id),
          core::json_required("advertise_addr", &PeerNode::advertise_addr),
          core::json_required("overlay_port", &PeerNode::overlay_port),
          core::json_required("raft_port", &PeerNode::raft_port),
          core::json_required("wg_public_key", &PeerNode::wg_public_key),
          core::json_required("overlay_ip", &PeerNode::overlay_ip),
      },
      // Leaders may add members over time; an older node must still join.
      core::JsonUnknownKeys::Skip};
  return record;
}

core::JsonResult<std::vector<PeerNode>> read_peer_node_json(core::JsonSource& source) {
  return core::json_list(peer_node_record().reader())(source);
}

}  // namespace korvan::overlay
