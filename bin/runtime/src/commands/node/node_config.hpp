#pragma once
// The node's lasting state and the cluster join token.
//
// A cluster node keeps its identity in one file, `node_config.json`, in the
// node data directory (default "/var/lib/korvan"). The file holds the node's
// WireGuard private key, so it is only ever replaced whole: the new text goes
// to a temporary file of mode 0600 in the same directory, is synced and then
// renamed over the old one (the directory is synced as well). A reader sees
// either the old or the new file, never a part of one, and a crash mid-write
// keeps the old key.
//
// Beside it the leader keeps `join_tokens.json`: one record per cluster join
// token it issued, holding only the SHA-256 of the token's secret and the
// token's expiry, so that the leader's node API can tell a token it issued
// from a forged one while the secret itself exists only in the printed token.
//
// The cluster join token is compact JSON of `ClusterJoinToken` encoded as
// URL-safe base64 without padding; decoding also accepts standard base64 with
// padding (as other tools write it) and nothing else: no trimming, no
// whitespace.
//
// All operations here block (file I/O) and keep no state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli::node {

inline constexpr std::string_view kDefaultDataDir = "/var/lib/korvan";
inline constexpr std::string_view kNodeConfigFile = "node_config.json";
inline constexpr std::string_view kJoinTokensFile = "join_tokens.json";
inline constexpr std::string_view kNodeTarget = "korvan_runtime::commands::node";

struct NodeConfig {
  std::string node_id;
  std::uint64_t raft_node_id = 0;
  std::string advertise_addr;
  std::uint16_t api_port = 0;
  std::uint16_t raft_port = 0;
  std::uint16_t overlay_port = 0;
  std::string overlay_cidr;
  core::Secret wireguard_private_key;
  std::string wireguard_public_key;
  bool is_leader = false;
  std::string created_at;
  bool operator==(const NodeConfig&) const = default;
};

// The eleven members one per line, two-space indent, no final line break.
std::string node_config_json(const NodeConfig& config);
// Every member required, integers within their widths, other keys skipped.
core::JsonResult<NodeConfig> parse_node_config(std::string_view text);

// `dir`/node_config.json
std::filesystem::path node_config_path(const std::filesystem::path& data_dir);

// Replaces `dir`/node_config.json atomically (see above). `dir` must exist.
// Error "Failed to write node config to {path}" over the I/O error. Logs INFO
// "Saved node configuration" with `path`.
core::Status save_node_config(const std::filesystem::path& data_dir, const NodeConfig& config);
// "Failed to read node config from {path}" (missing, unreadable, not UTF-8)
// or "Failed to parse node config", each over its cause.
core::Result<NodeConfig> load_node_config(const std::filesystem::path& data_dir);

// Writes `text` to `path` through a sibling temporary file of mode `mode`:
// write, fsync, rename, fsync of the directory. On failure the old file, if
// any, is untouched and the temporary file is removed.
core::Status write_file_atomically(const std::filesystem::path& path, std::string_view text, unsigned mode);

// RFC 3339 in UTC with the offset "+00:00"; the fraction is left out at whole
// seconds and otherwise has 3, 6 or 9 digits, the fewest that are exact.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

struct ClusterJoinToken {
  std::string api_endpoint;
  std::string raft_endpoint;
  std::string leader_wg_pubkey;
  std::string overlay_cidr;
  core::Secret auth_secret;
  std::string created_at;
  bool operator==(const ClusterJoinToken&) const = default;

  std::string encode() const;

  enum class DecodeFailure { NotBase64, NotJson };
  struct DecodeError {
    DecodeFailure failure;
    core::Error cause;
  };
  // Either the token or which of the two steps failed, with its cause.
  static std::variant<ClusterJoinToken, DecodeError> decode(std::string_view text);
};

// One issued cluster join token as the leader remembers it.
struct JoinTokenRecord {
  std::string secret_sha256;  // lower-case hex of SHA-256 over the secret's text
  std::string created_at;     // RFC 3339
  std::uint64_t expires_at = 0;  // seconds since the UNIX epoch
  bool operator==(const JoinTokenRecord&) const = default;
};

// How long a cluster join token is accepted after it was made.
inline constexpr std::chrono::seconds kClusterJoinTokenLifetime{24 * 3600};

// Appends `record` to `dir`/join_tokens.json (created when missing), replacing
// the file atomically with mode 0600. Expired records are dropped on the way.
core::Status add_join_token_record(const std::filesystem::path& data_dir, const JoinTokenRecord& record,
                                   std::uint64_t now);
// The records of `dir`/join_tokens.json; none when the file does not exist.
core::Result<std::vector<JoinTokenRecord>> load_join_token_records(const std::filesystem::path& data_dir);

}  // namespace korvan::cli::node
