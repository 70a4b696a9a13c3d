#include "agent/src/cron_scheduler.hpp"

#include "observability/src/log.hpp"

namespace korvan::agent {

CronScheduler::CronScheduler(JobExecutorSharedPtr executor)
    : executor_(std::move(executor)),
      jobs_(std::make_shared<core::AsyncRwLock<std::unordered_map<std::string, CronJob>>>()) {}

core::Task<void> CronScheduler::register_job(std::string name, spec::ServiceSpec spec,
                                             CronSchedule schedule) {
  auto next_run = schedule.next_after(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const std::string expression = schedule.expression();
  {
    auto jobs = co_await jobs_->write();
    jobs->insert_or_assign(name, CronJob{name, std::move(spec), std::move(schedule), next_run, std::nullopt, true});
  }
  std::string next_text = "None";
  if (next_run) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(next_run->time_since_epoch()).count();
    next_text = "Some(" + std::to_string(secs) + ")";
  }
  KORVAN_INFO("korvan_agent::cron_scheduler", "Registered cron job",
              {{"job", name}, {"schedule", expression}, {"next_run", next_text}});
}

core::Task<std::optional<CronJob>> CronScheduler::find(std::string name) {
  auto jobs = co_await jobs_->read();
  if (auto it = jobs->find(name); it != jobs->end()) co_return it->second;
  co_return std::nullopt;
}

}  // namespace korvan::agent
