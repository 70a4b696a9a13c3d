#pragma once
// The bodies of `korvan node ...`: init, join, list, status, remove,
// set-mode, label and generate-join-token.
//
// Each body is one coroutine that prints its results through `NodeEnv::out`
// and returns success or one error whose chain the entry point prints. The
// commands are clients of the cluster leader's node API (an outside service)
// and keep no state of their own beyond the node data directory.
//
// `NodeEnv` carries what differs between the product and its tests: where
// the fixed data directory is, the HTTP client, the output, GPU detection,
// the clock, the control plane and the address probe. `default_node_env()`
// is the product's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/gpu_detector.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli::node {

// The settings of the one-member Raft group `node init` bootstraps.
struct RaftSettings {
  std::uint64_t node_id = 1;
  std::string address;  // advertise address ":" Raft port
  std::uint64_t heartbeat_interval_ms = 150;
  std::uint64_t election_timeout_min_ms = 300;
  std::uint64_t election_timeout_max_ms = 600;
  std::uint64_t request_timeout_ms = 5000;
  std::uint16_t raft_port = 0;
};

// Keeps a started control plane alive; dropping it ends the engine.
using ControlPlaneHandle = std::shared_ptr<void>;
// Creates the Raft coordinator and bootstraps its group. Errors carry their
// context: "Failed to create Raft coordinator" or "Failed to bootstrap Raft
// cluster" over the coordinator's error.
using ControlPlaneStarter = std::function<core::Task<core::Result<ControlPlaneHandle>>(RaftSettings)>;

// The product's starter, on the scheduler's Raft coordinator.
ControlPlaneStarter raft_control_plane();

struct NodeEnv {
  // Where `node join` and the client commands find node_config.json; the
  // product's is fixed. `node init` and `generate-join-token` take theirs
  // from the command line.
  std::filesystem::path data_dir;
  core::HttpClientPtr http;
  std::function<void(std::string_view)> out;
  std::function<std::vector<agent::GpuInfo>()> detect_gpus;
  ControlPlaneStarter start_control_plane;
  // The address `detect_local_ip` routes towards (nothing is sent to it).
  std::string ip_probe = "8.8.8.8";
  std::function<std::chrono::system_clock::time_point()> now;
  // The API's token-signing secret for deployment keys (KORVAN_JWT_SECRET),
  // used when the deployment's spec names none.
  std::optional<core::Secret> signing_secret;
  // The directory searched for a deployment spec by generate-join-token.
  std::filesystem::path spec_dir = ".";
  // Lifetime of the key inside a deployment join token.
  std::chrono::seconds deployment_key_lifetime{24 * 3600};
};

NodeEnv default_node_env();

core::Task<core::Status> node_init(NodeInitArgs args, const NodeEnv& env);
core::Task<core::Status> node_join(NodeJoinArgs args, const NodeEnv& env);
core::Task<core::Status> node_list(NodeListArgs args, const NodeEnv& env);
core::Task<core::Status> node_status(NodeStatusArgs args, const NodeEnv& env);
core::Task<core::Status> node_remove(NodeRemoveArgs args, const NodeEnv& env);
core::Task<core::Status> node_set_mode(NodeSetModeArgs args, const NodeEnv& env);
core::Task<core::Status> node_label(NodeLabelArgs args, const NodeEnv& env);
core::Task<core::Status> node_generate_join_token(NodeGenerateJoinTokenArgs args, const NodeEnv& env);

core::Task<core::Status> run_node_command(NodeCommands command, const NodeEnv& env);

}  // namespace korvan::cli::node
