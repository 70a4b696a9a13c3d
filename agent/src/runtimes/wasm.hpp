#pragma once
// The WebAssembly back-end's settings and its construction.

#include <filesystem>
#include <optional>

#include "agent/src/runtime.hpp"
#include "core/src/duration.hpp"
#include "registry/src/cache_config.hpp"

namespace korvan::agent {

struct WasmRuntimeConfig {
  // Cached modules and the runtime's own persistent blob cache.
  std::filesystem::path cache_dir = "/var/lib/korvan/cache/wasm";
  // Absent: CacheConfig::from_env, with a persistent cache moved into cache_dir.
  std::optional<registry::CacheConfig> cache_config;
  bool enable_epochs = false;
  core::Duration epoch_deadline = core::Duration::from_secs(0);
};

// WasmRuntime::new. Every failure is CreateFailed for the id "wasm-runtime".
core::Task<core::Result<RuntimeSharedPtr>> make_wasm_runtime(WasmRuntimeConfig config);

}  // namespace korvan::agent
