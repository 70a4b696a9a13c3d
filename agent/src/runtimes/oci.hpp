#pragma once
// OciRuntime: replicas as real Linux containers, one OCI bundle per container,
// run by the standard OCI runtime command line (runc, or crun where it works)
// with its state directory as `--root`.
//
// Directories (each configurable, defaults under /var/lib/korvan):
//   state_dir   "containers": the OCI runtime's root; it holds containers
//               only, one entry per container named as below, so listing it
//               finds every container, also those of another process
//   bundle_dir  "bundles": "<name>/" with config.json, rootfs/,
//               logs/stdout.log and logs/stderr.log
//   exec_dir    "exec": "exec-<uuid>" scratch of one exec call
//   rootfs_dir  "rootfs": unpacked images shared by containers, one
//               directory per set of layers (image_roots.hpp); each
//               container's rootfs/ is an overlay mount on one of them
//   cache_dir   "cache" (the blob cache's "blobs.redb"), volume_dir
//               "volumes" (the storage manager)
//   image_store (optional) the local image store that pull and import fill;
//               an image found there is used before any registry is asked
//
// Containers are named to the OCI runtime by `ContainerId::name()`
// ("korvan.{deployment}.{service}.{replica}"), distinct from the ContainerId
// text "{service}-rep-{replica}" that errors use where noted. Creating a
// container whose name exists (in the runtime's root or as a bundle) fails
// without touching that container; a creation that fails takes back what it
// made (bundle, runtime state) but the replica's anonymous volumes, which
// outlive every container of the replica until `remove_replica_data`.
//
// korvan is a child subreaper: a container's init process, left behind by
// `runc create`, becomes our child, so its real exit status is read here
// (128 plus the signal number for a signal) and waiting for it is an event on
// its pidfd, not a poll. Containers created by an earlier agent process are
// not our children; for them the runtime's state is polled and an exit code
// cannot be known (0 is reported).
//
// Starting a created container and cleaning up a stopped one are done in
// this process on runc's state directory where its layout is known (see
// oci_direct.hpp): a container life then runs one runc process (create)
// instead of three. Anything unexpected falls back to the command line.
//
// Locks: creation and start hold one process-wide lock around their runtime
// calls (so containers are created and started one at a time); `containers`,
// `image_configs` and the storage manager each sit behind an asynchronous
// read-write lock, never two held at once. Runtime invocations run on the
// blocking pool, never on the asynchronous workers.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "agent/src/runtime.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "registry/src/cache.hpp"
#include "registry/src/cache_config.hpp"

namespace korvan::agent {

struct OciRuntimeConfig {
  std::filesystem::path state_dir = "/var/lib/korvan/containers";  // KORVAN_STATE_DIR
  std::filesystem::path rootfs_dir = "/var/lib/korvan/rootfs";     // KORVAN_ROOTFS_DIR
  std::filesystem::path bundle_dir = "/var/lib/korvan/bundles";    // KORVAN_BUNDLE_DIR
  std::filesystem::path cache_dir = "/var/lib/korvan/cache";       // KORVAN_CACHE_DIR
  std::filesystem::path volume_dir = "/var/lib/korvan/volumes";    // KORVAN_VOLUME_DIR
  // Scratch of exec calls; kept out of state_dir, which holds containers only.
  std::filesystem::path exec_dir = "/var/lib/korvan/exec";
  // The local image store ("registry" in the command line's state directory);
  // absent: images come from the blob cache and registries only.
  std::optional<std::filesystem::path> image_store;
  // The blob cache; absent: CacheConfig::from_env (its persistent database
  // then lives at "blobs.redb" in cache_dir).
  std::optional<registry::CacheConfig> cache;
  // Cgroups through systemd; "1" or any case of "true" in KORVAN_USE_SYSTEMD.
  bool use_systemd = false;

  // Not read from the environment:
  // The OCI runtime binary; absent: runc on PATH, else crun.
  std::optional<std::filesystem::path> runtime_binary;
  // Where cgroups are mounted (statistics are read below it).
  std::filesystem::path cgroup_root = "/sys/fs/cgroup";
  // Longest run of one runtime invocation.
  std::chrono::nanoseconds runtime_timeout = std::chrono::seconds(120);
  // Start created containers and clean up stopped ones in process, on the
  // runtime's state directory, when the runtime is a runc whose state layout
  // is known (1.1.x); otherwise, or when off, `runc start` and `runc delete`.
  bool in_process_start_and_cleanup = true;
  // Root file systems as overlay mounts on images unpacked once in
  // rootfs_dir, where overlay mounts work; otherwise, or when off, each
  // container unpacks its image into its own bundle.
  bool shared_image_roots = true;
  // Longest run of an exec'd command; it is killed afterwards.
  std::chrono::nanoseconds exec_timeout = std::chrono::seconds(300);
  // Bytes kept of an exec'd command's standard output and of its standard error.
  std::size_t exec_output_limit = 16u << 20;
  // Largest size of one container log file (KORVAN_LOG_MAX_BYTES); one
  // rotated file is kept besides. Enforced by the log writer program.
  std::uint64_t log_max_bytes = 10u << 20;
  // The log writer (agent/src/log_writer.hpp); absent: the replica writes its
  // log files itself, uncapped. From `log_writer_program()`.
  std::optional<std::filesystem::path> log_writer;

  // Inspecting only (status, logs): create() makes no directory, database or
  // file; it checks that each missing directory could be made, and keeps
  // blobs in memory. Such a runtime lists and reads; it is not for deploying.
  bool read_only = false;

  // Reads the seven variables; unset or non-UTF-8 values keep the defaults,
  // set ones are taken verbatim (also when empty).
  static OciRuntimeConfig from_env();
};

class OciRuntime final : public Runtime {
 public:
  // Creates the directories, the storage manager, the blob cache and the
  // credentials resolver, finds the OCI runtime binary and makes this
  // process a child subreaper. Failures are CreateFailed for the id
  // "runtime". `cache` replaces the configured blob cache (tests).
  static core::Task<core::Result<std::shared_ptr<OciRuntime>>> create(
      OciRuntimeConfig config, registry::BlobCacheSharedPtr cache = nullptr);

  ~OciRuntime() override;

  const OciRuntimeConfig& config() const;
  // The "logs" directory of the container's bundle; touches no file.
  std::filesystem::path logs_dir(const ContainerId& id) const;
  // Its standard output and standard error files.
  core::Task<std::pair<std::filesystem::path, std::filesystem::path>> log_files(const ContainerId& id);
  const registry::BlobCacheSharedPtr& blob_cache() const;

  // Runtime
  core::Task<core::Status> pull_image(const std::string& image) override;
  core::Task<core::Status> pull_image_with_policy(const std::string& image, spec::PullPolicy policy) override;
  core::Task<core::Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override;
  core::Task<core::Status> start_container(const ContainerId& id) override;
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override;
  core::Task<std::vector<core::Status>> stop_containers(const std::vector<ContainerId>& ids,
                                                        core::Duration timeout) override;
  void set_creation_record(core::CreationRecordSharedPtr record) override;
  core::Task<core::Status> remove_container(const ContainerId& id) override;
  // The replica's anonymous volumes, whichever process made them.
  core::Task<core::Status> remove_replica_data(const ContainerId& id) override;
  core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) override;
  core::Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override;
  core::Task<core::Result<ExecOutput>> exec(const ContainerId& id, const std::vector<std::string>& command) override;
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override;
  // The init's status when it is our child, the cgroup's OOM kills beside it.
  core::Task<std::optional<ContainerEnd>> container_end(const ContainerId& id) override;
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override;
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override;
  core::Task<core::Result<std::vector<std::string>>> follow_logs(const ContainerId& id, LogCursor& cursor) override;
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId& id) override;
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override;
  void set_replica_network(const ContainerId& id, const ReplicaNetwork& network) override;
  core::Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override;
  // The log directories under the bundle directory's "_logs", which a
  // container's removal leaves.
  core::Task<core::Result<KeptLogs>> kept_logs(const std::string& deployment) override;

  struct Impl;

 private:
  explicit OciRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::agent
