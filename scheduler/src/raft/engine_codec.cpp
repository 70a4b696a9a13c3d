#include "scheduler/src/raft/engine_codec.hpp"

#include <cstring>

namespace korvan::scheduler::raft {

namespace {

std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::optional<Membership> decode_engine_configuration(std::string_view bytes) {
  if (bytes.size() < 9 || bytes[0] != 1) return std::nullopt;
  std::uint64_t n = get_u64(bytes, 1);
  std::size_t at = 9;
  Membership out;
  std::set<std::uint64_t> voters;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (bytes.size() - at < 8) return std::nullopt;
    std::uint64_t id = get_u64(bytes, at);
    at += 8;
    auto nul = bytes.find('\0', at);
    if (nul == std::string_view::npos || nul + 1 >= bytes.size()) return std::nullopt;
    std::string address(bytes.substr(at, nul - at));
    at = nul + 1;
    int role = static_cast<unsigned char>(bytes[at]);
    at += 1;
    if (role != kRoleVoter && role != kRoleStandby && role != kRoleSpare) return std::nullopt;
    if (!out.nodes.emplace(id, NodeRecord{std::move(address)}).second) return std::nullopt;
    if (role == kRoleVoter) voters.insert(id);
  }
  out.configs.push_back(std::move(voters));
  return out;
}

std::string encode_engine_configuration(const Membership& membership) {
  std::set<std::uint64_t> voters;
  for (const auto& set : membership.configs) voters.insert(set.begin(), set.end());
  std::string out;
  out += static_cast<char>(1);
  put_u64(out, membership.nodes.size());
  for (const auto& [id, node] : membership.nodes) {
    put_u64(out, id);
    out += node.addr;
    out += '\0';
    out += static_cast<char>(voters.contains(id) ? kRoleVoter : kRoleStandby);
  }
  while (out.size() % 8 != 0) out += '\0';
  return out;
}

}  // namespace korvan::scheduler::raft
