#include "agent/src/runtimes/wasm.hpp"

#include <system_error>

namespace korvan::agent {

namespace {
constexpr const char* kId = "wasm-runtime";
}

core::Task<core::Result<RuntimeSharedPtr>> make_wasm_runtime(WasmRuntimeConfig config) {
  std::error_code ec;
  auto dir = config.cache_dir;
  co_await core::run_blocking([&dir, &ec] { std::filesystem::create_directories(dir, ec); });
  if (ec)
    co_return agent_error::create_failed(kId, "failed to create cache directory: " + ec.message() +
                                                  " (os error " + std::to_string(ec.value()) + ")");
  // The engine comes next; this build carries none.
  co_return agent_error::create_failed(
      kId, "failed to create WebAssembly engine: no WebAssembly engine is available in this build");
}

}  // namespace korvan::agent
