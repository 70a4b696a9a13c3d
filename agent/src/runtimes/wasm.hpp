#pragma once
// The WebAssembly back-end: each replica is a WASI guest (a preview 1 core
// module or a preview 2 component) pulled as an OCI artifact.
//
// No WebAssembly engine runs inside this process. Every start of an instance
// runs the guest once in a child Node.js process through a runner script of
// ours (built into the program and handed to node as its program text):
// preview 1 modules through `node:wasi`, preview 2 components through the
// preview2-shim host after a one-time transpilation per component digest.
// The child's standard output and standard error are the guest's, kept up
// to 1 MiB each; its standard input carries the run's description (with the
// guest's resolved environment) and the guest's binary and is then at its
// end, so no file ever holds them; the runner's verdict comes back on a
// descriptor of its own.
//
// Resource limits: a service's `resources.memory` and `resources.cpu` bound
// each run's whole sandbox through a cgroup of its own
// (agent/src/runtimes/wasm_limits.hpp); where this host cannot apply one,
// the deploy says so at WARN once per service and the guest runs without. A child gives real interruption: stop kills it, and no thread of
// ours waits on a running or abandoned guest.
//
// Node's WASI host is no security boundary (it follows symbolic links out of
// a preopened directory), so every node child runs in a sandbox that holds
// nothing but node, the run's files and the guest's preopened directories,
// as an unprivileged user (agent/src/runtimes/wasm_sandbox.hpp). A preview 2
// component keeps the host's network, which its socket interfaces are given;
// a preview 1 module has none.
//
// Instances are records in this process's memory keyed by
// `ContainerId::name()`; a start's outcome is collected into the record by
// `container_state`, `wait_container` or `stop_container`, so the supervisor
// sees a guest's exit without anybody waiting for it.
//
// Module cache: one file per image reference in `cache_dir`, named after the
// SHA-256 of the reference text (so no two references share a file), written
// to a temporary file and renamed; its content was digest-checked by the
// registry client when it was pulled. A cached file is used without
// contacting the registry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/src/runtime.hpp"
#include "core/src/duration.hpp"
#include "registry/src/cache_config.hpp"

namespace korvan::agent {

struct WasmRuntimeConfig {
  // The module cache; created with its parents at construction.
  std::filesystem::path cache_dir = "/var/lib/korvan/cache/wasm";
  // Settings of the blob cache of registry pulls. Absent: CacheConfig::from_env,
  // with a persistent cache's database placed in cache_dir.
  std::optional<registry::CacheConfig> cache_config;
  // Longest single wait_container call.
  core::Duration max_wait = core::Duration::from_secs(300);
  // Kept for callers that set an engine deadline: nothing advances an epoch,
  // so a deadline never expires; a guest is ended only by a stop.
  std::uint64_t epoch_deadline = 0;
  bool enable_epochs = false;
  // Transpiled components, one scratch directory per transpile job.
  std::filesystem::path work_dir = "/var/lib/korvan/wasm";
  // Where named volumes live (KORVAN_VOLUME_DIR).
  std::filesystem::path volume_dir = "/var/lib/korvan/volumes";
  // The Node.js binary (looked up on PATH without a '/').
  std::string node = "node";
  // The sandbox program, bubblewrap (looked up on PATH without a '/').
  std::string bwrap = "bwrap";
  // The unprivileged user and group guests run as when this process is
  // root: ids of their own, no account needed. Files guests create belong to
  // them; a read-write named volume is handed to them before a run.
  std::uint32_t sandbox_uid = 65532;
  std::uint32_t sandbox_gid = 65532;
  // The node_modules directory holding @bytecodealliance/jco and
  // @bytecodealliance/preview2-shim (installed by scripts/install-node-deps);
  // empty: the build's own agent/wasm-runner/node_modules. Needed only for
  // components.
  std::filesystem::path node_modules;
  // The cgroup file system guests' resource limits are made in.
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  // Inspecting only (status, logs): nothing is created on disk; missing
  // directories are checked to be creatable and blobs stay in memory.
  bool read_only = false;

  // The default paths with KORVAN_VOLUME_DIR applied when it is set.
  static WasmRuntimeConfig from_env();
  // Everything under one state directory (the command line's --state-dir):
  // "wasm" (work_dir), "cache/wasm", "volumes".
  static WasmRuntimeConfig in_state_dir(const std::filesystem::path& state_dir);
};

// The runner script, as built into the program.
std::string_view wasm_runner_script();

// WasmRuntime::new. Every failure is CreateFailed for the id "wasm-runtime".
core::Task<core::Result<RuntimeSharedPtr>> make_wasm_runtime(WasmRuntimeConfig config);

// The module cache file of an image reference: the SHA-256 of its text in
// hex, then ".wasm", directly inside `cache_dir`.
std::filesystem::path wasm_cache_path(const std::filesystem::path& cache_dir, std::string_view image);

}  // namespace korvan::agent
