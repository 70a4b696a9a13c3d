#pragma once
// The replicated data of the cluster control plane (`ClusterState`), the
// commands that change it (`ClusterCommand`), the Raft engine values embedded
// in both (log id, membership), and their JSON forms.
//
// Writing is compact JSON in a fixed member order, every field always
// present (absent optionals as null). `services` and `nodes` are hash maps, so
// their member order in the output is unspecified. Reading of the state form
// is strict on types and ranges, lenient on member order and unknown members,
// and accepts each record also as an array of its values; errors carry the
// JSON reader's message naming the expected record ("struct ServiceState",
// "struct ScaleEvent with 5 elements", ...). Commands are written by the
// replication path and read back only where the engine hands a command
// payload to the state machine.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/json_reader.hpp"

namespace korvan::scheduler::raft {

// ---- Engine values --------------------------------------------------------

// The term and the node that led in it.
struct LeaderId {
  std::uint64_t term = 0;
  std::uint64_t node_id = 0;
  auto operator<=>(const LeaderId&) const = default;
};

struct LogId {
  LeaderId leader_id;
  std::uint64_t index = 0;
  bool operator==(const LogId&) const = default;
};

struct NodeRecord {
  std::string addr;
  bool operator==(const NodeRecord&) const = default;
};

// Voter sets (ordered, ids ascending) and the address of every node.
struct Membership {
  std::vector<std::set<std::uint64_t>> configs;
  std::map<std::uint64_t, NodeRecord> nodes;
  bool operator==(const Membership&) const = default;
};

// A membership with the log id of the entry that carried it.
struct StoredMembership {
  std::optional<LogId> log_id;
  Membership membership;
  bool operator==(const StoredMembership&) const = default;
};

// ---- Cluster data ---------------------------------------------------------

enum class HealthStatus { Unknown, Healthy, Degraded, Unhealthy };
std::string_view health_status_name(HealthStatus s);

struct ServiceState {
  std::uint32_t current_replicas = 0;
  std::uint32_t desired_replicas = 0;
  std::uint32_t min_replicas = 0;
  std::uint32_t max_replicas = 0;
  HealthStatus health_status = HealthStatus::Unknown;
  std::optional<std::uint64_t> last_scale_time;
  std::vector<std::uint64_t> assigned_nodes;
  bool operator==(const ServiceState&) const = default;
};

struct GpuInfoSummary {
  std::string vendor;
  std::string model;
  std::uint64_t memory_mb = 0;
  bool operator==(const GpuInfoSummary&) const = default;
};

struct NodeInfo {
  std::uint64_t node_id = 0;
  std::string address;
  std::uint64_t registered_at = 0;   // ms since the Unix epoch
  std::uint64_t last_heartbeat = 0;  // ms since the Unix epoch
  std::vector<GpuInfoSummary> gpus;
  bool operator==(const NodeInfo&) const = default;
};

struct ScaleEvent {
  std::string service_name;
  std::uint32_t from_replicas = 0;
  std::uint32_t to_replicas = 0;
  std::string reason;
  std::uint64_t timestamp = 0;
  bool operator==(const ScaleEvent&) const = default;
};

// The scaling history keeps at most this many events (oldest dropped first).
inline constexpr std::size_t kMaxScaleEvents = 100;

struct ClusterState {
  // Copies carried inside a snapshot body; applying commands never changes
  // them (the state machine record holds the authoritative values).
  std::optional<LogId> last_applied_log;
  StoredMembership last_membership;
  std::unordered_map<std::string, ServiceState> services;
  std::unordered_map<std::uint64_t, NodeInfo> nodes;
  std::vector<ScaleEvent> scale_events;  // oldest first
  bool operator==(const ClusterState&) const = default;
};

// ---- Commands -------------------------------------------------------------

struct UpdateServiceState {
  std::string service_name;
  ServiceState state;
  bool operator==(const UpdateServiceState&) const = default;
};
struct UpdateServiceAssignment {
  std::string service_name;
  std::vector<std::uint64_t> node_ids;
  bool operator==(const UpdateServiceAssignment&) const = default;
};
struct RegisterNode {
  std::uint64_t node_id = 0;
  std::string address;
  bool operator==(const RegisterNode&) const = default;
};
struct DeregisterNode {
  std::uint64_t node_id = 0;
  bool operator==(const DeregisterNode&) const = default;
};
struct RecordScaleEvent {
  std::string service_name;
  std::uint32_t from_replicas = 0;
  std::uint32_t to_replicas = 0;
  std::string reason;
  std::uint64_t timestamp = 0;
  bool operator==(const RecordScaleEvent&) const = default;
};

using ClusterCommand =
    std::variant<UpdateServiceState, UpdateServiceAssignment, RegisterNode, DeregisterNode, RecordScaleEvent>;

// The outcome of applying one log entry: success (empty message) or failure.
struct ClusterResponse {
  bool success = true;
  std::string message;
  static ClusterResponse ok() { return {}; }
  static ClusterResponse failure(std::string message) { return {false, std::move(message)}; }
  bool operator==(const ClusterResponse&) const = default;
};

// ---- JSON writing (compact; appended to `out`) ----------------------------

void write_log_id(std::string& out, const std::optional<LogId>& id);
void write_membership(std::string& out, const Membership& m);
void write_stored_membership(std::string& out, const StoredMembership& m);
void write_cluster_command(std::string& out, const ClusterCommand& c);
void write_cluster_state(std::string& out, const ClusterState& s);

// The snapshot body: the whole state as compact JSON.
std::string encode_cluster_state(const ClusterState& s);
std::string encode_cluster_command(const ClusterCommand& c);

// ---- JSON reading ---------------------------------------------------------

// One JSON value of the state form, surrounding whitespace allowed. Errors
// carry the reader's message with line and column (core::JsonErrc codes).
core::Result<ClusterState> decode_cluster_state(std::string_view text);
core::Result<ClusterCommand> decode_cluster_command(std::string_view text);

// Readers for the engine values, shared with the RPC answer decoding.
core::JsonResult<LeaderId> read_leader_id(core::JsonSource& s);
core::JsonResult<LogId> read_log_id(core::JsonSource& s);
core::JsonResult<std::optional<LogId>> read_optional_log_id(core::JsonSource& s);
core::JsonResult<Membership> read_membership(core::JsonSource& s);
core::JsonResult<ClusterCommand> read_cluster_command(core::JsonSource& s);

}  // namespace korvan::scheduler::raft
