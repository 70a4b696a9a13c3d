#pragma once
// Which container back-end to build (create_runtime).

#include <variant>

#include "agent/src/runtimes/oci.hpp"
#include "agent/src/runtimes/wasm.hpp"

namespace korvan::agent {

struct RuntimeConfig {
  // The in-process OCI runtime when it can be set up, else Docker when its
  // daemon answers.
  struct Auto {};
  struct Mock {};
  struct Docker {};
  std::variant<Auto, Mock, OciRuntimeConfig, Docker, WasmRuntimeConfig> value = Auto{};

  static RuntimeConfig automatic() { return {Auto{}}; }
  static RuntimeConfig mock() { return {Mock{}}; }
  static RuntimeConfig docker() { return {Docker{}}; }
  static RuntimeConfig oci(OciRuntimeConfig config) { return {std::move(config)}; }
  static RuntimeConfig wasm(WasmRuntimeConfig config) { return {std::move(config)}; }
};

}  // namespace korvan::agent
