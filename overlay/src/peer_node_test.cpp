#include "overlay/src/peer_node.hpp"

#include <gtest/gtest.h>

namespace korvan::overlay {
namespace {

core::JsonResult<std::vector<PeerNode>> read(std::string_view text) {
  return core::json_read_text(text, read_peer_node_json);
}

const PeerNode kPeer{"6f1c2d3e-0000-4000-8000-000000000001", 2, "10.0.0.5", 51820, 9000,
                     "mB0ye3MDXoDmQ1a6n7zRBbOFaOAixnpzW1KJrqdYdHc=", "10.200.0.2"};

TEST(PeerNodeTest, ReadsObjectAndArrayForms) {
  auto ordered = read(R"([{"node_id": "6f1c2d3e-0000-4000-8000-000000000001", "raft_node_id": 2,
      "advertise_addr": "10.0.0.5", "overlay_port": 51820, "raft_port": 9000,
      "wg_public_key": "mB0ye3MDXoDmQ1a6n7zRBbOFaOAixnpzW1KJrqdYdHc=", "overlay_ip": "10.200.0.2"}])");
  ASSERT_TRUE(ordered) << ordered.error().display();
  ASSERT_EQ(ordered->size(), 1u);
  EXPECT_EQ((*ordered)[0], kPeer);

  // Reverse order plus a key this program does not know reads the same.
  auto reversed = read(R"([{"labels": {"zone": ["a"]}, "overlay_ip": "10.200.0.2",
      "wg_public_key": "mB0ye3MDXoDmQ1a6n7zRBbOFaOAixnpzW1KJrqdYdHc=", "raft_port": 9000, "overlay_port": 51820,
      "advertise_addr": "10.0.0.5", "raft_node_id": 2, "node_id": "6f1c2d3e-0000-4000-8000-000000000001"},
      ["6f1c2d3e-0000-4000-8000-000000000001", 2, "10.0.0.5", 51820, 9000,
       "mB0ye3MDXoDmQ1a6n7zRBbOFaOAixnpzW1KJrqdYdHc=", "10.200.0.2"]])");
  ASSERT_TRUE(reversed) << reversed.error().display();
  ASSERT_EQ(reversed->size(), 2u);
  EXPECT_EQ((*reversed)[0], kPeer);
  EXPECT_EQ((*reversed)[1], kPeer);

  auto empty = read(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PeerNodeTest, RefusesIncompleteOrOutOfRangePeers) {
  struct Case {
    std::string name;
    std::string text;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"missing overlay_ip",
       R"([{"node_id": "n", "raft_node_id": 1, "advertise_addr": "a", "overlay_port": 1, "raft_port": 2, "wg_public_key": "k"}])",
       "missing field `overlay_ip` at line 1 column 116"},
      {"six values", R"([["n", 1, "a", 1, 2, "k"]])",
       "invalid length 6, expected struct PeerNode with 7 elements at line 1 column 25"},
      {"eight values", R"([["n", 1, "a", 1, 2, "k", "ip", 0]])", "trailing characters at line 1 column 33"},
      {"port above 65535", R"([["n", 1, "a", 70000, 2, "k", "ip"]])",
       "invalid value: integer `70000`, expected u16 at line 1 column 20"},
      {"negative raft id", R"([["n", -1, "a", 1, 2, "k", "ip"]])",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {"repeated key", R"([{"node_id": "n", "node_id": "m"}])", "duplicate field `node_id` at line 1 column 27"},
      {"text as a number", R"([["n", 1, 5, 1, 2, "k", "ip"]])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"element of another kind", R"([5])", "invalid type: integer `5`, expected struct PeerNode at line 1 column 2"},
      {"not a list", R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

}  // namespace
}  // namespace korvan::overlay
