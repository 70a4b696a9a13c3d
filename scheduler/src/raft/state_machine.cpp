#include "scheduler/src/raft/state_machine.hpp"

#include <algorithm>
#include <chrono>

namespace korvan::scheduler::raft {

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

ClusterResponse ClusterStateMachine::apply_command(ClusterState& state, const ClusterCommand& command) {
  return apply_command(state, command, unix_now_ms());
}

ClusterResponse ClusterStateMachine::apply_command(ClusterState& state, const ClusterCommand& command,
                                                   std::uint64_t now_ms) {
  return std::visit(
      [&](const auto& cmd) -> ClusterResponse {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, UpdateServiceState>) {
          state.services.insert_or_assign(cmd.service_name, cmd.state);
        } else if constexpr (std::is_same_v<T, UpdateServiceAssignment>) {
          auto it = state.services.find(cmd.service_name);
          if (it == state.services.end()) return ClusterResponse::failure("Service not found: " + cmd.service_name);
          it->second.assigned_nodes = cmd.node_ids;
        } else if constexpr (std::is_same_v<T, RegisterNode>) {
          state.nodes.insert_or_assign(cmd.node_id, NodeInfo{cmd.node_id, cmd.address, now_ms, now_ms, {}});
        } else if constexpr (std::is_same_v<T, DeregisterNode>) {
          state.nodes.erase(cmd.node_id);
          // Runs whether or not the node was registered: placements may name
          // nodes that never registered.
          for (auto& [name, service] : state.services) std::erase(service.assigned_nodes, cmd.node_id);
        } else {
          state.scale_events.push_back(
              ScaleEvent{cmd.service_name, cmd.from_replicas, cmd.to_replicas, cmd.reason, cmd.timestamp});
          // Exactly one is dropped: a longer history that came in with a
          // snapshot keeps its length rather than being cut at once.
          if (state.scale_events.size() > kMaxScaleEvents) state.scale_events.erase(state.scale_events.begin());
          if (auto it = state.services.find(cmd.service_name); it != state.services.end()) {
            it->second.current_replicas = cmd.to_replicas;
            it->second.last_scale_time = cmd.timestamp;
          }
        }
        return ClusterResponse::ok();
      },
      command);
}

}  // namespace korvan::scheduler::raft
