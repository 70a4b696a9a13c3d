#pragma once
// The registry of scheduled jobs: services of kind "cron", kept by name with
// their schedule and next run time. Registering stores the job; firing it is
// not part of it.
//
// Guard: the job map sits behind an asynchronous read-write lock.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/src/job.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

using SystemTime = std::chrono::system_clock::time_point;

// A cron expression that has been read: its text and the first time after a
// given instant (UTC) at which it matches, if any.
class CronSchedule {
 public:
  // Reads `expression` (seconds first, optional year, or a shorthand). The
  // failure's message is the reader's description of the fault.
  static core::Result<CronSchedule> parse(const std::string& expression);
  const std::string& expression() const { return expression_; }
  std::optional<SystemTime> next_after(SystemTime after) const;

 private:
  struct Impl;
  explicit CronSchedule(std::string expression, std::shared_ptr<const Impl> impl)
      : expression_(std::move(expression)), impl_(std::move(impl)) {}
  std::string expression_;
  std::shared_ptr<const Impl> impl_;
};

struct CronJob {
  std::string name;
  spec::ServiceSpec spec;
  CronSchedule schedule;
  std::optional<SystemTime> next_run;
  std::optional<SystemTime> last_run;
  bool enabled = true;
};

class CronScheduler {
 public:
  explicit CronScheduler(JobExecutorSharedPtr executor);

  // Stores the job under `name` (replacing one stored there) with its next
  // run, the first time after now at which the schedule matches.
  core::Task<void> register_job(std::string name, spec::ServiceSpec spec, CronSchedule schedule);
  core::Task<std::optional<CronJob>> find(std::string name);

 private:
  JobExecutorSharedPtr executor_;
  std::shared_ptr<core::AsyncRwLock<std::unordered_map<std::string, CronJob>>> jobs_;
};

using CronSchedulerSharedPtr = std::shared_ptr<CronScheduler>;

}  // namespace korvan::agent
