#include "agent/src/job.hpp"

#include "observability/src/log.hpp"

namespace korvan::agent {

JobExecutor::JobExecutor(RuntimeSharedPtr runtime)
    : runtime_(std::move(runtime)),
      jobs_(std::make_shared<core::AsyncRwLock<std::unordered_map<std::string, spec::ServiceSpec>>>()) {}

core::Task<void> JobExecutor::register_job(std::string name, spec::ServiceSpec spec) {
  {
    auto jobs = co_await jobs_->write();
    (*jobs)[name] = std::move(spec);
  }
  KORVAN_INFO("korvan_agent::job", "Registered job spec", {{"job", name}});
}

core::Task<std::optional<spec::ServiceSpec>> JobExecutor::find(std::string name) {
  auto jobs = co_await jobs_->read();
  if (auto it = jobs->find(name); it != jobs->end()) co_return it->second;
  co_return std::nullopt;
}

}  // namespace korvan::agent
