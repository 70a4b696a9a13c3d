#include "agent/src/container_supervisor.hpp"

#include "observability/src/log.hpp"

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent::container_supervisor";
}

ContainerSupervisor::ContainerSupervisor(RuntimeSharedPtr runtime, SupervisorConfig config)
    : config_(config),
      runtime_(std::move(runtime)),
      containers_(std::make_shared<core::AsyncRwLock<Map>>()) {}

core::Task<void> ContainerSupervisor::register_container(ContainerId id, std::string service_name,
                                                         spec::PanicAction panic_action) {
  SupervisedContainer record;
  record.id = id;
  record.service_name = std::move(service_name);
  record.panic_action = panic_action;
  {
    auto map = co_await containers_->write();
    (*map)[id] = std::move(record);
  }
  KORVAN_INFO(kTarget, "Container registered for supervision",
              {{"container", id.to_string()},
               {"panic_action", spec::variant_name(panic_action)}});
}

core::Task<void> ContainerSupervisor::unregister(ContainerId id) {
  bool removed = false;
  {
    auto map = co_await containers_->write();
    removed = map->erase(id) > 0;
  }
  if (removed) KORVAN_DEBUG(kTarget, "Container removed from supervision", {{"container", id.to_string()}});
}

core::Task<std::optional<SupervisedContainer>> ContainerSupervisor::find(ContainerId id) {
  auto map = co_await containers_->read();
  if (auto it = map->find(id); it != map->end()) co_return it->second;
  co_return std::nullopt;
}

core::Task<std::size_t> ContainerSupervisor::size() {
  auto map = co_await containers_->read();
  co_return map->size();
}

}  // namespace korvan::agent
