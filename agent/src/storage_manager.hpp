#pragma once
// The host directories behind a container's volumes: named volumes shared by
// name, anonymous volumes private to one container, and S3 buckets mounted
// with the outside program `s3fs`. Bind and tmpfs mounts need nothing here.
//
// Layout under the volume directory:
//   {volume_dir}/{name}                                 named volume
//   {volume_dir}/_anon/{container}/{key}                anonymous volume
//   {volume_dir}/_anon/{container}-{ulid}               one made by an older version
//   {volume_dir}/s3mounts/[{deployment}/]{mount name}   S3 mount point
//
// An anonymous volume belongs to its replica: the container's name holds the
// deployment, service and replica number, the key its target. A container
// created again under the same name (a supervisor restart, a redeploy) finds
// the same directory with what it held; it goes only with
// `remove_anonymous_volumes`, when the replica goes for good. The replica's
// directory is written down in the creation record (when one is set) before
// it is made, and struck out once removed.
//
// An S3 mount belongs to one deployment (the deployment of the container
// that made it), so ending one deployment never unmounts another's bucket.
// It is written down in the creation record (when one is set) before s3fs
// runs, and unmounted, its s3fs process ended, when its last container is
// removed; a mount left by a run that was killed is found in that run's
// record and ended by `unmount_s3` (agent/src/deployment_record.hpp).
//
// The manager has no lock of its own: its owner (the OCI runtime) keeps it
// behind an asynchronous read-write lock and holds the write lock while
// calling. Calls are synchronous; `mount_s3` blocks until `s3fs` exits and
// `release_s3_mounts` until it has ended, so call them from the blocking
// pool. Nothing is persisted here: after a restart the manager starts empty
// while directories and mounts stay on the host.
//
// Error texts: "Volume '{name}' not found", "IO error: {0}",
// "Invalid volume name: {0}".

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/src/creation_record.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

struct VolumeInfo {
  std::string name;
  std::filesystem::path path;
  std::set<std::string> users;  // library container ids
  bool anonymous = false;
};

struct S3MountInfo {
  std::set<std::string> users;
  std::string bucket;
  std::optional<std::string> prefix;
  std::filesystem::path mount_path;
  std::optional<std::string> endpoint;
};

// The key under which the OCI runtime records an anonymous volume's directory:
// "_anon_" and the target without leading '/', every other '/' made '_', and
// a '_' or '%' of the target written "%5F" / "%25" so that distinct targets
// never share a key (/var/lib/data and var/lib/data both give
// _anon_var_lib_data; /data_db gives _anon_data%5Fdb, /data/db _anon_data_db).
std::string anonymous_volume_name(std::string_view target);

// The key under which the OCI runtime records an S3 volume's mount point, and
// the storage manager its mount: bucket, prefix and endpoint each count and
// are written with their lengths, so a prefix "a/b" and "a_b", no prefix and
// an empty one, or one bucket on two endpoints never share a mount.
std::string s3_volume_key(std::string_view bucket, const std::optional<std::string>& prefix,
                          const std::optional<std::string>& endpoint);

// The mount point's directory name under s3mounts: the bucket (readable in
// `mount`) and 32 hex digits of the SHA-256 of `s3_volume_key`.
std::string s3_mount_name(std::string_view bucket, const std::optional<std::string>& prefix,
                          const std::optional<std::string>& endpoint);

class StorageManager {
 public:
  // Creates `volume_dir` with its missing parents (mode 0777 before umask).
  static core::Result<StorageManager> create(std::filesystem::path volume_dir);
  // A manager of `volume_dir` that has created nothing (a runtime that only
  // inspects).
  static StorageManager inspecting(std::filesystem::path volume_dir);

  const std::filesystem::path& volume_dir() const { return volume_dir_; }

  // The named volume's directory, created on first use. Names are those
  // spec::is_volume_name accepts (validation refuses every other name):
  // 1 to 63 characters of [a-z0-9-], the first and last a letter or digit.
  core::Result<std::filesystem::path> ensure_volume(std::string_view name);
  // Records `container_id` as a user of a volume this manager holds.
  core::Status attach_volume(std::string_view name, std::string_view container_id);
  // The anonymous volume of `container_id` at `target`: made (with the
  // replica's directory, written down first) when missing, else the same
  // directory again with what it holds, whoever made it. Fails for a
  // container id that is no plain file name, and when the replica's
  // directory cannot be written down or made.
  core::Result<std::filesystem::path> ensure_anonymous_volume(std::string_view container_id,
                                                              std::string_view target);
  // Deletes (without following symbolic links) every anonymous volume of
  // `container_id`, whoever made it: the replica's directory, and the
  // "{container}-{ulid}" directories an older version made, one per
  // container it created. The replica's directory is struck out of the
  // record once gone. Nothing there is no error. The first failed deletion
  // ends the call; what was deleted before it stays deleted.
  core::Status remove_anonymous_volumes(std::string_view container_id);
  // The directory that holds the anonymous volumes of `container_id`.
  std::filesystem::path anonymous_volumes_of(std::string_view container_id) const;
  // Mounts the bucket (once per bucket and prefix) and records the user.
  // Bucket, prefix and endpoint that could add s3fs options (',', blanks,
  // a leading '-') or leave s3mounts ('/' or ':' in the bucket, a ".."
  // component in the prefix) are refused before anything runs. The s3mounts
  // directory is kept at mode 0700.
  core::Result<std::filesystem::path> mount_s3(std::string_view bucket,
                                               const std::optional<std::string>& prefix,
                                               const std::optional<std::string>& endpoint,
                                               std::string_view container_id);

  // Drops `container_id` from the users of every S3 mount; a mount left
  // without users is unmounted (`unmount_s3`) and struck out of the record.
  // Every mount is tried; the first failure is returned, and a mount that
  // failed to unmount stays recorded.
  core::Status release_s3_mounts(std::string_view container_id);
  // Where S3 mounts are written down from now on (nothing: nowhere).
  void set_record(core::CreationRecordSharedPtr record) { record_ = std::move(record); }

  const std::map<std::string, VolumeInfo>& volumes() const { return volumes_; }
  const std::map<std::string, S3MountInfo>& s3_mounts() const { return s3_mounts_; }
  // The program run for S3 mounts ("s3fs" on PATH by default).
  void set_s3fs_program_for_test(std::string program) { s3fs_program_ = std::move(program); }

 private:
  explicit StorageManager(std::filesystem::path volume_dir) : volume_dir_(std::move(volume_dir)) {}

  std::filesystem::path volume_dir_;
  std::map<std::string, VolumeInfo> volumes_;
  std::map<std::string, S3MountInfo> s3_mounts_;
  std::string s3fs_program_ = "s3fs";
  core::CreationRecordSharedPtr record_;
};

// Unmounts the S3 mount at `mount_path` (lazily when it is busy) and ends the
// s3fs process that served it: it ends by itself once its mount is gone, and
// is signalled when it does not. Then removes the empty mount point. Nothing
// mounted there and no such process is no error. Blocks for up to about ten
// seconds.
core::Status unmount_s3(const std::filesystem::path& mount_path);

}  // namespace korvan::agent
