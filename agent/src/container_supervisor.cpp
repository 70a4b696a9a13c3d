#include "agent/src/container_supervisor.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/src/task_handle.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent::container_supervisor";
}

std::string_view to_string(SupervisionState s) {
  switch (s) {
    case SupervisionState::Running: return "Running";
    case SupervisionState::Restarting: return "Restarting";
    case SupervisionState::CrashLoopBackOff: return "CrashLoopBackOff";
    case SupervisionState::Isolated: return "Isolated";
    case SupervisionState::ShutDown: return "ShutDown";
    case SupervisionState::Completed: return "Completed";
  }
  return "Unknown";
}

bool SupervisedContainer::record_restart(core::Clock::TimePoint now, core::Duration window,
                                         std::uint32_t max_restarts) {
  restart_times.push_back(now);
  ++restart_count;
  const auto span = window.to_chrono();
  std::erase_if(restart_times, [&](core::Clock::TimePoint t) {
    const auto age = now >= t ? now - t : core::Clock::TimePoint::duration::zero();
    return !(age < span);
  });
  return restart_times.size() > max_restarts;
}

ContainerSupervisor::ContainerSupervisor(RuntimeSharedPtr runtime, SupervisorConfig config, core::ClockPtr clock)
    : config_(config),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      containers_(std::make_shared<core::AsyncRwLock<Map>>()) {}

void ContainerSupervisor::set_restarter(std::weak_ptr<ReplicaRestarter> restarter) {
  std::lock_guard lock(mu_);
  restarter_ = std::move(restarter);
}

void ContainerSupervisor::set_isolation_hook(std::shared_ptr<IsolationHook> hook) {
  std::lock_guard lock(mu_);
  isolation_hook_ = std::move(hook);
}

core::Task<void> ContainerSupervisor::register_container(ContainerId id, std::string service_name,
                                                         spec::PanicAction panic_action) {
  SupervisedContainer record;
  record.id = id;
  record.service_name = std::move(service_name);
  record.panic_action = panic_action;
  record.generation = next_generation_.fetch_add(1);
  {
    auto map = co_await containers_->write();
    (*map)[id] = std::move(record);
  }
  KORVAN_INFO(kTarget, "Container registered for supervision",
              {{"container", id.to_string()}, {"panic_action", spec::variant_name(panic_action)}});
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

void ContainerSupervisor::publish(SupervisorEvent event) {
  std::lock_guard lock(mu_);
  if (events_.size() >= kEventCapacity) {
    ++dropped_events_;
    return;
  }
  events_.push_back(std::move(event));
}

std::vector<SupervisorEvent> ContainerSupervisor::drain_events() {
  std::lock_guard lock(mu_);
  std::vector<SupervisorEvent> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

std::size_t ContainerSupervisor::dropped_events() const {
  std::lock_guard lock(mu_);
  return dropped_events_;
}

void ContainerSupervisor::shutdown() { shutdown_.set(); }

core::Task<void> ContainerSupervisor::run() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  KORVAN_INFO(kTarget, "Container supervisor started",
              {{"poll_interval_ms", static_cast<std::int64_t>(config_.poll_interval.to_millis().count())}});
  std::vector<core::TaskHandle> passes;
  for (;;) {
    auto woke = co_await core::on_own_strand(shutdown_.wait() || clock_->sleep(config_.poll_interval));
    if (woke.index() == 0) break;
    std::erase_if(passes, [](const core::TaskHandle& pass) { return pass.is_finished(); });
    passes.push_back(core::spawn_abortable(ex, run_pass(self), "supervisor check pass"));
  }
  // Checks under way finish (a restart begun is not cut short); each
  // runtime question they wait on is bounded.
  for (const auto& pass : passes) co_await pass.join();
  KORVAN_INFO(kTarget, "Container supervisor shutting down");
}

core::Task<void> ContainerSupervisor::run_pass(std::shared_ptr<ContainerSupervisor> self) {
  auto pass = co_await self->check_pass();
  if (!pass.has_value())
    KORVAN_ERROR(kTarget, "Error during container health check", {{"error", display(pass.error())}});
}

core::Task<core::Status> ContainerSupervisor::check_pass() {
  struct Due {
    ContainerId id;
    spec::PanicAction action;
    std::uint64_t generation;
  };
  std::vector<Due> polled;
  const auto now = clock_->now();
  {
    auto map = co_await containers_->write();
    for (auto& [id, record] : *map) {
      const bool watched =
          record.state == SupervisionState::Running || record.state == SupervisionState::CrashLoopBackOff;
      // A container whose restart is already pending is not handled twice;
      // one whose last question went unanswered waits out its back-off; one
      // still being checked (its runtime slow to answer) is left to that check.
      const bool due = !record.next_query || *record.next_query <= now;
      if (watched && !record.restart_pending && due && !record.checking) {
        record.checking = true;
        polled.push_back({id, record.panic_action, record.generation});
      }
    }
  }
  if (polled.empty()) co_return core::ok();
  auto ex = co_await asio::this_coro::executor;
  auto failures = std::make_shared<std::vector<core::Error>>();
  std::vector<core::TaskHandle> checks;
  checks.reserve(polled.size());
  for (auto& due : polled)
    checks.push_back(core::spawn_abortable(
        ex, run_check(shared_from_this(), due.id, due.action, due.generation, failures),
        "supervisor check " + due.id.to_string()));
  for (const auto& check : checks) co_await check.join();
  // Every check has ended: no one writes `failures` any more.
  if (!failures->empty()) co_return std::move(failures->front());
  co_return core::ok();
}

core::Task<void> ContainerSupervisor::run_check(std::shared_ptr<ContainerSupervisor> self, ContainerId id,
                                                spec::PanicAction action, std::uint64_t generation,
                                                std::shared_ptr<std::vector<core::Error>> failures) {
  auto checked = co_await self->check_container(id, action);
  {
    auto map = co_await self->containers_->write();
    if (auto it = map->find(id); it != map->end() && it->second.generation == generation) it->second.checking = false;
    // Under the map's lock: the checks of one pass end on their own strands.
    if (!checked.has_value()) failures->push_back(std::move(checked).error());
  }
}

core::Task<core::Status> ContainerSupervisor::check_container(ContainerId id, spec::PanicAction action) {
  auto state = co_await runtime_->container_state(id);
  std::optional<std::int32_t> stopped_with;
  if (!state.has_value()) {
    if (!state.error().has(Errc::NotFound)) {
      co_await note_unknown_state(id, display(state.error()));
      co_return core::ok();
    }
    KORVAN_WARN(kTarget, "Container reported as failed",
                {{"container", id.to_string()}, {"reason", display(state.error())}});
    stopped_with = -1;
  } else if (state->kind() == ContainerState::Kind::Exited) {
    stopped_with = state->code();
  } else if (state->kind() == ContainerState::Kind::Failed) {
    KORVAN_WARN(kTarget, "Container reported as failed", {{"container", id.to_string()}, {"reason", state->reason()}});
    stopped_with = -1;
  }
  {
    // Answered: any back-off is over.
    auto map = co_await containers_->write();
    if (auto it = map->find(id); it != map->end()) {
      it->second.unknown_states = 0;
      it->second.next_query.reset();
    }
  }
  // Pending, Initializing, Running and Stopping are alive: nothing to do.
  if (!stopped_with) co_return core::ok();
  co_return co_await handle_failure(id, *stopped_with, action);
}

core::Task<void> ContainerSupervisor::note_unknown_state(const ContainerId& id, std::string error) {
  std::uint32_t failures = 0;
  std::chrono::nanoseconds wait = config_.poll_interval.to_chrono();
  const auto cap = kMaxQueryBackoff.to_chrono();
  {
    auto map = co_await containers_->write();
    auto it = map->find(id);
    if (it == map->end()) co_return;
    failures = ++it->second.unknown_states;
    // One poll interval after the first failure (the next pass), doubling
    // after each further one, capped.
    for (std::uint32_t i = 1; i < failures && wait < cap; ++i) wait *= 2;
    if (wait > cap) wait = cap;
    it->second.next_query = clock_->now() + wait;
  }
  KORVAN_WARN(kTarget, "Container state unknown, asking again later",
              {{"container", id.to_string()},
               {"error", std::move(error)},
               {"failures", failures},
               {"retry_in_ms", static_cast<std::int64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(wait).count())}});
}

core::Task<core::Status> ContainerSupervisor::handle_failure(ContainerId id, std::int32_t exit_code,
                                                             spec::PanicAction panic_action) {
  const std::string id_text = id.to_string();
  std::string service;
  std::uint64_t generation = 0;
  std::uint32_t restart_count = 0;
  bool crash_loop = false;
  {
    auto map = co_await containers_->write();
    auto it = map->find(id);
    if (it == map->end()) co_return core::ok();
    SupervisedContainer& record = it->second;
    if (exit_code == 0) {
      record.state = SupervisionState::Completed;
      service = record.service_name;
    } else {
      service = record.service_name;
      generation = record.generation;
      crash_loop = record.record_restart(clock_->now(), config_.restart_window, config_.max_restarts);
      restart_count = record.restart_count;
      if (panic_action == spec::PanicAction::Restart) {
        record.state = crash_loop ? SupervisionState::CrashLoopBackOff : SupervisionState::Restarting;
        if (crash_loop) record.restart_pending = true;
      }
    }
  }
  if (exit_code == 0) {
    publish({SupervisorEvent::ContainerCompleted{}, id, service});
    co_return core::ok();
  }
  // Before anything re-creates it: what the container knows of its end
  // goes with it.
  co_await note_end(id, service);

  switch (panic_action) {
    case spec::PanicAction::Shutdown:
      KORVAN_WARN(kTarget, "Shutting down service due to panic policy",
                  {{"container", id_text}, {"service", service}, {"exit_code", exit_code}});
      co_await set_state(id, generation, SupervisionState::ShutDown);
      publish({SupervisorEvent::ShutdownRequested{exit_code}, id, service});
      co_return core::ok();
    case spec::PanicAction::Isolate: {
      KORVAN_INFO(kTarget, "Isolating container (removed from load balancer for debugging)",
                  {{"container", id_text}, {"service", service}, {"exit_code", exit_code}});
      std::shared_ptr<IsolationHook> hook;
      {
        std::lock_guard lock(mu_);
        hook = isolation_hook_;
      }
      if (hook) hook->isolate(id);
      co_await set_state(id, generation, SupervisionState::Isolated);
      publish({SupervisorEvent::ContainerIsolated{exit_code}, id, service});
      co_return core::ok();
    }
    case spec::PanicAction::Restart: break;
  }

  if (crash_loop) {
    KORVAN_WARN(kTarget, "Container in CrashLoopBackOff, delaying restart",
                {{"container", id_text},
                 {"service", service},
                 {"restart_count", restart_count},
                 {"backoff_delay_secs", config_.crash_loop_delay.secs}});
    publish({SupervisorEvent::CrashLoopDetected{restart_count}, id, service});
    core::spawn(co_await asio::this_coro::executor, delayed_restart(id, generation), "delayed restart " + id_text);
    co_return core::ok();
  }

  KORVAN_INFO(kTarget, "Restarting crashed container",
              {{"container", id_text}, {"service", service}, {"exit_code", exit_code}, {"restart_count", restart_count}});
  auto restarted = co_await restart(id);
  if (!restarted.has_value()) {
    if (restarted.error().has(Errc::NotFound)) {
      // The replica left its service meanwhile: nothing to supervise.
      co_await unregister(id);
      co_return core::ok();
    }
    // Back under supervision: the next pass finds it still down and tries
    // again, into the crash-loop delay if it keeps failing.
    co_await set_state(id, generation, SupervisionState::Running);
    co_return agent_error::start_failed(id_text, display(restarted.error()));
  }
  co_await set_state(id, generation, SupervisionState::Running);
  publish({SupervisorEvent::ContainerRestarted{exit_code, restart_count}, id, service});
  co_return core::ok();
}

core::Task<void> ContainerSupervisor::note_end(const ContainerId& id, const std::string& service) {
  auto end = co_await runtime_->container_end(id);
  if (!end) co_return;
  if (end->oom_limit)
    KORVAN_WARN(kTarget, "Container " + end->describe(),
                {{"container", id.to_string()}, {"service", service}, {"exit_code", end->exit_code}});
  else
    KORVAN_DEBUG(kTarget, "Container " + end->describe(),
                 {{"container", id.to_string()}, {"service", service}, {"exit_code", end->exit_code}});
}

core::Task<core::Status> ContainerSupervisor::restart(const ContainerId& id) {
  std::shared_ptr<ReplicaRestarter> restarter;
  {
    std::lock_guard lock(mu_);
    restarter = restarter_.lock();
  }
  if (restarter) co_return co_await restarter->restart_replica(id);
  co_return co_await runtime_->start_container(id);
}

core::Task<void> ContainerSupervisor::delayed_restart(ContainerId id, std::uint64_t generation) {
  // Keeps the supervisor alive for the attempt, also past the loop's end.
  auto self = shared_from_this();
  co_await clock_->sleep(config_.crash_loop_delay);
  {
    // Only the registration that asked for this restart may have it: a
    // replica unregistered (scaled down) or registered anew meanwhile is left
    // alone.
    auto map = co_await containers_->read();
    auto it = map->find(id);
    if (it == map->end() || it->second.generation != generation) co_return;
  }
  auto restarted = co_await restart(id);
  bool gone = !restarted.has_value() && restarted.error().has(Errc::NotFound);
  if (!restarted.has_value() && !gone)
    KORVAN_ERROR(kTarget, "Failed to restart container after CrashLoopBackOff delay",
                 {{"container", id.to_string()}, {"error", display(restarted.error())}});
  if (gone) {
    auto map = co_await containers_->write();
    if (auto it = map->find(id); it != map->end() && it->second.generation == generation) map->erase(it);
    co_return;
  }
  auto map = co_await containers_->write();
  auto it = map->find(id);
  if (it == map->end() || it->second.generation != generation) co_return;
  it->second.restart_pending = false;
  // After a failure the record stays CrashLoopBackOff and is polled again.
  if (restarted.has_value()) it->second.state = SupervisionState::Running;
}

core::Task<void> ContainerSupervisor::set_state(const ContainerId& id, std::uint64_t generation,
                                                SupervisionState state) {
  auto map = co_await containers_->write();
  auto it = map->find(id);
  if (it != map->end() && (generation == 0 || it->second.generation == generation)) it->second.state = state;
}

}  // namespace korvan::agent
