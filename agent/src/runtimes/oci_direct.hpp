#pragma once
// In-process versions of two runc commands, working on runc's own state
// directory instead of running the binary:
//
//   start_created     what `runc start` does: release the waiting init of a
//                     created container through its exec fifo
//   clean_up_stopped  what `runc delete` does for a stopped container: kill
//                     what is left in its cgroups, remove the cgroup
//                     directories in every hierarchy, remove its state
//
// Each saves one runc process (~15 ms) per container life. They depend on the
// layout runc 1.1.x keeps below `--root`, one directory per container:
//
//   <root>/<id>/state.json  the saved state: "init_process_pid",
//                           "init_process_start" (the init's start time in
//                           clock ticks, field 22 of /proc/<pid>/stat),
//                           "cgroup_paths" (controller, "" for the unified
//                           hierarchy, -> absolute cgroup directory),
//                           "rootless", "intel_rdt_path", "config" (its
//                           "Hooks", "cgroups")
//   <root>/<id>/exec.fifo   exists from create until start; the init, blocked
//                           opening it for writing, writes one byte and execs
//                           the user process (closing it) once a reader opens
//
// and on how runc derives a status from them: stopped unless the recorded init
// is alive with the recorded start time (a zombie counts as ended); paused when
// the freezer says so; created while exec.fifo exists; else running.
//
// So they run only when the runtime binary reports a 1.1 version (checked with
// `runc --version`, see `has_known_state_layout`); everything else uses the
// command line. Each operation checks what it relies on first and, when
// anything is unexpected, declines without having changed anything: the caller
// then runs the command line, which handles every case.
//
// All functions block (file and process work, bounded waits): call them from
// the blocking pool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::agent {

struct RuncVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  bool operator==(const RuncVersion&) const = default;
};

// The version in the first line of `runc --version` ("runc version 1.1.5+ds1");
// nothing for any other text (crun's, a garbled one).
std::optional<RuncVersion> parse_runc_version(std::string_view version_output);

// True for the versions whose state layout the operations here were checked
// against: 1.1.x.
bool has_known_state_layout(const RuncVersion& version);

// The operation was not done because something differed from what it relies
// on; nothing was changed. `reason` is for a debug log.
struct Declined {
  std::string reason;
};

struct Started {
  // The container's init, now running the user process (or already ended
  // after running it).
  pid_t pid = -1;
};

struct StartOptions {
  // Longest wait for the init to take the fifo's byte and exec; an init that
  // is alive but never does fails the start after this.
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
};

// `runc start` of the container whose state directory is `container_dir`.
// Declines unless the saved state is readable and says "created", and runc
// has no readiness notification to relay for it (NOTIFY_SOCKET). Fails when
// the init ends without taking the byte ("container process is already dead")
// or does not within `options.limit`, and when another start took it first.
// An init that dies at any point ends the wait at once (its pidfd is watched).
core::Result<std::variant<Started, Declined>> start_created(const std::filesystem::path& container_dir,
                                                            StartOptions options = {});

struct CleanupOptions {
  // The cgroup every hierarchy must hold the container in, relative to the
  // hierarchy's mount ("korvan/<id>"): a recorded path that ends otherwise is
  // unexpected (it could be a cgroup shared with other processes).
  std::filesystem::path expected_cgroup;
  // Longest wait for killed processes to leave the cgroups.
  std::chrono::milliseconds kill_limit{std::chrono::seconds(5)};
};

struct CleanedUp {
  // Processes that were still in the cgroups and were killed.
  std::size_t killed = 0;
};

// `runc delete` of the stopped container whose state directory is
// `container_dir`. Declines (changing nothing) unless the saved state is
// readable and says "stopped", every recorded cgroup is the expected one on a
// cgroup file system, the cgroups are not frozen, and no runc feature beyond
// this is in use (poststop hooks, rootless containers, Intel RDT, systemd
// cgroups). Then kills every process left in the cgroups (cgroup.kill where
// the hierarchy has it, else SIGKILL to each process through a pidfd), removes
// each cgroup directory (its sub-cgroups first) and removes `container_dir`.
// Fails when a step fails after the checks; the state directory is removed
// last, so the command line can still finish the job.
core::Result<std::variant<CleanedUp, Declined>> clean_up_stopped(const std::filesystem::path& container_dir,
                                                                 const CleanupOptions& options);

// The state letter and start time (clock ticks after boot) of a process, from
// /proc/<pid>/stat, as runc records and compares them; nothing when the
// process does not exist.
struct ProcStat {
  char state = '?';
  std::uint64_t start_time = 0;
};
std::optional<ProcStat> read_proc_stat(pid_t pid);

}  // namespace korvan::agent
