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
#include "core/src/cron.hpp"
#include "core/src/error.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

using SystemTime = std::chrono::sys_seconds;
// A read cron expression: seconds first, optional year, or a shorthand.
using CronSchedule = core::CronSchedule;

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
