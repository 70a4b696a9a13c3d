#include "scheduler/src/raft/cluster_state.hpp"

#include <charconv>

#include "core/src/json_text.hpp"

namespace korvan::scheduler::raft {

namespace {

constexpr std::string_view kHealthNames[] = {"Unknown", "Healthy", "Degraded", "Unhealthy"};

void put_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void put_key(std::string& out, std::string_view key) {
  core::append_json_string(out, key);
  out += ':';
}

template <class T, class F>
void put_array(std::string& out, const std::vector<T>& items, F write_one) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write_one(out, item);
  }
  out += ']';
}

void write_leader_id(std::string& out, const LeaderId& id) {
  out += "{\"term\":";
  put_u64(out, id.term);
  out += ",\"node_id\":";
  put_u64(out, id.node_id);
  out += '}';
}

void write_service_state(std::string& out, const ServiceState& s) {
  out += "{\"current_replicas\":";
  put_u64(out, s.current_replicas);
  out += ",\"desired_replicas\":";
  put_u64(out, s.desired_replicas);
  out += ",\"min_replicas\":";
  put_u64(out, s.min_replicas);
  out += ",\"max_replicas\":";
  put_u64(out, s.max_replicas);
  out += ",\"health_status\":";
  core::append_json_string(out, health_status_name(s.health_status));
  out += ",\"last_scale_time\":";
  if (s.last_scale_time) put_u64(out, *s.last_scale_time);
  else out += "null";
  out += ",\"assigned_nodes\":";
  put_array(out, s.assigned_nodes, [](std::string& o, std::uint64_t id) { put_u64(o, id); });
  out += '}';
}

void write_gpu(std::string& out, const GpuInfoSummary& g) {
  out += "{\"vendor\":";
  core::append_json_string(out, g.vendor);
  out += ",\"model\":";
  core::append_json_string(out, g.model);
  out += ",\"memory_mb\":";
  put_u64(out, g.memory_mb);
  out += '}';
}

void write_node_info(std::string& out, const NodeInfo& n) {
  out += "{\"node_id\":";
  put_u64(out, n.node_id);
  out += ",\"address\":";
  core::append_json_string(out, n.address);
  out += ",\"registered_at\":";
  put_u64(out, n.registered_at);
  out += ",\"last_heartbeat\":";
  put_u64(out, n.last_heartbeat);
  out += ",\"gpus\":";
  put_array(out, n.gpus, write_gpu);
  out += '}';
}

void write_scale_event_fields(std::string& out, std::string_view service_name, std::uint32_t from,
                              std::uint32_t to, std::string_view reason, std::uint64_t timestamp) {
  out += "{\"service_name\":";
  core::append_json_string(out, service_name);
  out += ",\"from_replicas\":";
  put_u64(out, from);
  out += ",\"to_replicas\":";
  put_u64(out, to);
  out += ",\"reason\":";
  core::append_json_string(out, reason);
  out += ",\"timestamp\":";
  put_u64(out, timestamp);
  out += '}';
}

}  // namespace

std::string_view health_status_name(HealthStatus s) { return kHealthNames[static_cast<int>(s)]; }

void write_log_id(std::string& out, const std::optional<LogId>& id) {
  if (!id) {
    out += "null";
    return;
  }
  out += "{\"leader_id\":";
  write_leader_id(out, id->leader_id);
  out += ",\"index\":";
  put_u64(out, id->index);
  out += '}';
}

void write_membership(std::string& out, const Membership& m) {
  out += "{\"configs\":[";
  bool first_set = true;
  for (const auto& set : m.configs) {
    if (!first_set) out += ',';
    first_set = false;
    out += '[';
    bool first = true;
    for (auto id : set) {  // std::set iterates ascending
      if (!first) out += ',';
      first = false;
      put_u64(out, id);
    }
    out += ']';
  }
  out += "],\"nodes\":{";
  bool first = true;
  for (const auto& [id, node] : m.nodes) {
    if (!first) out += ',';
    first = false;
    put_key(out, std::to_string(id));
    out += "{\"addr\":";
    core::append_json_string(out, node.addr);
    out += '}';
  }
  out += "}}";
}

void write_stored_membership(std::string& out, const StoredMembership& m) {
  out += "{\"log_id\":";
  write_log_id(out, m.log_id);
  out += ",\"membership\":";
  write_membership(out, m.membership);
  out += '}';
}

void write_cluster_command(std::string& out, const ClusterCommand& c) {
  std::visit(
      [&out](const auto& cmd) {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, UpdateServiceState>) {
          out += "{\"UpdateServiceState\":{\"service_name\":";
          core::append_json_string(out, cmd.service_name);
          out += ",\"state\":";
          write_service_state(out, cmd.state);
          out += "}}";
        } else if constexpr (std::is_same_v<T, UpdateServiceAssignment>) {
          out += "{\"UpdateServiceAssignment\":{\"service_name\":";
          core::append_json_string(out, cmd.service_name);
          out += ",\"node_ids\":";
          put_array(out, cmd.node_ids, [](std::string& o, std::uint64_t id) { put_u64(o, id); });
          out += "}}";
        } else if constexpr (std::is_same_v<T, RegisterNode>) {
          out += "{\"RegisterNode\":{\"node_id\":";
          put_u64(out, cmd.node_id);
          out += ",\"address\":";
          core::append_json_string(out, cmd.address);
          out += "}}";
        } else if constexpr (std::is_same_v<T, DeregisterNode>) {
          out += "{\"DeregisterNode\":{\"node_id\":";
          put_u64(out, cmd.node_id);
          out += "}}";
        } else {
          out += "{\"RecordScaleEvent\":";
          write_scale_event_fields(out, cmd.service_name, cmd.from_replicas, cmd.to_replicas, cmd.reason,
                                   cmd.timestamp);
          out += '}';
        }
      },
      c);
}

void write_cluster_state(std::string& out, const ClusterState& s) {
  out += "{\"last_applied_log\":";
  write_log_id(out, s.last_applied_log);
  out += ",\"last_membership\":";
  write_stored_membership(out, s.last_membership);
  out += ",\"services\":{";
  bool first = true;
  for (const auto& [name, service] : s.services) {
    if (!first) out += ',';
    first = false;
    put_key(out, name);
    write_service_state(out, service);
  }
  out += "},\"nodes\":{";
  first = true;
  for (const auto& [id, node] : s.nodes) {
    if (!first) out += ',';
    first = false;
    put_key(out, std::to_string(id));
    write_node_info(out, node);
  }
  out += "},\"scale_events\":";
  put_array(out, s.scale_events, [](std::string& o, const ScaleEvent& e) {
    write_scale_event_fields(o, e.service_name, e.from_replicas, e.to_replicas, e.reason, e.timestamp);
  });
  out += '}';
}

std::string encode_cluster_state(const ClusterState& s) {
  std::string out;
  out.reserve(128);
  write_cluster_state(out, s);
  return out;
}

std::string encode_cluster_command(const ClusterCommand& c) {
  std::string out;
  write_cluster_command(out, c);
  return out;
}

// ---- Reading ----------------------------------------------------------------

namespace {

using core::JsonError;
using core::JsonResult;
using core::JsonSource;

// An object keyed by node ids written in decimal; a repeated key keeps the
// later value.
template <class Map, class F>
auto node_id_map(F value) {
  return [value](JsonSource& s) -> JsonResult<Map> {
    KORVAN_TRY(s.begin("a map", true, false));
    Map out;
    std::string key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return s.abort(std::move(more).error());
      if (!*more) break;
      std::uint64_t id = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (key.empty() || ec != std::errc() || end != key.data() + key.size())
        return s.abort(JsonError::invalid_value("string \"" + key + "\"", "a node id (u64)"));
      auto v = value(s);
      if (!v) return s.abort(std::move(v).error());
      out.insert_or_assign(id, std::move(*v));
    }
    KORVAN_TRY(s.end());
    return out;
  };
}

const core::JsonRecord<LeaderId>& leader_id_record() {
  static const core::JsonRecord<LeaderId> r{"struct LeaderId",
                                            {core::json_required("term", &LeaderId::term),
                                             core::json_required("node_id", &LeaderId::node_id)},
                                            core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<LogId>& log_id_record() {
  static const core::JsonRecord<LogId> r{
      "struct LogId",
      {core::json_required("leader_id", &LogId::leader_id, read_leader_id), core::json_required("index", &LogId::index)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<NodeRecord>& node_record_record() {
  static const core::JsonRecord<NodeRecord> r{
      "struct BasicNode", {core::json_required("addr", &NodeRecord::addr)}, core::JsonUnknownKeys::Skip};
  return r;
}

JsonResult<std::set<std::uint64_t>> read_id_set(JsonSource& s) {
  auto list = KORVAN_TRY(json_read<std::vector<std::uint64_t>>(s));
  return std::set<std::uint64_t>(list.begin(), list.end());
}

const core::JsonRecord<Membership>& membership_record() {
  static const core::JsonRecord<Membership> r{
      "struct Membership",
      {core::json_required("configs", &Membership::configs, core::json_list(read_id_set)),
       core::json_required("nodes", &Membership::nodes,
                           node_id_map<std::map<std::uint64_t, NodeRecord>>(node_record_record().reader()))},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<StoredMembership>& stored_membership_record() {
  static const core::JsonRecord<StoredMembership> r{
      "struct StoredMembership",
      {core::json_optional_field("log_id", &StoredMembership::log_id, read_optional_log_id),
       core::json_required("membership", &StoredMembership::membership, read_membership)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonEnum<HealthStatus>& health_enum() {
  static const core::JsonEnum<HealthStatus> e{std::span<const std::string_view>(kHealthNames)};
  return e;
}

const core::JsonRecord<ServiceState>& service_state_record() {
  static const core::JsonRecord<ServiceState> r{
      "struct ServiceState",
      {core::json_required("current_replicas", &ServiceState::current_replicas),
       core::json_required("desired_replicas", &ServiceState::desired_replicas),
       core::json_required("min_replicas", &ServiceState::min_replicas),
       core::json_required("max_replicas", &ServiceState::max_replicas),
       core::json_required("health_status", &ServiceState::health_status, health_enum().reader()),
       core::json_optional_field("last_scale_time", &ServiceState::last_scale_time),
       core::json_required("assigned_nodes", &ServiceState::assigned_nodes)},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<GpuInfoSummary>& gpu_record() {
  static const core::JsonRecord<GpuInfoSummary> r{"struct GpuInfoSummary",
                                                  {core::json_required("vendor", &GpuInfoSummary::vendor),
                                                   core::json_required("model", &GpuInfoSummary::model),
                                                   core::json_required("memory_mb", &GpuInfoSummary::memory_mb)},
                                                  core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<NodeInfo>& node_info_record() {
  static const core::JsonRecord<NodeInfo> r{
      "struct NodeInfo",
      {core::json_required("node_id", &NodeInfo::node_id), core::json_required("address", &NodeInfo::address),
       core::json_required("registered_at", &NodeInfo::registered_at),
       core::json_required("last_heartbeat", &NodeInfo::last_heartbeat),
       core::json_default("gpus", &NodeInfo::gpus, std::vector<GpuInfoSummary>{},
                          core::json_list(gpu_record().reader()))},
      core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<ScaleEvent>& scale_event_record() {
  static const core::JsonRecord<ScaleEvent> r{"struct ScaleEvent",
                                              {core::json_required("service_name", &ScaleEvent::service_name),
                                               core::json_required("from_replicas", &ScaleEvent::from_replicas),
                                               core::json_required("to_replicas", &ScaleEvent::to_replicas),
                                               core::json_required("reason", &ScaleEvent::reason),
                                               core::json_required("timestamp", &ScaleEvent::timestamp)},
                                              core::JsonUnknownKeys::Skip};
  return r;
}

const core::JsonRecord<ClusterState>& cluster_state_record() {
  static const core::JsonRecord<ClusterState> r{
      "struct ClusterState",
      {core::json_optional_field("last_applied_log", &ClusterState::last_applied_log, read_optional_log_id),
       core::json_required("last_membership", &ClusterState::last_membership, stored_membership_record().reader()),
       core::json_required("services", &ClusterState::services,
                           core::json_map<std::unordered_map<std::string, ServiceState>>(
                               service_state_record().reader())),
       core::json_required("nodes", &ClusterState::nodes,
                           node_id_map<std::unordered_map<std::uint64_t, NodeInfo>>(node_info_record().reader())),
       core::json_required("scale_events", &ClusterState::scale_events,
                           core::json_list(scale_event_record().reader()))},
      core::JsonUnknownKeys::Skip};
  return r;
}

// Command bodies (keyed form only matters to us, but the record layer gives
// both).
const core::JsonRecord<UpdateServiceState>& update_state_record() {
  static const core::JsonRecord<UpdateServiceState> r{
      "struct variant ClusterCommand::UpdateServiceState",
      {core::json_required("service_name", &UpdateServiceState::service_name),
       core::json_required("state", &UpdateServiceState::state, service_state_record().reader())},
      core::JsonUnknownKeys::Skip};
  return r;
}
const core::JsonRecord<UpdateServiceAssignment>& update_assignment_record() {
  static const core::JsonRecord<UpdateServiceAssignment> r{
      "struct variant ClusterCommand::UpdateServiceAssignment",
      {core::json_required("service_name", &UpdateServiceAssignment::service_name),
       core::json_required("node_ids", &UpdateServiceAssignment::node_ids)},
      core::JsonUnknownKeys::Skip};
  return r;
}
const core::JsonRecord<RegisterNode>& register_record() {
  static const core::JsonRecord<RegisterNode> r{"struct variant ClusterCommand::RegisterNode",
                                                {core::json_required("node_id", &RegisterNode::node_id),
                                                 core::json_required("address", &RegisterNode::address)},
                                                core::JsonUnknownKeys::Skip};
  return r;
}
const core::JsonRecord<DeregisterNode>& deregister_record() {
  static const core::JsonRecord<DeregisterNode> r{"struct variant ClusterCommand::DeregisterNode",
                                                  {core::json_required("node_id", &DeregisterNode::node_id)},
                                                  core::JsonUnknownKeys::Skip};
  return r;
}
const core::JsonRecord<RecordScaleEvent>& record_event_record() {
  static const core::JsonRecord<RecordScaleEvent> r{
      "struct variant ClusterCommand::RecordScaleEvent",
      {core::json_required("service_name", &RecordScaleEvent::service_name),
       core::json_required("from_replicas", &RecordScaleEvent::from_replicas),
       core::json_required("to_replicas", &RecordScaleEvent::to_replicas),
       core::json_required("reason", &RecordScaleEvent::reason),
       core::json_required("timestamp", &RecordScaleEvent::timestamp)},
      core::JsonUnknownKeys::Skip};
  return r;
}

template <class T>
core::Result<T> read_whole(std::string_view text, JsonResult<T> (*read)(JsonSource&)) {
  core::JsonReader reader(text);
  auto value = read(reader);
  if (!value) return std::move(value).error().to_error();
  auto done = reader.finish();
  if (!done) return std::move(done).error().to_error();
  return std::move(value).value();
}

JsonResult<ClusterState> read_cluster_state(JsonSource& s) { return cluster_state_record().read(s); }

}  // namespace

JsonResult<LeaderId> read_leader_id(JsonSource& s) { return leader_id_record().read(s); }
JsonResult<LogId> read_log_id(JsonSource& s) { return log_id_record().read(s); }
JsonResult<std::optional<LogId>> read_optional_log_id(JsonSource& s) {
  return core::json_optional(log_id_record().reader())(s);
}
JsonResult<Membership> read_membership(JsonSource& s) { return membership_record().read(s); }

JsonResult<ClusterCommand> read_cluster_command(JsonSource& s) {
  static constexpr std::string_view kNames[] = {"UpdateServiceState", "UpdateServiceAssignment", "RegisterNode",
                                                "DeregisterNode", "RecordScaleEvent"};
  KORVAN_TRY(s.begin("enum ClusterCommand", true, false));
  std::string key;
  auto more = s.next_key(key);
  if (!more) return s.abort(std::move(more).error());
  if (!*more) return s.abort(JsonError::invalid_length(0, "map with a single key"));
  auto widen = [](auto r) -> JsonResult<ClusterCommand> {
    if (!r) return std::move(r).error();
    return ClusterCommand(std::move(r).value());
  };
  JsonResult<ClusterCommand> cmd = JsonError::unknown_variant(key, kNames);
  if (key == kNames[0]) cmd = widen(update_state_record().read(s));
  else if (key == kNames[1]) cmd = widen(update_assignment_record().read(s));
  else if (key == kNames[2]) cmd = widen(register_record().read(s));
  else if (key == kNames[3]) cmd = widen(deregister_record().read(s));
  else if (key == kNames[4]) cmd = widen(record_event_record().read(s));
  if (!cmd) return s.abort(std::move(cmd).error());
  more = s.next_key(key);
  if (!more) return s.abort(std::move(more).error());
  if (*more) return s.abort(JsonError::invalid_length(2, "map with a single key"));
  KORVAN_TRY(s.end());
  return cmd;
}

core::Result<ClusterState> decode_cluster_state(std::string_view text) {
  return read_whole<ClusterState>(text, read_cluster_state);
}

core::Result<ClusterCommand> decode_cluster_command(std::string_view text) {
  return read_whole<ClusterCommand>(text, read_cluster_command);
}

}  // namespace korvan::scheduler::raft
