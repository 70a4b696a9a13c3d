#pragma once
// Conversions between libraft's configuration encoding and our membership.
// libraft exports an encoder for its configuration but no decoder, and it
// stores configuration-change entries in that encoding; the store keeps the
// decoded membership, so the adapter decodes what the engine appends and
// re-encodes what it loads.
//
// The encoding (format version 1): one byte holding the version, the number
// of servers as a little-endian u64, then per server its id (little-endian
// u64), its address as a NUL-terminated string and its role (one byte), the
// whole padded with zeros to a multiple of 8 bytes.
//
// Roles: voters form the membership's single voter set; stand-bys and spares
// are non-voting members. Our membership has no way to tell a stand-by from a
// spare, so both come back as stand-bys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scheduler/src/raft/cluster_state.hpp"

namespace korvan::scheduler::raft {

inline constexpr int kRoleStandby = 0;
inline constexpr int kRoleVoter = 1;
inline constexpr int kRoleSpare = 2;

// None for a buffer that is not a well-formed version 1 configuration.
std::optional<Membership> decode_engine_configuration(std::string_view bytes);
// The same encoding, from a membership (voters first seen in any voter set).
std::string encode_engine_configuration(const Membership& membership);

}  // namespace korvan::scheduler::raft
