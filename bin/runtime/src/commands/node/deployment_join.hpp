#pragma once
// `korvan join TOKEN`: runs a deployment's services on this host.
//
// The body decodes a deployment join token, proves its key to the API named
// in it (POST /api/v1/auth/verify with the key as bearer), fetches the
// deployment's spec (GET /api/v1/deployments/{deployment}/spec), checks it
// with the same validation as a local spec, starts the chosen services with a
// runtime, overlay manager and service manager of its own, waits for Ctrl+C,
// removes the overlay interfaces and ends. It does not make the host a cluster
// node, and ending it leaves the started replicas running.
//
// The key never travels in clear beyond this host: the token's endpoint must
// be https://, or http:// to a loopback host. A service's init steps run once
// on this host before its replicas, and again in each replica as it starts.
//
// `JoinPlatform` is the seam to the machine: the runtime, the overlay, the
// init actions and the interrupt. Tests give the in-memory mock runtime, no
// overlay and an interrupt they raise themselves.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/init.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/src/runtime.hpp"
#include "bin/runtime/src/cli.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/http_client.hpp"

namespace korvan::cli::node {

inline constexpr std::string_view kJoinTarget = "korvan_runtime::commands::join";

class JoinPlatform {
 public:
  virtual ~JoinPlatform() = default;
  // The container back-end chosen by the global options.
  virtual core::Task<core::Result<agent::RuntimeSharedPtr>> create_runtime() = 0;
  // The deployment's overlay manager, without interfaces yet.
  virtual core::Result<std::unique_ptr<agent::OverlayManager>> create_overlay_manager(
      const std::string& deployment) = 0;
  virtual core::Task<core::Status> setup_global_overlay(agent::OverlayManager& overlay) = 0;
  // Deletes every interface the manager created.
  virtual core::Task<core::Status> cleanup_overlay(agent::OverlayManager& overlay) = 0;
  // The actions the replicas' init steps run.
  virtual agent::InitActionsSharedPtr init_actions() = 0;
  // Completes at the operator's Ctrl+C; an error when it cannot be waited for.
  virtual core::Task<core::Status> wait_for_interrupt() = 0;
};

// The machine's: `create_runtime` from `--runtime`/`--state-dir`, WireGuard
// overlay, built-in init actions, SIGINT.
std::unique_ptr<JoinPlatform> make_host_join_platform(core::Executor ex, const Cli& cli);

struct JoinEnv {
  core::HttpClientPtr http;
  std::function<void(std::string_view)> out;
  JoinPlatform* platform = nullptr;
  // The `--runtime` choice as logged ("auto", "docker", "oci").
  std::string runtime_name = "auto";
};

core::Task<core::Status> run_deployment_join(JoinArgs args, const JoinEnv& env);

}  // namespace korvan::cli::node
