#include "bin/runtime/src/commands/deploy/stop.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "agent/src/create_runtime.hpp"
#include "agent/src/deployment_record.hpp"
#include "agent/src/overlay_manager.hpp"
#include "agent/src/reconcile.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "core/src/process.hpp"
#include "core/src/task_handle.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

namespace {

constexpr const char* kTarget = "korvan_runtime::commands::lifecycle";

// The outcome of ending one container, written by its own task.
struct Ended {
  agent::ContainerId id;
  core::Status status;
};

core::Task<void> end_container(agent::RuntimeSharedPtr runtime, agent::ContainerId id, core::Duration grace,
                               std::shared_ptr<Ended> slot) {
  slot->id = id;
  slot->status = co_await agent::stop_and_remove_container(*runtime, id, grace);
}

// The deployment's overlay interfaces, found by the names the overlay gives
// them (its global interface and one per service), removed after the
// containers are gone so nothing is left attached to them. A replica's host
// veth end goes with its network namespace; address holdings of a deploy
// process that has ended are free again by themselves (the address pool
// checks the holder), and those of a running deploy are that deploy's to give
// back.
core::Task<core::Status> remove_deployment_network(const std::string& deployment,
                                                   const std::set<std::string>& services) {
  std::vector<std::string> names{agent::OverlayManager::global_interface_name(deployment)};
  for (const auto& service : services)
    names.push_back(agent::OverlayManager::service_interface_name(deployment, service));
  std::optional<core::Error> failure;
  for (const auto& name : names) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path("/sys/class/net") / name, ec)) continue;
    core::ProcessOptions ip;
    ip.argv = {"ip", "link", "delete", name};
    auto ran = co_await core::run_process(ip);
    if (ran.has_value() && ran->success()) {
      KORVAN_INFO(kTarget, "Removed overlay interface", {{"deployment", deployment}, {"interface", name}});
      continue;
    }
    auto err = ran.has_value() ? core::Error::make(ran->describe()) : std::move(ran).error();
    KORVAN_WARN(kTarget, "Failed to remove overlay interface", {{"interface", name}, {"error", err.flat()}});
    if (!failure) failure = std::move(err).with_context("Failed to remove interface " + name);
  }
  if (failure) co_return std::move(*failure);
  co_return core::ok();
}

}  // namespace

core::Task<core::Status> stop_deployment(agent::RuntimeSharedPtr runtime, StopRequest request, std::ostream& out) {
  const std::string target =
      request.service ? request.deployment + "/" + *request.service : request.deployment;
  KORVAN_INFO(kTarget, "Stopping",
              {{"target", target}, {"force", request.force}, {"timeout_secs", request.timeout_secs}});
  if (request.force)
    out << "Force stopping " << target << "..." << std::endl;
  else
    out << "Gracefully stopping " << target << " (timeout: " << request.timeout_secs << "s)..." << std::endl;

  auto listed = co_await runtime->list_containers(request.deployment);
  if (!listed.has_value())
    co_return std::move(listed).error().with_context("Failed to find the containers of deployment '" +
                                                      request.deployment + "'");
  std::vector<agent::ContainerId> ids;
  for (auto& id : *listed)
    if (!request.service || id.service == *request.service) ids.push_back(std::move(id));

  // The record of the whole deployment: what a deploy that was killed, or
  // that detached, left on the host besides its containers.
  agent::DeploymentRecordSharedPtr record;
  if (!request.service && request.state_dir) {
    auto opened = agent::DeploymentRecord::open(*request.state_dir, request.deployment);
    if (!opened) co_return std::move(opened).error().with_context("Failed to stop deployment '" + request.deployment + "'");
    record = std::move(*opened);
  }
  if (ids.empty() && (!record || record->empty())) {
    if (request.service)
      out << "Nothing of service '" << *request.service << "' of deployment '" << request.deployment
          << "' is running." << std::endl;
    else
      out << "Nothing of deployment '" << request.deployment << "' is running." << std::endl;
    co_return core::ok();
  }

  std::set<std::string> services;
  for (const auto& id : ids) services.insert(id.service);
  for (const auto& name : services) {
    KORVAN_INFO(kTarget, "Scaling service to 0", {{"service", name}});
    out << "  Stopping service: " << name << std::endl;
  }

  const core::Duration grace = request.force ? core::Duration::from_secs(0)
                                             : core::Duration::from_secs(request.timeout_secs);
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::shared_ptr<Ended>> results;
  std::vector<core::TaskHandle> tasks;
  for (const auto& id : ids) {
    results.push_back(std::make_shared<Ended>());
    tasks.push_back(core::spawn_abortable(ex, end_container(runtime, id, grace, results.back()), "stop " + id.name()));
  }
  for (const auto& task : tasks) co_await task.join();

  std::optional<core::Error> failure;
  std::size_t left = 0;
  for (const auto& r : results) {
    if (r->status.has_value()) {
      if (record) record->removed({core::CreatedThing::Kind::Container, r->id.name(), 0, 0});
      continue;
    }
    ++left;
    KORVAN_WARN(kTarget, "Failed to stop container",
                {{"container", r->id.name()}, {"error", agent::display(r->status.error())}});
    if (!failure) failure = r->status.error();
  }
  if (record && !record->empty()) {
    auto cleared = co_await agent::remove_recorded(*record, runtime.get(), grace);
    if (cleared.removed > 0)
      KORVAN_INFO(kTarget, "Removed what the deployment's record listed",
                  {{"deployment", request.deployment}, {"count", cleared.removed}});
    if (!cleared.status && !failure) failure = std::move(cleared.status).error();
  }
  if (!request.service) {
    auto network = co_await remove_deployment_network(request.deployment, services);
    if (!network.has_value() && !failure) failure = std::move(network).error();
  }
  if (failure)
    co_return std::move(*failure).with_context(
        fmt::format("Failed to stop deployment '{}': {} container(s) may remain", request.deployment, left));
  out << "Stopped." << std::endl;
  co_return core::ok();
}

core::Task<core::Status> stop_deployment(const Cli& cli, StopRequest request, std::ostream& out) {
  auto runtime = co_await agent::create_runtime(runtime_config_for(cli));
  if (!runtime.has_value()) co_return std::move(runtime).error().with_context("Failed to create container runtime");
  if (!request.state_dir) request.state_dir = cli.state_dir;
  co_return co_await stop_deployment(std::move(*runtime), std::move(request), out);
}

}  // namespace korvan::cli
