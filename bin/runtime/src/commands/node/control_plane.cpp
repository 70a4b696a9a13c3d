// The product's control plane for `node init`: the scheduler's Raft
// coordinator, created and bootstrapped as a one-member group.

#include "bin/runtime/src/commands/node/node_commands.hpp"

#include "scheduler/src/raft/coordinator.hpp"

namespace korvan::cli::node {

namespace {

core::Task<core::Result<ControlPlaneHandle>> start_raft(RaftSettings settings) {
  scheduler::raft::RaftConfig config;
  config.node_id = settings.node_id;
  config.address = settings.address;
  config.heartbeat_interval_ms = settings.heartbeat_interval_ms;
  config.election_timeout_min_ms = settings.election_timeout_min_ms;
  config.election_timeout_max_ms = settings.election_timeout_max_ms;
  config.rpc_timeout_ms = settings.request_timeout_ms;
  config.raft_port = settings.raft_port;
  auto coordinator = co_await scheduler::raft::RaftCoordinator::create(std::move(config));
  if (!coordinator) co_return std::move(coordinator).error().with_context("Failed to create Raft coordinator");
  auto booted = co_await (*coordinator)->bootstrap();
  if (!booted) co_return std::move(booted).error().with_context("Failed to bootstrap Raft cluster");
  co_return ControlPlaneHandle(std::shared_ptr<scheduler::raft::RaftCoordinator>(std::move(*coordinator)));
}

}  // namespace

ControlPlaneStarter raft_control_plane() { return start_raft; }

}  // namespace korvan::cli::node
