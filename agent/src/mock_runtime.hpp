#pragma once
// MockRuntime: the Runtime without containers. It keeps a table of container
// records in memory and answers every operation from that table or with fixed
// values, after short artificial delays where a real back-end would wait. It
// lets the service manager, the supervisor and the autoscaler run with no host
// privileges, no images and no daemon.
//
// Guard: the table sits behind one asynchronous read-write lock, held for a
// lookup or an update and never across a delay.

#include <memory>
#include <unordered_map>

#include "agent/src/runtime.hpp"
#include "core/src/async_semaphore.hpp"

namespace korvan::agent {

class MockRuntime final : public Runtime {
 public:
  static constexpr auto kPullDelay = std::chrono::milliseconds(100);
  static constexpr auto kWaitDelay = std::chrono::milliseconds(50);
  static constexpr std::uint64_t kCpuUsageUsec = 1'000'000;
  static constexpr std::uint64_t kMemoryBytes = 50ull * 1024 * 1024;
  static constexpr std::uint64_t kMemoryLimit = 256ull * 1024 * 1024;

  MockRuntime() = default;

  // Runtime
  core::Task<core::Status> pull_image_with_policy(const std::string& image,
                                                  spec::PullPolicy policy) override;
  core::Task<core::Status> create_container(const ContainerId& id,
                                            const spec::ServiceSpec& spec) override;
  core::Task<core::Status> start_container(const ContainerId& id) override;
  core::Task<core::Status> stop_container(const ContainerId& id, core::Duration timeout) override;
  core::Task<core::Status> remove_container(const ContainerId& id) override;
  core::Task<core::Result<ContainerState>> container_state(const ContainerId& id) override;
  core::Task<core::Result<std::string>> container_logs(const ContainerId& id,
                                                       std::size_t tail) override;
  core::Task<core::Result<ExecOutput>> exec(const ContainerId& id,
                                            const std::vector<std::string>& command) override;
  core::Task<core::Result<ContainerStats>> get_container_stats(const ContainerId& id) override;
  core::Task<core::Result<std::int32_t>> wait_container(const ContainerId& id) override;
  core::Task<core::Result<std::vector<std::string>>> get_logs(const ContainerId& id) override;
  core::Task<core::Result<std::optional<std::uint32_t>>> get_container_pid(
      const ContainerId& id) override;
  core::Task<core::Result<std::optional<IpAddr>>> get_container_ip(const ContainerId& id) override;
  core::Task<core::Result<std::vector<ContainerId>>> list_containers(const std::string& deployment) override;

  // The number of records in the table (for tests and diagnostics).
  core::Task<std::size_t> container_count();

 private:
  using Table = std::unordered_map<ContainerId, Container, ContainerIdHash>;
  core::AsyncRwLock<Table> containers_;
};

}  // namespace korvan::agent
