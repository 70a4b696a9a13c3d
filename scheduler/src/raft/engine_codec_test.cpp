#include "scheduler/src/raft/engine_codec.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <raft.h>
}

namespace korvan::scheduler::raft {
namespace {

// libraft's own encoder is the reference for our decoder and encoder.
std::string libraft_encoding(const std::vector<std::tuple<std::uint64_t, std::string, int>>& servers) {
  raft_configuration conf;
  raft_configuration_init(&conf);
  for (const auto& [id, addr, role] : servers) EXPECT_EQ(raft_configuration_add(&conf, id, addr.c_str(), role), 0);
  raft_buffer buf{};
  EXPECT_EQ(raft_configuration_encode(&conf, &buf), 0);
  std::string out(static_cast<const char*>(buf.base), buf.len);
  raft_free(buf.base);
  raft_configuration_close(&conf);
  return out;
}

TEST(EngineConfiguration, MatchesLibraftsEncoding) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::string, int>> servers;
    Membership want;
  };
  std::vector<Case> cases = {
      {"one voter", {{1, "10.0.0.1:9000", RAFT_VOTER}}, Membership{{{1}}, {{1, {"10.0.0.1:9000"}}}}},
      {"voters and a stand-by",
       {{3, "c:3", RAFT_VOTER}, {1, "a:1", RAFT_VOTER}, {2, "b:2", RAFT_STANDBY}},
       Membership{{{1, 3}}, {{1, {"a:1"}}, {2, {"b:2"}}, {3, {"c:3"}}}}},
      {"empty address", {{7, "", RAFT_VOTER}}, Membership{{{7}}, {{7, {""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = libraft_encoding(c.servers);
    auto decoded = decode_engine_configuration(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.want);
    // Re-encoding gives bytes libraft would have written for the same servers
    // in ascending id order.
    // libraft pads its buffer to 8 bytes and leaves the padding as its
    // allocator gave it; ours writes zeros there. The lengths and every byte
    // before the padding must agree.
    auto sorted = c.servers;
    std::sort(sorted.begin(), sorted.end());
    std::size_t meaningful = 1 + 8;  // version, server count
    for (const auto& [id, addr, role] : sorted) meaningful += 8 + addr.size() + 1 + 1;
    const auto ours = encode_engine_configuration(c.want);
    const auto theirs = libraft_encoding(sorted);
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_GE(ours.size(), meaningful);
    EXPECT_EQ(ours.substr(0, meaningful), theirs.substr(0, meaningful));
    EXPECT_EQ(ours.substr(meaningful), std::string(ours.size() - meaningful, '\0'));
  }
}

TEST(EngineConfiguration, RefusesMalformedBytes) {
  auto good = libraft_encoding({{1, "a:1", RAFT_VOTER}, {2, "b:2", RAFT_VOTER}});
  std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"wrong version", std::string(1, '\x02') + good.substr(1)},
      {"cut inside a server", good.substr(0, 20)},
      {"more servers announced than present", [&] { auto b = good; b[1] = 9; return b; }()},
      {"unknown role", [&] { auto b = good; b[9 + 8 + 4] = 7; return b; }()},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_engine_configuration(bytes)) << name;
}

}  // namespace
}  // namespace korvan::scheduler::raft
