#include "agent/src/reconcile.hpp"

#include "observability/src/log.hpp"

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent::reconcile";
}

core::Task<core::Status> stop_and_remove_container(Runtime& runtime, ContainerId id, core::Duration timeout) {
  std::vector<ContainerId> ids{std::move(id)};
  auto ended = co_await stop_and_remove_containers(runtime, std::move(ids), timeout);
  co_return std::move(ended.front());
}

core::Task<std::vector<core::Status>> stop_and_remove_containers(Runtime& runtime, std::vector<ContainerId> ids,
                                                                 core::Duration timeout) {
  std::vector<core::Status> out;
  if (ids.empty()) co_return out;
  auto stopped = co_await runtime.stop_containers(ids, timeout);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& id = ids[i];
    if (i < stopped.size() && !stopped[i].has_value() && !stopped[i].error().has(Errc::NotFound))
      KORVAN_WARN(kTarget, "failed to stop container, removing it by force",
                  {{"container", id.name()}, {"error", display(stopped[i].error())}});
    auto removed = co_await runtime.remove_container(id);
    if (!removed.has_value() && !removed.error().has(Errc::NotFound))
      out.push_back(std::move(removed).error().with_context("Failed to remove container '" + id.name() + "'"));
    else
      out.push_back(core::ok());
  }
  co_return out;
}

core::Task<core::Result<ReconcileOutcome>> reconcile_deployment(Runtime& runtime, std::string deployment,
                                                                core::Duration timeout) {
  if (deployment.empty()) co_return agent_error::invalid_spec("A deployment to reconcile needs a name");
  auto listed = co_await runtime.list_containers(deployment);
  if (!listed.has_value())
    co_return std::move(listed).error().with_context("Failed to list the containers of deployment '" + deployment + "'");
  ReconcileOutcome out;
  out.found = std::move(*listed);
  for (const auto& id : out.found)
    KORVAN_INFO(kTarget, "removing container left from an earlier run", {{"container", id.name()}});
  auto ended = co_await stop_and_remove_containers(runtime, out.found, timeout);
  for (std::size_t i = 0; i < out.found.size(); ++i) {
    const auto& id = out.found[i];
    if (ended[i].has_value()) {
      out.removed.push_back(id);
    } else {
      KORVAN_WARN(kTarget, "failed to remove container", {{"container", id.name()}, {"error", display(ended[i].error())}});
      if (out.status.has_value()) out.status = std::move(ended[i]);
    }
  }
  co_return out;
}

}  // namespace korvan::agent
