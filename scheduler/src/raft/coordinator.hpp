#pragma once
// The cluster control plane of one node: a Raft engine (libraft) whose
// replicated data is the cluster state, whose log, vote and state machine live
// in this process's memory (the RaftStore) and whose peers are reached by
// JSON over HTTP. The only user creates a coordinator, bootstraps a group
// whose only member is this node, and drops it; the engine's state ends with
// the coordinator.
//
// Executor: the engine runs on one strand of the executor `create` is awaited
// on; every engine call and callback runs on that strand. `create` and
// `bootstrap` may be awaited from any coroutine on the same runtime.
//
// Lifetime: dropping the coordinator asks the engine to close on its strand;
// the engine's memory (store, network, timers) is released once libraft has
// finished closing, which needs the runtime to keep running a little longer.
// When the runtime stops first, the engine is simply never run again and its
// memory is left to the end of the process.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "scheduler/src/raft/cluster_state.hpp"
#include "scheduler/src/raft/store.hpp"

namespace korvan::scheduler::raft {

// What the engine reports about itself (tests and diagnostics).
struct EngineView {
  int state = 0;  // libraft's: 0 unavailable, 1 follower, 2 candidate, 3 leader
  std::uint64_t leader_id = 0;
  std::uint64_t current_term = 0;
  std::uint64_t last_applied = 0;
  std::uint64_t last_index = 0;
  bool is_leader() const { return state == 3; }
};

struct RaftConfig {
  std::uint64_t node_id = 1;
  // The address recorded for this node in the group's membership: host and
  // port with no scheme, e.g. "10.0.0.1:9000".
  std::string address;
  std::uint64_t heartbeat_interval_ms = 150;
  std::uint64_t election_timeout_min_ms = 300;
  std::uint64_t election_timeout_max_ms = 600;
  // Total time allowed for one Raft request over HTTP.
  std::uint64_t rpc_timeout_ms = 5000;
  std::uint16_t raft_port = 0;
};

class RaftCoordinator {
 public:
  // Checks the settings (heartbeat < election minimum < election maximum and
  // the engine's own requirements), then creates the store, the HTTP network
  // and the engine and starts it. Errors: scheduler InvalidConfig
  // ("Invalid Raft config: ..."), or Raft with the engine's text when the
  // engine refuses to start. Nothing is left running on failure.
  static core::Task<core::Result<std::unique_ptr<RaftCoordinator>>> create(RaftConfig config);

  // Initialises a group whose only voter is this node (`node_id` at
  // `address`) and lets it elect itself. A second call is refused by the
  // engine: scheduler Raft error "Bootstrap failed: " + the engine's text.
  core::Task<core::Status> bootstrap();

  const RaftConfig& config() const;

  // Test hooks. Nothing in the program proposes commands: the group only
  // ever holds its bootstrap membership and the leader's blank entries.
  core::Task<core::Result<EngineView>> view_for_test();
  // The engine's store (a handle sharing its records).
  RaftStore store_for_test() const;
  // Proposes `command` to the group and waits until it is applied here.
  core::Task<core::Result<ClusterResponse>> propose_for_test(ClusterCommand command);
  // Bootstraps a group of several voters (id to address), as every member
  // of a new libraft group does with the same configuration.
  core::Task<core::Status> bootstrap_members_for_test(std::map<std::uint64_t, std::string> members);
  // Serves one Raft call from a peer: `path` is the call's route and `body`
  // its request; gives the answer body. For test peers: nothing in the
  // program serves the Raft routes. Full snapshots are refused (their body
  // lacks the index, term and membership libraft installs from).
  core::Task<core::Result<std::string>> handle_call_for_test(std::string path, std::string body);

  ~RaftCoordinator();
  RaftCoordinator(const RaftCoordinator&) = delete;
  RaftCoordinator& operator=(const RaftCoordinator&) = delete;

  struct Impl;  // the engine, its adapters and its strand (coordinator.cpp)

 private:
  explicit RaftCoordinator(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The settings checks of `create`: heartbeat < election minimum < election
// maximum, plus libraft's own limits (a non-zero id and heartbeat, timeouts
// that fit its 32-bit settings).
core::Status check_raft_config(const RaftConfig& config);

}  // namespace korvan::scheduler::raft
