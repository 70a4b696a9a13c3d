#pragma once
// Test doubles for the supervisor's, the health checker's and the autoscale
// controller's tests: the real MockRuntime with containers that crash on
// command, and exec answers scripted per call. Included by *_test.cpp only.

#include <deque>
#include <map>
#include <mutex>

#include "agent/src/mock_runtime.hpp"

namespace korvan::agent::fakes {

// MockRuntime whose containers can be made to stop with an exit code (until
// they are created anew), made to vanish, and whose exec answers follow a
// script. Counts creates and starts per replica.
class CrashableRuntime final : public Runtime {
 public:
  MockRuntime inner;

  void crash(const ContainerId& id, std::int32_t code) {
    std::lock_guard lock(mu_);
    crashed_[id.to_string()] = code;
  }
  // The next `count` state queries of `id` fail with `error` (a question
  // that went unanswered, not an answer).
  void fail_state_queries(const ContainerId& id, int count, core::Error error) {
    std::lock_guard lock(mu_);
    state_failures_.insert_or_assign(id.to_string(), std::make_pair(count, std::move(error)));
  }
  int state_queries(const ContainerId& id) const {
    std::lock_guard lock(mu_);
    auto it = state_queries_.find(id.to_string());
    return it == state_queries_.end() ? 0 : it->second;
  }
  void fail_creates(bool fail) {
    std::lock_guard lock(mu_);
    fail_creates_ = fail;
  }
  // Each exec takes the next answer (exit code; nullopt: the exec fails);
  // with the script used up every exec succeeds.
  void script_exec(std::vector<std::optional<std::int32_t>> answers) {
    std::lock_guard lock(mu_);
    exec_answers_.assign(answers.begin(), answers.end());
  }
  int creates(const ContainerId& id) const {
    std::lock_guard lock(mu_);
    auto it = creates_.find(id.to_string());
    return it == creates_.end() ? 0 : it->second;
  }
  std::vector<std::vector<std::string>> exec_calls() const {
    std::lock_guard lock(mu_);
    return exec_calls_;
  }

  // Runtime
  core::Task<core::Status> pull_image_with_policy(const std::string& image, spec::PullPolicy policy) override {
    co_return co_await inner.pull_image_with_policy(image, policy);
  }
  core::Task<core::Status> create_container(const ContainerId& id, const spec::ServiceSpec& spec) override {
    {
      std::lock_guard lock(mu_);
      if (fail_creates_) co_return agent_error::internal("no space left");
      ++creates_[id.to_string()];
      crashed_.erase(id.to_string());
    }
    co_return co_await inner.create_container(id, spec);
  }
  core::Task<core::Status> start_container(const ContainerId& id) override {
    co_return co_await inner.start_container(id);
  }
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override {
    co_return co_await inner.stop_container(id, timeout);
  }
  core::Task<core::Status> remove_container(const ContainerId& id) override {
    co_return co_await inner.remove_container(id);
  }
  core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) override {
    {
      std::lock_guard lock(mu_);
      ++state_queries_[id.to_string()];
      if (auto it = state_failures_.find(id.to_string()); it != state_failures_.end() && it->second.first > 0) {
        --it->second.first;
        co_return core::Error(it->second.second);
      }
      if (auto it = crashed_.find(id.to_string()); it != crashed_.end())
        co_return ContainerState::exited(it->second);
    }
    co_return co_await inner.container_state(id);
  }
  core::Task<core::Result<std::string>> container_logs(const ContainerId& id, std::size_t tail) override {
    co_return co_await inner.container_logs(id, tail);
  }
  core::Task<core::Result<ExecOutput>> exec(const ContainerId& id, const std::vector<std::string>& command) override {
    std::optional<std::int32_t> answer = 0;
    {
      std::lock_guard lock(mu_);
      exec_calls_.push_back(command);
      if (!exec_answers_.empty()) {
        answer = exec_answers_.front();
        exec_answers_.pop_front();
      }
    }
    if (!answer) co_return agent_error::not_found(id.to_string(), "container not found");
    co_return ExecOutput{*answer, "", *answer == 0 ? "" : "probe said no\n"};
  }
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override {
    co_return co_await inner.get_container_stats(id);
  }
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override {
    co_return co_await inner.wait_container(id);
  }
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override {
    co_return co_await inner.get_logs(id);
  }
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(const ContainerId& id) override {
    co_return co_await inner.get_container_pid(id);
  }
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override {
    co_return co_await inner.get_container_ip(id);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int32_t> crashed_;
  std::map<std::string, int> creates_;
  std::map<std::string, int> state_queries_;
  std::map<std::string, std::pair<int, core::Error>> state_failures_;
  bool fail_creates_ = false;
  std::deque<std::optional<std::int32_t>> exec_answers_;
  std::vector<std::vector<std::string>> exec_calls_;
};

}  // namespace korvan::agent::fakes
