#pragma once
// Reaping of orphans. korvan is a child subreaper: processes that its
// children leave behind (the init process of a container after `runc
// create`, the daemon half of a daemonising helper such as s3fs) are
// reparented to korvan instead of to the system's init. Some of them are
// waited for by their owners (the process runner and the OCI runtime hold a
// pidfd on every process they will reap); the rest would stay zombies for
// korvan's whole life.
//
// A reaping pass reaps a zombie child of this process only when no pidfd of
// this process refers to it and it has been found unclaimed for at least the
// grace period, so that an owner that is still between learning a pid and
// opening its pidfd is never robbed of the exit status.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::core {

struct OrphanReaperOptions {
  std::chrono::milliseconds interval{1000};  // between passes
  std::chrono::milliseconds grace{5000};     // unclaimed at least this long
};

// The state of the passes: when each unclaimed zombie was first found. Not
// thread-safe; one thread runs the passes.
class OrphanReaper {
 public:
  explicit OrphanReaper(OrphanReaperOptions options = {}) : options_(options) {}

  // One pass at `now`; returns the pids it reaped.
  std::vector<pid_t> reap_once(std::chrono::steady_clock::time_point now);

 private:
  OrphanReaperOptions options_;
  std::map<pid_t, std::chrono::steady_clock::time_point> first_seen_;
};

// The zombie children of this process, from /proc.
std::vector<pid_t> zombie_children();
// The pids that pidfds open in this process refer to.
std::vector<pid_t> pids_held_by_pidfds();

// Reaping passes on a thread of their own, one every `interval`, for as long
// as this object lives; destroying it stops the passes and joins the thread
// (a pass under way ends first). The process stays a child subreaper.
class OrphanReaping {
 public:
  // Makes this process a child subreaper and starts the passes. Fails when
  // it cannot become a subreaper or start the thread. One per process.
  static Result<std::unique_ptr<OrphanReaping>> start(OrphanReaperOptions options = {});
  ~OrphanReaping();
  OrphanReaping(const OrphanReaping&) = delete;
  OrphanReaping& operator=(const OrphanReaping&) = delete;

 private:
  struct State;
  explicit OrphanReaping(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvan::core
