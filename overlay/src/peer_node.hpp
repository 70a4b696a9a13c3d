#pragma once
// A member of the cluster as a leader lists it in its answer to a node join:
// what a new node needs to reach that member over Raft and over the WireGuard
// overlay. Only ever read from JSON, never written.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/json_reader.hpp"

namespace korvan::overlay {

struct PeerNode {
  std::string node_id;         // the peer's node identity (UUID text)
  uint64_t raft_node_id = 0;   // the peer's Raft node number
  std::string advertise_addr;  // where the peer is reached
  uint16_t overlay_port = 0;   // WireGuard listen port
  uint16_t raft_port = 0;
  std::string wg_public_key;   // base64, taken as given
  std::string overlay_ip;      // the peer's address on the overlay

  bool operator==(const PeerNode&) const = default;
};

// The declaration of one element: all seven keys required in an object (in any
// order, unknown keys skipped, a repeated key refused) or exactly the seven
// values in the order above in an array ("struct PeerNode with 7 elements").
const core::JsonRecord<PeerNode>& peer_node_record();

// Reads the JSON array of peers (the `peers` value of a join answer), keeping
// the array's order.
core::JsonResult<std::vector<PeerNode>> read_peer_node_json(core::JsonSource& source);

}  // namespace korvan::overlay

template <>
struct korvan::core::JsonReadTraits<korvan::overlay::PeerNode> {
  static JsonResult<korvan::overlay::PeerNode> read(JsonSource& s) {
    return korvan::overlay::peer_node_record().read(s);
  }
};
