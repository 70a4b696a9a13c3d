#pragma once
// A deployment's record: everything a deploy created on the host, written
// down before it was created, so that no way of ending the deploying process
// leaves anything that cannot be found again.
//
//   {state_dir}/deployments/{deployment}.json
//
// lists containers, interfaces (overlay interfaces and replica host ends),
// wireguard-go processes (pid and start time), WireGuard configuration files
// (they hold private keys), replicas' anonymous volumes, S3 mounts, overlay address
// holdings, listeners, and the deployment's set in the packet filter with the
// interfaces it admits. Each change rewrites the whole file (temp file, fsync, rename),
// so a reader sees the record before or after a change, never half of one.
// Every entry carries the boot it was made in (core::current_boot_id): what
// an earlier boot made and a reboot ends is never acted on by name.
//
// `remove_recorded` takes away exactly what a record lists: the teardown of
// the run that owns it, `down` from another process, and the next deploy of
// the same deployment before it creates anything.
//
// Thread-safe: one mutex guards the entries and the file writes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/runtime.hpp"
#include "core/src/async.hpp"
#include "core/src/creation_record.hpp"
#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

class DeploymentRecord final : public core::CreationRecord {
 public:
  // The record of `deployment` under `state_dir`, read when it exists, else
  // empty (nothing is written until the first entry). A record that cannot
  // be parsed (cut short by a full disk, a crash, a hand edit) is renamed to
  // "{deployment}.json.damaged-{UTC time, as 20260101T120000Z}", a WARN
  // names it, and the record opens empty: what the deployment left is then
  // found by its name. Fails on a record that cannot be read, on one that
  // another user owns or can write or that lies in a directory another user
  // owns or can write (it is never acted on), on a deployment name that is
  // no plain file name, or when a damaged record cannot be renamed.
  static core::Result<std::shared_ptr<DeploymentRecord>> open(const std::filesystem::path& state_dir,
                                                              const std::string& deployment);

  // core::CreationRecord
  core::Status will_create(const core::CreatedThing& thing) override;
  void removed(const core::CreatedThing& thing) override;

  std::vector<core::CreatedThing> entries() const;
  bool empty() const;
  const std::string& deployment() const { return deployment_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  const std::filesystem::path& path() const { return path_; }
  // Where open() moved a damaged record; nothing when it read the record
  // (or found none).
  const std::optional<std::filesystem::path>& set_aside() const { return set_aside_; }

  static std::filesystem::path path_for(const std::filesystem::path& state_dir, const std::string& deployment);

 private:
  DeploymentRecord(std::filesystem::path state_dir, std::string deployment, std::filesystem::path path)
      : state_dir_(std::move(state_dir)), deployment_(std::move(deployment)), path_(std::move(path)) {}
  // Writes `entries_` through; an empty record deletes the file. Caller holds mu_.
  core::Status write_locked() const;

  std::filesystem::path state_dir_;
  std::string deployment_;
  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::vector<core::CreatedThing> entries_;
  std::optional<std::filesystem::path> set_aside_;
};

using DeploymentRecordSharedPtr = std::shared_ptr<DeploymentRecord>;

// What `remove_recorded` took away and what it could not.
struct RemovedRecord {
  std::size_t removed = 0;
  std::vector<core::CreatedThing> things;  // those removed, in the order they went
  std::vector<core::CreatedThing> gone;    // listed, but gone before (struck out)
  // Listed by a run in an earlier boot and gone with it (struck out, nothing
  // done to whatever now has the name).
  std::vector<core::CreatedThing> earlier_boot;
  // Listed by a run in an earlier boot, and something not recognisably ours
  // is there now: struck out and left alone.
  std::vector<core::CreatedThing> left_alone;
  core::Status status;  // the first failure; the other entries were still tried
};

// Removes everything `record` lists and strikes each entry out once it is
// gone: containers (through `runtime`, all stopped within one `stop_timeout`;
// left listed when `runtime` is null), then S3 mounts (unmounted, their s3fs
// ended), then wireguard-go processes (only the very
// process recorded: a pid now used by another program is left alone), then
// interfaces, packet filter admissions and sets, files, directories, address
// holdings; listeners went with their process and are only struck out. A
// thing already gone is struck out and listed as gone, not as removed.
// Entries made in an earlier boot are struck out without touching whatever
// bears their names now, but for what outlives a reboot: a file that still
// bears its recorded mark, a volume under the record's state dir.
// Replicas' anonymous volumes go with the directories, or, with
// RecordedVolumes::Keep (a deploy taking the deployment over), stay on the
// host and on the record for the replicas that will have them again.
// Runs on the caller's executor; blocking steps go to the blocking pool.
enum class RecordedVolumes { Remove, Keep };
core::Task<RemovedRecord> remove_recorded(DeploymentRecord& record, Runtime* runtime, core::Duration stop_timeout,
                                          RecordedVolumes volumes = RecordedVolumes::Remove);

// Gives an overlay address back to the host-wide table: the one place a
// record's address holdings are released.
core::Status release_recorded_address(const std::string& deployment, const std::filesystem::path& state_dir,
                                      const std::string& address);

// A runtime that writes every container it creates down in `record` (before
// creating it) and strikes it out once removed; everything else goes straight
// to `inner`.
RuntimeSharedPtr recording_runtime(RuntimeSharedPtr inner, core::CreationRecordSharedPtr record);

}  // namespace korvan::agent
