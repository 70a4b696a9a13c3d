#include "agent/src/mock_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

namespace asio = boost::asio;

namespace korvan::agent {

namespace {

core::Error unknown(const ContainerId& id) {
  return agent_error::not_found(id.to_string(), "container not found");
}

core::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

core::Task<core::Status> MockRuntime::pull_image_with_policy(const std::string&, spec::PullPolicy) {
  // Waits even for "never": the mock pretends to look.
  co_await sleep_for(kPullDelay);
  co_return core::ok();
}

core::Task<core::Status> MockRuntime::create_container(const ContainerId& id,
                                                       const spec::ServiceSpec&) {
  auto table = co_await containers_.write();
  Container record;
  record.id = id;
  (*table)[id] = std::move(record);  // a record under the same id is replaced
  co_return core::ok();
}

core::Task<core::Status> MockRuntime::start_container(const ContainerId& id) {
  auto table = co_await containers_.write();
  if (auto it = table->find(id); it != table->end()) {
    it->second.state = ContainerState::running();
    it->second.pid = static_cast<std::uint32_t>(::getpid());
  }
  co_return core::ok();
}

core::Task<core::Status> MockRuntime::stop_container(const ContainerId& id, core::Duration) {
  auto table = co_await containers_.write();
  if (auto it = table->find(id); it != table->end()) it->second.state = ContainerState::exited(0);
  co_return core::ok();
}

core::Task<core::Status> MockRuntime::remove_container(const ContainerId& id) {
  auto table = co_await containers_.write();
  table->erase(id);
  co_return core::ok();
}

core::Task<core::Result<ContainerState>> MockRuntime::container_state(const ContainerId& id) {
  auto table = co_await containers_.read();
  auto it = table->find(id);
  if (it == table->end()) co_return unknown(id);
  co_return it->second.state;
}

core::Task<core::Result<std::string>> MockRuntime::container_logs(const ContainerId& id,
                                                                  std::size_t) {
  co_return "Mock logs for " + id.to_string();
}

core::Task<core::Result<ExecOutput>> MockRuntime::exec(const ContainerId&,
                                                       const std::vector<std::string>& command) {
  ExecOutput out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out.stdout_text += ' ';
    out.stdout_text += command[i];
  }
  co_return out;
}

core::Task<core::Result<ContainerStats>> MockRuntime::get_container_stats(const ContainerId& id) {
  auto table = co_await containers_.read();
  if (!table->contains(id)) co_return unknown(id);
  ContainerStats stats;
  stats.cpu_usage_usec = kCpuUsageUsec;
  stats.memory_bytes = kMemoryBytes;
  stats.memory_limit = kMemoryLimit;
  stats.timestamp = std::chrono::steady_clock::now();
  co_return stats;
}

core::Task<core::Result<std::int32_t>> MockRuntime::wait_container(const ContainerId& id) {
  {
    auto table = co_await containers_.read();
    auto it = table->find(id);
    if (it == table->end()) co_return unknown(id);
    if (it->second.state.kind() == ContainerState::Kind::Exited)
      co_return it->second.state.code();
  }
  // Not stopped: release the table, pretend to wait once.
  co_await sleep_for(kWaitDelay);
  co_return std::int32_t{0};
}

core::Task<core::Result<std::vector<std::string>>> MockRuntime::get_logs(const ContainerId& id) {
  auto table = co_await containers_.read();
  if (!table->contains(id)) co_return unknown(id);
  const std::string tag = "[" + id.to_string() + "] ";
  co_return std::vector<std::string>{tag + "Container started", tag + "Executing command...",
                                     tag + "Command completed successfully"};
}

core::Task<core::Result<std::optional<std::uint32_t>>> MockRuntime::get_container_pid(
    const ContainerId& id) {
  auto table = co_await containers_.read();
  auto it = table->find(id);
  if (it == table->end()) co_return unknown(id);
  co_return it->second.pid;
}

core::Task<core::Result<std::optional<IpAddr>>> MockRuntime::get_container_ip(
    const ContainerId& id) {
  auto table = co_await containers_.read();
  if (!table->contains(id)) co_return unknown(id);
  const auto last = static_cast<unsigned char>((id.replica + 2u) % 256u);
  co_return std::optional<IpAddr>(boost::asio::ip::address_v4({172, 17, 0, last}));
}

core::Task<std::size_t> MockRuntime::container_count() {
  auto table = co_await containers_.read();
  co_return table->size();
}

}  // namespace korvan::agent

namespace korvan::agent {

core::Task<core::Result<std::vector<ContainerId>>> MockRuntime::list_containers(const std::string& deployment) {
  std::vector<ContainerId> ids;
  {
    auto table = co_await containers_.read();
    for (const auto& [id, record] : *table)
      if (id.deployment == deployment) ids.push_back(id);
  }
  sort_container_ids(ids);
  co_return ids;
}

}  // namespace korvan::agent
