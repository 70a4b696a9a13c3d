#pragma once
// The client side of the three Raft calls over HTTP: one POST of compact JSON
// to "/raft/vote", "/raft/append-entries" or "/raft/full-snapshot" on the
// peer, answered by one JSON body. The bodies are fixed wire forms (below);
// whatever serves these paths must accept and answer exactly them.
//
// Failures: every failed call yields one error whose outermost frame carries
// a RaftNetworkErrc and the display text of its kind ("Network request timed
// out", "Target node unreachable: Failed to connect to <url>: ...",
// "Invalid response: HTTP 404 Not Found: <body>", "Serialization error: ...",
// "HTTP error: ..."). The engine treats each as a peer that is temporarily
// out of reach. A call makes one attempt and never retries; it logs nothing
// but its DEBUG "Sending ... RPC" event.
//
// Sharing: all networks handed out by one factory share its HTTP client and
// its total per-request time limit. A network keeps no state between calls
// and may be used by one task at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "scheduler/src/raft/store.hpp"

namespace korvan::scheduler::raft {

enum class RaftNetworkErrc {
  Timeout = 1,      // "Network request timed out"
  Unreachable,      // "Target node unreachable: {}"
  Serialization,    // "Serialization error: {}"
  InvalidResponse,  // "Invalid response: {}"
  Http,             // "HTTP error: {}" (the client's error is the cause)
};
const std::error_category& raft_network_category();
std::error_code make_error_code(RaftNetworkErrc e);

}  // namespace korvan::scheduler::raft

template <>
struct std::is_error_code_enum<korvan::scheduler::raft::RaftNetworkErrc> : std::true_type {};

namespace korvan::scheduler::raft {

// ---- Wire forms ---------------------------------------------------------------

struct VoteRequest {
  Vote vote;
  std::optional<LogId> last_log_id;
};
struct VoteResponse {
  Vote vote;
  bool vote_granted = false;
  std::optional<LogId> last_log_id;
  bool operator==(const VoteResponse&) const = default;
};

struct AppendEntriesRequest {
  Vote vote;
  std::optional<LogId> prev_log_id;
  std::vector<LogEntry> entries;
  std::optional<LogId> leader_commit;
};
struct AppendEntriesResponse {
  enum class Kind { Success, Conflict, PartialSuccess, HigherVote };
  Kind kind = Kind::Success;
  std::optional<LogId> matched;  // PartialSuccess
  Vote higher_vote;              // HigherVote
  bool operator==(const AppendEntriesResponse&) const = default;
};

struct SnapshotResponse {
  Vote vote;
  bool operator==(const SnapshotResponse&) const = default;
};

// Compact JSON of the request bodies (keys in wire order).
void write_vote(std::string& out, const Vote& vote);
void write_log_entry(std::string& out, const LogEntry& entry);
std::string encode_vote_request(const VoteRequest& req);
std::string encode_append_entries_request(const AppendEntriesRequest& req);
std::string encode_full_snapshot_request(const Vote& vote, std::string_view snapshot_body);

// Answer decoding: one JSON value, surrounding whitespace allowed, unknown
// keys ignored, repeated keys refused.
core::Result<VoteResponse> decode_vote_response(std::string_view body);
core::Result<AppendEntriesResponse> decode_append_entries_response(std::string_view body);
core::Result<SnapshotResponse> decode_snapshot_response(std::string_view body);

// The serving side's codec (the request readers and answer writers), for a
// peer that hands the calls to its own engine.
core::Result<VoteRequest> decode_vote_request(std::string_view body);
core::Result<AppendEntriesRequest> decode_append_entries_request(std::string_view body);
struct SnapshotRequest {
  Vote vote;
  std::string snapshot_body;
};
core::Result<SnapshotRequest> decode_full_snapshot_request(std::string_view body);
std::string encode_vote_response(const VoteResponse& resp);
std::string encode_append_entries_response(const AppendEntriesResponse& resp);
std::string encode_snapshot_response(const SnapshotResponse& resp);

// ---- Client ---------------------------------------------------------------------

// The address unchanged when it starts with "http://" or "https://" (exact
// bytes), otherwise "http://" + address.
std::string normalize_node_url(std::string_view address);

// The reason phrase of a standard status, or "<unknown status code>".
std::string_view standard_reason(int status);

struct RaftHttpShared {
  core::HttpClientPtr client;
  std::chrono::milliseconds timeout;
};

class HttpRaftNetwork {
 public:
  HttpRaftNetwork(std::string address, std::shared_ptr<const RaftHttpShared> shared)
      : address_(std::move(address)), shared_(std::move(shared)) {}

  const std::string& address() const { return address_; }
  const core::HttpClientPtr& client() const { return shared_->client; }

  core::Task<core::Result<VoteResponse>> send_vote(VoteRequest req);
  core::Task<core::Result<AppendEntriesResponse>> send_append_entries(AppendEntriesRequest req);
  // Sends the snapshot's bytes from its current read position to its end
  // (the position moves to the end); the meta does not travel.
  core::Task<core::Result<SnapshotResponse>> send_full_snapshot(Vote vote, Snapshot& snapshot);

 private:
  std::string address_;
  std::shared_ptr<const RaftHttpShared> shared_;
};

// The peers' shared client keeps up to 10 idle connections per peer, each
// for up to 90 seconds: heartbeats and replication reuse them.
core::HttpClientOptions raft_http_client_options();

class HttpRaftNetworkFactory {
 public:
  // One HTTP client for every peer, with a total per-request time limit and
  // the connection reuse of `raft_http_client_options`.
  explicit HttpRaftNetworkFactory(std::uint64_t rpc_timeout_ms);
  // Used by tests to point the factory at a client of their own.
  HttpRaftNetworkFactory(core::HttpClientPtr client, std::uint64_t rpc_timeout_ms);

  // A network to `node.addr`; performs no I/O, never fails; the id is not kept.
  HttpRaftNetwork client_for(std::uint64_t target, const NodeRecord& node) const;

  const core::HttpClientPtr& client() const { return shared_->client; }
  std::chrono::milliseconds timeout() const { return shared_->timeout; }

 private:
  std::shared_ptr<const RaftHttpShared> shared_;
};

}  // namespace korvan::scheduler::raft
