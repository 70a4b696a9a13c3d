#pragma once
// The contract between the agent and its container back-ends.
//
// `Runtime` is the one interface every back-end implements (in-process OCI,
// Docker Engine, WebAssembly, and the in-memory MockRuntime). A back-end is
// built once by `create_runtime` and shared by reference count among the
// service manager, the supervisor, the autoscaler and their tasks; every
// operation may be called from any task, concurrently with any other, so an
// implementation guards its own state. Every failure is a core::Error carrying
// an agent::Errc (agent/src/error.hpp).
//
// Arguments are borrowed: they must stay alive until the returned task has
// completed, so await the task at once (`co_await rt.start_container(id)`).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/error.hpp"
#include "core/src/async.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"
#include "core/src/socket_addr.hpp"
#include "core/src/task_handle.hpp"
#include "spec/src/enums.hpp"

namespace korvan::spec {
struct ServiceSpec;
}

namespace korvan::agent {

using core::IpAddr;

// The identity of one replica container: the deployment it belongs to, its
// service and its replica number (the service manager numbers replicas from
// 1). Text form "{service}-rep-{n}", which is what error fields, log fields and
// the mock's log lines carry.
//
// `name()` is the container's name at every back-end:
// "korvan.{deployment}.{service}.{replica}", or "korvan.{service}.{replica}"
// when the id has no deployment. Deployment and service names hold only ASCII
// letters, digits and "-", so the dots split a name unambiguously and two
// deployments with a `web` service never share a container, a bundle, a
// cgroup or a log. `parse_container_name` is its inverse.
struct ContainerId {
  std::string service;
  std::uint32_t replica = 0;
  std::string deployment;  // empty: the container belongs to no deployment

  ContainerId() = default;
  ContainerId(std::string service_, std::uint32_t replica_)
      : service(std::move(service_)), replica(replica_) {}
  ContainerId(std::string deployment_, std::string service_, std::uint32_t replica_)
      : service(std::move(service_)), replica(replica_), deployment(std::move(deployment_)) {}

  std::string to_string() const { return service + "-rep-" + std::to_string(replica); }
  std::string name() const {
    std::string out = "korvan.";
    if (!deployment.empty()) out += deployment + ".";
    return out + service + "." + std::to_string(replica);
  }
  // The form the back-ends' spans show:
  // `ContainerId { deployment: "shop", service: "web", replica: 1 }`.
  std::string debug_text() const;
  bool operator==(const ContainerId&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ContainerId& id) {
    return os << id.to_string();
  }
};

// True for a deployment or service name that may be part of a container name:
// 1 to 63 ASCII letters, digits and "-".
bool is_container_name_part(std::string_view part);

// The id a container name stands for, or nothing when `name` is not of the
// form `ContainerId::name()` writes (wrong prefix, bad characters, a replica
// that is not a decimal number without sign or leading zeros, extra parts).
std::optional<ContainerId> parse_container_name(std::string_view name);

// Orders ids by deployment, service and replica number (numerically).
void sort_container_ids(std::vector<ContainerId>& ids);

struct ContainerIdHash {
  std::size_t operator()(const ContainerId& id) const noexcept {
    return (std::hash<std::string>{}(id.deployment) * 31 + std::hash<std::string>{}(id.service)) * 31 +
           std::hash<std::uint32_t>{}(id.replica);
  }
};

// The state of a container as a back-end reports it. `Exited` carries the
// main process's exit code, `Failed` the reason; the supervisor treats those
// two as stopped and the other four as alive.
class ContainerState {
 public:
  enum class Kind { Pending, Initializing, Running, Stopping, Exited, Failed };

  static ContainerState pending() { return ContainerState(Kind::Pending); }
  static ContainerState initializing() { return ContainerState(Kind::Initializing); }
  static ContainerState running() { return ContainerState(Kind::Running); }
  static ContainerState stopping() { return ContainerState(Kind::Stopping); }
  static ContainerState exited(std::int32_t code) {
    ContainerState s(Kind::Exited);
    s.code_ = code;
    return s;
  }
  static ContainerState failed(std::string reason) {
    ContainerState s(Kind::Failed);
    s.reason_ = std::move(reason);
    return s;
  }

  Kind kind() const { return kind_; }
  std::int32_t code() const { return code_; }             // meaningful for Exited
  const std::string& reason() const { return reason_; }   // meaningful for Failed
  bool is_stopped() const { return kind_ == Kind::Exited || kind_ == Kind::Failed; }

  // Debug form: "Running", "Exited { code: 0 }", "Failed { reason: \"oom\" }".
  std::string to_string() const;
  bool operator==(const ContainerState&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ContainerState& s) {
    return os << s.to_string();
  }

 private:
  explicit ContainerState(Kind k) : kind_(k) {}
  Kind kind_ = Kind::Pending;
  std::int32_t code_ = 0;
  std::string reason_;
};

// A replica's network settings, handed to the back-end before its container
// is created: the deployment's DNS server (reached on port 53) and the search
// domain "{deployment}.local". Back-ends that give containers their own
// network write them into the container's read-only /etc/resolv.conf.
struct ReplicaNetwork {
  std::optional<IpAddr> nameserver;
  std::string search;
  bool operator==(const ReplicaNetwork&) const = default;
};

// The ndots option replicas resolve with: one above the dots of the
// deployment's longest short form, "{replica}.{service}.service.local".
inline constexpr int kReplicaNdots = 4;

// The resolv.conf text of `network`: "nameserver {ip}\n" (when set) then,
// with a search domain, "search {domain}\n" and
// "options ndots:{kReplicaNdots}\n".
std::string resolv_conf_text(const ReplicaNetwork& network);

// The most processes (threads included) a non-privileged replica may hold at
// once, on every back-end that runs containers: one replica's fork loop
// must not use up the host's process ids.
inline constexpr std::int64_t kReplicaPidsLimit = 4096;

// One resource sample of a container.
struct ContainerStats {
  std::uint64_t cpu_usage_usec = 0;  // CPU time used so far
  std::uint64_t memory_bytes = 0;    // memory in use
  std::uint64_t memory_limit = 0;    // the limit; the largest value when none is known
  std::chrono::steady_clock::time_point timestamp{};
  // The CPU limit as a number of CPUs (0.5: half of one); 0 when none is set
  // or known.
  double cpu_limit = 0;
};

// How a container's main process ended.
struct ContainerEnd {
  std::int32_t exit_code = 0;  // the shell's convention: 128 plus the signal when one ended it
  int signal = 0;              // 0 when the process exited by itself
  // Set when the kernel's OOM killer ended it: the memory limit it exceeded
  // (the largest value when none is known).
  std::optional<std::uint64_t> oom_limit;

  // "exited with status 1", "killed by signal 9 (Killed)", or
  // "killed for exceeding its memory limit of 64Mi".
  std::string describe() const;
  bool operator==(const ContainerEnd&) const = default;
};

// A memory size as specs write it: the largest binary unit that divides it
// exactly ("64Mi", "1536Ki", "1Gi"), else bytes ("1000").
std::string memory_size_text(std::uint64_t bytes);

// The agent's record of one container: the value of a service's replica map
// and of the mock's table.
struct Container {
  ContainerId id;
  ContainerState state = ContainerState::pending();
  std::optional<std::uint32_t> pid;
  // The replica's health-check task; aborting it stops the probes.
  std::optional<core::TaskHandle> health_monitor;
  // The overlay address, or the address the runtime reported when there is
  // no overlay address.
  std::optional<IpAddr> overlay_ip;
  // What the replica start registered beyond the record itself, so that the
  // removal takes exactly that back: the proxy backend it added and the
  // address it gave the service's DNS name.
  std::optional<core::SocketAddr> proxy_backend;
  std::optional<IpAddr> dns_address;
};

// What `exec` reports once the command has ended.
struct ExecOutput {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const ExecOutput&) const = default;
};

// Where a follower of one container's output has read to, per stream.
struct LogCursor {
  struct Stream {
    // Lines given so far, for back-ends without files.
    std::size_t lines = 0;
  };
  bool started = false;
  Stream out;
  Stream err;
  // What a back-end keeps between two reads (the files it follows, held
  // open, and their watch); released with the cursor.
  std::shared_ptr<void> held;
};

// A deployment's container output that its back-end keeps beyond the
// containers themselves.
struct KeptLogs {
  // The containers whose output is kept, gone or not, sorted by service and
  // replica.
  std::vector<ContainerId> ids;
  // Where such output is kept, for messages: the directory holding one
  // directory per container, named by ContainerId::name(); empty for a
  // back-end whose containers' output goes with them.
  std::filesystem::path place;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // The same as pull_image_with_policy with "if_not_present"; back-ends do not
  // override it.
  virtual core::Task<core::Status> pull_image(const std::string& image);
  // After success the image can be used by create_container.
  virtual core::Task<core::Status> pull_image_with_policy(const std::string& image,
                                                          spec::PullPolicy policy) = 0;
  // A container exists under `id`, not yet started.
  virtual core::Task<core::Status> create_container(const ContainerId& id,
                                                    const spec::ServiceSpec& spec) = 0;
  // The main process runs; also how the supervisor restarts a stopped container.
  virtual core::Task<core::Status> start_container(const ContainerId& id) = 0;
  // Stopped within about `timeout`.
  virtual core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) = 0;
  // Stops every container of `ids` within about `timeout` in all, one grace
  // period for the lot rather than one each: every container is asked to
  // stop, then all are waited for together, then those still running are
  // killed. One status per id, in the order of `ids`, each what
  // stop_container would give for it. The default runs stop_container for
  // all of them side by side; a back-end overrides it to send the stop
  // signals in the order of `ids`.
  virtual core::Task<std::vector<core::Status>> stop_containers(const std::vector<ContainerId>& ids,
                                                                core::Duration timeout);
  // The container and its resources are gone, but for what belongs to the
  // replica rather than to this container (its anonymous volumes): a replica
  // re-created under the same id (a supervisor restart, a redeploy) finds
  // that again.
  virtual core::Task<core::Status> remove_container(const ContainerId& id) = 0;
  // The replica `id` is gone for good (scale-down, teardown, `down`): what
  // the back-end kept for it across re-creations goes too. Called once its
  // container is removed; a replica with nothing kept is no error, and so is
  // an id the back-end never saw. The default keeps nothing, so has nothing
  // to remove.
  virtual core::Task<core::Status> remove_replica_data(const ContainerId& id);
  virtual core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) = 0;
  // The container's output as one text, the last `tail` lines.
  virtual core::Task<core::Result<std::string>> container_logs(const ContainerId& id,
                                                               std::size_t tail) = 0;
  // Runs `command` (program and arguments) inside the container to its end.
  virtual core::Task<core::Result<ExecOutput>> exec(const ContainerId& id,
                                                    const std::vector<std::string>& command) = 0;
  virtual core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) = 0;
  // How the container's main process ended: nothing while it runs, for an
  // unknown id, or when the back-end cannot tell. Read before the container
  // is removed: what it knows (the cgroup's OOM events) goes with it. The
  // default gives the exit code container_state reports.
  virtual core::Task<std::optional<ContainerEnd>> container_end(const ContainerId& id);
  // Completes with the exit code once the container has stopped.
  virtual core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) = 0;
  // The container's output, one entry per line.
  virtual core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) = 0;
  // A present id lets the agent attach the container to its overlay from outside.
  virtual core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(
      const ContainerId& id) = 0;
  // The proxy falls back to this address when there is no overlay address.
  virtual core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) = 0;
  // Network settings for the next create_container of `id` (replacing any
  // earlier ones for that id). Synchronous and cheap; back-ends that manage
  // no container network ignore it, which is the default.
  virtual void set_replica_network(const ContainerId& id, const ReplicaNetwork& network) {}
  // Following a container's output: the lines written since `cursor` last
  // moved, with the prefixes of get_logs, each stream's in the order written
  // (standard output's new lines, then standard error's). A fresh cursor gives
  // everything still kept, as get_logs does. Back-ends that keep output in
  // files follow each file by identity across rotations, as `tail -F` does,
  // read a rotated file to its end before the next, give a line only once
  // its end was written, and put one line saying how many bytes were skipped
  // where files were rotated away unread; the default counts the lines
  // get_logs gives per stream. The cursor belongs to one container of one
  // back-end.
  virtual core::Task<core::Result<std::vector<std::string>>> follow_logs(const ContainerId& id, LogCursor& cursor);
  // Where the back-end writes down what it makes on the host for containers
  // beyond the containers themselves (S3 mounts), before making it, from now
  // on; nothing: nowhere. Synchronous; back-ends that make nothing of the
  // kind ignore it, which is the default.
  virtual void set_creation_record(core::CreationRecordSharedPtr record) {}
  // The containers this back-end holds whose id has `deployment` (empty: the
  // containers of no deployment), in any state, sorted by service and replica.
  // What another process or an earlier run created is found too, so a deploy
  // can reconcile with leftovers and `stop`/`down` work from elsewhere. The
  // default fails with the agent's Internal error: a back-end that cannot list
  // says so instead of reporting nothing.
  virtual core::Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment);
  // The containers of `deployment` whose output the back-end still keeps,
  // also those removed since (by `down`, say), and where it keeps it;
  // get_logs and follow_logs read a removed container's kept output by its
  // id. What another process wrote is found too. The default keeps nothing
  // once a container is removed: no ids, no place.
  virtual core::Task<core::Result<KeptLogs>> kept_logs(const std::string& deployment);
  // The back-end itself: a runtime that wraps another (to record what it
  // creates, say) answers with the one it wraps, so what depends on the kind
  // of back-end sees through the wrapper.
  virtual const Runtime& underlying() const { return *this; }
};

using RuntimePtr = std::unique_ptr<Runtime>;
using RuntimeSharedPtr = std::shared_ptr<Runtime>;

}  // namespace korvan::agent
