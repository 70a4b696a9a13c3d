#pragma once
// The registry of run-to-completion jobs: the specs of services of kind "job",
// kept by name. Registering stores the spec; running a job is not part of it.
//
// Guard: the job map sits behind an asynchronous read-write lock.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/src/runtime.hpp"
#include "core/src/async_semaphore.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent {

class JobExecutor {
 public:
  explicit JobExecutor(RuntimeSharedPtr runtime);

  // Stores `spec` under `name`, replacing a spec stored there.
  core::Task<void> register_job(std::string name, spec::ServiceSpec spec);
  core::Task<std::optional<spec::ServiceSpec>> find(std::string name);

 private:
  RuntimeSharedPtr runtime_;
  std::shared_ptr<core::AsyncRwLock<std::unordered_map<std::string, spec::ServiceSpec>>> jobs_;
};

using JobExecutorSharedPtr = std::shared_ptr<JobExecutor>;

}  // namespace korvan::agent
