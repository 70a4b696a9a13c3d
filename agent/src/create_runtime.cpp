#include "agent/src/create_runtime.hpp"

#include "agent/src/mock_runtime.hpp"
#include "agent/src/runtimes/docker.hpp"
#include "observability/src/log.hpp"

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent";
}

core::Task<bool> is_docker_available() {
  auto socket = docker_socket_path();
  if (!socket.has_value()) {
    KORVAN_DEBUG(kTarget, "Failed to connect to Docker daemon", {{"error", display(socket.error())}});
    co_return false;
  }
  auto pinged = co_await ping_docker(*socket);
  if (!pinged.has_value()) {
    KORVAN_DEBUG(kTarget, "Docker daemon ping failed", {{"error", display(pinged.error())}});
    co_return false;
  }
  KORVAN_DEBUG(kTarget, "Docker daemon is available");
  co_return true;
}

namespace {

core::Task<core::Result<RuntimeSharedPtr>> make_oci(OciRuntimeConfig config) {
  auto rt = co_await OciRuntime::create(std::move(config));
  if (!rt.has_value()) co_return std::move(rt).error();
  co_return RuntimeSharedPtr(std::move(*rt));
}

core::Task<core::Result<RuntimeSharedPtr>> select_automatically(std::optional<OciRuntimeConfig> config) {
  KORVAN_INFO(kTarget, "Auto-selecting container runtime");
  // A named argument: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  OciRuntimeConfig chosen = config ? std::move(*config) : OciRuntimeConfig::from_env();
  auto oci = co_await make_oci(std::move(chosen));
  if (oci.has_value()) {
    KORVAN_INFO(kTarget, "Using the in-process OCI runtime (Linux-native, no daemon)");
    co_return std::move(*oci);
  }
  // Its own state is broken (a damaged blob cache): Docker is no way round
  // that, and naming it would send the user the wrong way.
  if (oci.error().code() == make_error_code(Errc::Configuration)) co_return std::move(oci).error();
  KORVAN_WARN(kTarget, "In-process OCI runtime failed to initialize, trying Docker",
              {{"error", display(oci.error())}});
  if (co_await is_docker_available()) {
    KORVAN_INFO(kTarget, "Selected Docker runtime");
    co_return co_await make_docker_runtime();
  }
  KORVAN_DEBUG(kTarget, "Docker daemon not available");
  // The OCI runtime's own failure stays beneath as the cause: it is the
  // reason the user can act on.
  co_return std::move(oci).error().with_context(
      agent_error::configuration(
          "The in-process OCI runtime failed to initialize and the Docker daemon is not available.")
          .message(),
      make_error_code(Errc::Configuration));
}

}  // namespace

core::Task<core::Result<RuntimeSharedPtr>> create_runtime(RuntimeConfig config) {
  if (std::holds_alternative<RuntimeConfig::Mock>(config.value))
    co_return RuntimeSharedPtr(std::make_shared<MockRuntime>());
  if (auto* oci = std::get_if<OciRuntimeConfig>(&config.value)) co_return co_await make_oci(std::move(*oci));
  if (std::holds_alternative<RuntimeConfig::Docker>(config.value)) co_return co_await make_docker_runtime();
  if (auto* wasm = std::get_if<WasmRuntimeConfig>(&config.value))
    co_return co_await make_wasm_runtime(std::move(*wasm));
  std::optional<OciRuntimeConfig> automatic = std::move(std::get<RuntimeConfig::Auto>(config.value).oci);
  co_return co_await select_automatically(std::move(automatic));
}

OciRuntimeConfig oci_config_in_state_dir(const std::filesystem::path& state_dir) {
  auto config = OciRuntimeConfig::from_env();
  config.state_dir = state_dir / "runc";
  config.bundle_dir = state_dir / "bundles";
  config.exec_dir = state_dir / "exec";
  config.rootfs_dir = state_dir / "rootfs";
  config.cache_dir = state_dir / "cache";
  config.volume_dir = state_dir / "volumes";
  config.image_store = state_dir / "registry";
  return config;
}

}  // namespace korvan::agent
