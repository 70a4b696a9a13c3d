#pragma once
// Applying one committed cluster command to the replicated state. The only
// failing command is an assignment for an unknown service; every other
// command succeeds whatever the state holds. The function takes no lock: the
// caller holds the state machine record exclusively for the whole batch.

#include <cstdint>

#include "scheduler/src/raft/cluster_state.hpp"

namespace korvan::scheduler::raft {

struct ClusterStateMachine {
  // `RegisterNode` records the wall clock in ms since the Unix epoch.
  static ClusterResponse apply_command(ClusterState& state, const ClusterCommand& command);
  // The same with the registration time given (for a pinned clock in tests).
  static ClusterResponse apply_command(ClusterState& state, const ClusterCommand& command,
                                       std::uint64_t now_ms);
};

// The wall clock in whole ms since the Unix epoch; 0 before the epoch.
std::uint64_t unix_now_ms();

}  // namespace korvan::scheduler::raft
