#pragma once
// Test support: checks what a log follower showed against the stream that
// was written, so a test of rotation can accept either outcome the follower
// promises: every byte once and in order, or, where files were rotated away
// unread, one "-- N bytes skipped: ..." line standing for exactly those N
// bytes. A line cut by such a gap shows as two pieces, one on each side.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::testing {

struct FollowedLog {
  // The first place where what was shown departs from the stream; nothing
  // when it matches all through.
  std::optional<std::string> error;
  std::size_t gaps = 0;
  std::uint64_t skipped = 0;
};

// `shown`: the follower's lines for one stream, prefixes removed; `written`:
// the stream's bytes, all of them ending in a line end.
FollowedLog check_followed_log(std::string_view written, const std::vector<std::string>& shown);

}  // namespace korvan::testing
