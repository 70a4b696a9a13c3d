#pragma once
// One owner per deployment on this host.
//
// The process that deploys a deployment holds a host-wide lock for its name
// for as long as it runs: an exclusive flock of
// "{run dir}/deployments/{name}.lock" (run dir: core/src/host_run_dir.hpp),
// taken before anything of the deployment is touched. Beside it the owner
// writes "{name}.owner": its pid, the start time of that process (so a pid
// reused by another program is not mistaken for the owner) and its state
// directory. The lock goes with the process, however it ends. A run that
// ended cleanly, leaving nothing on the host, removes its record and the lock
// file (while it still holds the lock), and so does `down` once it has ended
// a deployment that no process owns any more; otherwise the record stays, so
// a later `down` still learns where a detached or crashed run kept its state.
// Removing the lock file is safe: whoever takes the lock checks afterwards
// that the file it locked is still the one under the name, and starts over
// when it is not.
//
// A second `deploy`/`up` of a deployment whose owner runs is refused, and
// the running one is untouched. `down`/`stop` read the record to find the
// owner and ask it to tear down.
//
// Thread-safe: the lock is the kernel's; the record is written whole (temp
// file, fsync, rename), so a reader sees the old or the new one.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

struct OwnerRecord {
  pid_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot, as /proc/{pid}/stat gives it
  std::filesystem::path state_dir;
  // The deployment's services in the order they are stopped (the reverse of
  // the deploy order: dependents first); empty when the owner gave none.
  // Written "stop_order web,api,db"; a reader that knows no such line
  // passes over it.
  std::vector<std::string> stop_order;

  // True while the recorded process runs: the pid exists and started at the
  // recorded time.
  bool is_running() const;
};

class DeploymentOwnership {
 public:
  // Takes the lock for `deployment` in `run_dir` and records this process
  // with `state_dir`. While the recorded owner runs and holds it: the error
  // "Deployment '{name}' is already running in process {pid} (state dir
  // {dir}); stop it with `korvan down {name}` or Ctrl+C in its terminal";
  // while any other process holds it, an error naming that process. The lock
  // file is 0600 and the run directory trusted (core/src/trusted_path.hpp).
  static core::Result<std::unique_ptr<DeploymentOwnership>> acquire(const std::string& deployment,
                                                                    const std::filesystem::path& state_dir,
                                                                    const std::filesystem::path& run_dir);
  static core::Result<std::unique_ptr<DeploymentOwnership>> acquire(const std::string& deployment,
                                                                    const std::filesystem::path& state_dir);
  // Releases the lock; the record stays unless `ended_cleanly` was called.
  ~DeploymentOwnership();
  // The run is over and left nothing behind: the record and the lock file
  // are removed now (the lock itself is held until destruction).
  void ended_cleanly();
  DeploymentOwnership(const DeploymentOwnership&) = delete;
  DeploymentOwnership& operator=(const DeploymentOwnership&) = delete;

  // The record the previous owner left (it may have ended long ago), if any.
  const std::optional<OwnerRecord>& previous() const { return previous_; }
  // Writes the order the deployment's services stop in into the record, so
  // that a `down` after this process ended stops them in that order too.
  // Names hold only ASCII letters, digits and "-"; others are refused.
  core::Status set_stop_order(std::vector<std::string> services);

 private:
  DeploymentOwnership(int fd, std::optional<OwnerRecord> previous, std::filesystem::path lock_file,
                      std::filesystem::path record_file, OwnerRecord mine)
      : fd_(fd),
        lock_file_(std::move(lock_file)),
        record_file_(std::move(record_file)),
        previous_(std::move(previous)),
        mine_(std::move(mine)) {}
  int fd_ = -1;
  std::filesystem::path lock_file_;
  std::filesystem::path record_file_;
  std::optional<OwnerRecord> previous_;
  OwnerRecord mine_;
};

// The last owner's record of `deployment`; nothing when none was ever
// written (or the host has rebooted since), or when it cannot be parsed. A
// record another user owns or can write, or one in a directory another user
// owns or can write, is refused (core/src/trusted_path.hpp): it is never
// acted on.
core::Result<std::optional<OwnerRecord>> load_owner_record(const std::string& deployment,
                                                           const std::filesystem::path& run_dir);
core::Result<std::optional<OwnerRecord>> load_owner_record(const std::string& deployment);
// The same, with a refused record taken as none: for callers that only ask
// whether an owner runs.
std::optional<OwnerRecord> read_owner_record(const std::string& deployment, const std::filesystem::path& run_dir);
std::optional<OwnerRecord> read_owner_record(const std::string& deployment);

// Removes the record and the lock file of `deployment` when no process owns
// it (its lock is free); leaves both while an owner runs. Nothing there is no
// error.
core::Status clear_owner_record(const std::string& deployment, const std::filesystem::path& run_dir);
core::Status clear_owner_record(const std::string& deployment);

}  // namespace korvan::agent
