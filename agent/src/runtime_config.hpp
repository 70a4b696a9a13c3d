#pragma once
// Which container back-end to build (create_runtime).

#include <filesystem>
#include <optional>
#include <variant>

#include "agent/src/runtimes/oci.hpp"
#include "agent/src/runtimes/wasm.hpp"

namespace korvan::agent {

// The OCI runtime's directories laid out under one state directory (the
// command line's --state-dir), so that every command given the same directory
// finds the same containers and images:
//   {state_dir}/runc      the OCI runtime's root: containers only
//   {state_dir}/bundles   bundles (root file system, config.json, logs)
//   {state_dir}/exec      exec scratch
//   {state_dir}/rootfs, cache, volumes
//   {state_dir}/registry  the local image store of pull and import
// Other settings (blob cache kind, systemd cgroups) come from the environment.
OciRuntimeConfig oci_config_in_state_dir(const std::filesystem::path& state_dir);

struct RuntimeConfig {
  // The in-process OCI runtime when it can be set up, else Docker when its
  // daemon answers. `oci` is the OCI runtime's configuration; absent: from
  // the environment.
  struct Auto {
    std::optional<OciRuntimeConfig> oci;
  };
  struct Mock {};
  struct Docker {};
  std::variant<Auto, Mock, OciRuntimeConfig, Docker, WasmRuntimeConfig> value = Auto{};

  static RuntimeConfig automatic() { return {Auto{}}; }
  static RuntimeConfig automatic(OciRuntimeConfig oci) { return {Auto{std::move(oci)}}; }
  static RuntimeConfig mock() { return {Mock{}}; }
  static RuntimeConfig docker() { return {Docker{}}; }
  static RuntimeConfig oci(OciRuntimeConfig config) { return {std::move(config)}; }
  static RuntimeConfig wasm(WasmRuntimeConfig config) { return {std::move(config)}; }
};

}  // namespace korvan::agent
