#include "bin/runtime/src/deploy_tui/view_state.hpp"

#include <algorithm>

namespace korvan::cli {
namespace {

using Kind = InfraPhaseStatus::Kind;

struct Fold {
  DeployState& s;

  void operator()(const DeployEvent::DeploymentStarted& e) {
    s.deployment_name = e.deployment_name;
    s.version = e.version;
    s.phase = DeployPhase::Deploying;
  }
  void operator()(const DeployEvent::InfraPhaseStarted& e) {
    if (auto* st = phase(e.phase)) *st = InfraPhaseStatus{Kind::InProgress, {}};
  }
  void operator()(const DeployEvent::InfraPhaseComplete& e) {
    auto* st = phase(e.phase);
    if (st == nullptr) return;
    if (e.success) {
      *st = InfraPhaseStatus{Kind::Complete, {}};
    } else {
      *st = InfraPhaseStatus{Kind::Failed, e.message.value_or("unknown error")};
    }
  }
  void operator()(const DeployEvent::ServiceDeployStarted& e) {
    if (s.find_service(e.name) == nullptr) s.services.push_back(ServiceRow{.name = e.name});
  }
  void operator()(const DeployEvent::ServiceRegistered& e) {
    if (auto* row = s.find_service(e.name)) set_state(*row, ServiceRowState::Registered);
  }
  void operator()(const DeployEvent::ServiceScaling& e) {
    if (auto* row = s.find_service(e.name)) {
      set_state(*row, ServiceRowState::Scaling);
      row->desired = e.target_replicas;
    }
    if (s.phase == DeployPhase::Deploying) s.phase = DeployPhase::Stabilizing;
  }
  void operator()(const DeployEvent::ServiceReplicaUpdate& e) {
    auto* row = s.find_service(e.name);
    if (row == nullptr) return;
    row->running = e.running;
    row->desired = e.desired;
    row->healthy = e.healthy;
    if (e.healthy)
      row->health = service_health(e.desired, e.running, e.healthy);
    else if (e.running > 0 && e.running < e.desired)
      row->health = ServiceHealth::Degraded;
  }
  void operator()(const DeployEvent::ServiceDeployComplete& e) {
    auto* row = s.find_service(e.name);
    if (row == nullptr) return;
    set_state(*row, ServiceRowState::Running);
    row->running = e.replicas;
    row->desired = e.replicas;
    // Running is not passing: a checked service's health comes from its
    // checks, with the next replica update or status tick.
    if (e.checked) {
      row->health = ServiceHealth::Unknown;
      row->healthy = 0;
    } else {
      row->health = ServiceHealth::Healthy;
    }
  }
  void operator()(const DeployEvent::ServiceFailed& e) {
    auto* row = s.find_service(e.name);
    if (row == nullptr) return;
    row->state = ServiceRowState::Failed;
    row->error = e.error;
    row->health = ServiceHealth::Unhealthy;
  }
  void operator()(const DeployEvent::DeploymentRunning& e) {
    s.phase = DeployPhase::Running;
    for (const RunningService& r : e.services) {
      auto* row = s.find_service(r.name);
      // Only a checked service learns something new here: its health.
      if (row == nullptr || row->state != ServiceRowState::Running || !r.healthy) continue;
      row->running = r.replicas;
      row->desired = r.desired;
      row->healthy = r.healthy;
      row->health = service_health(r.desired, r.replicas, r.healthy);
    }
  }
  void operator()(const DeployEvent::StatusTick& e) {
    for (const ServiceSnapshot& snap : e.services) {
      auto* row = s.find_service(snap.name);
      if (row == nullptr) continue;
      row->running = snap.running;
      row->desired = snap.desired;
      row->health = snap.health;
      row->healthy = snap.healthy;
    }
  }
  void operator()(const DeployEvent::ShutdownStarted&) { s.phase = DeployPhase::ShuttingDown; }
  void operator()(const DeployEvent::ServiceStopping& e) {
    if (auto* row = s.find_service(e.name)) set_state(*row, ServiceRowState::Stopping);
  }
  void operator()(const DeployEvent::ServiceStopped& e) {
    auto* row = s.find_service(e.name);
    if (row == nullptr) return;
    set_state(*row, ServiceRowState::Stopped);
    row->running = 0;
  }
  void operator()(const DeployEvent::ShutdownComplete&) { s.phase = DeployPhase::Complete; }
  void operator()(const DeployEvent::Log& e) {
    s.logs.push_back(LogEntry{e.message, e.level});
    // Follow the newest line, even when the user had scrolled away.
    s.log_scroll = s.logs.size();
  }

  InfraPhaseStatus* phase(InfraPhase p) {
    for (auto& [ph, st] : s.infra_phases)
      if (ph == p) return &st;
    return nullptr;
  }
  // Any state but Failed drops the error text of an earlier failure.
  static void set_state(ServiceRow& row, ServiceRowState state) {
    row.state = state;
    row.error.clear();
  }
};

}  // namespace

DeployState::DeployState() {
  for (InfraPhase p : {InfraPhase::ContainerRuntime, InfraPhase::OverlayNetwork, InfraPhase::DnsServer,
                       InfraPhase::ProxyManager, InfraPhase::ContainerSupervisor, InfraPhase::ApiServer})
    infra_phases.emplace_back(p, InfraPhaseStatus{});
}

void DeployState::apply(const DeployEvent& event) { std::visit(Fold{*this}, event.value); }

void DeployState::scroll_logs(long delta) {
  const long max = static_cast<long>(logs.size());
  log_scroll = static_cast<std::size_t>(std::clamp(static_cast<long>(log_scroll) + delta, 0L, max));
}

ServiceRow* DeployState::find_service(const std::string& name) {
  for (auto& row : services)
    if (row.name == name) return &row;
  return nullptr;
}

std::size_t DeployState::running_services() const {
  return static_cast<std::size_t>(
      std::count_if(services.begin(), services.end(), [](const ServiceRow& r) { return r.state == ServiceRowState::Running; }));
}

std::size_t DeployState::finished_phases() const {
  return static_cast<std::size_t>(std::count_if(infra_phases.begin(), infra_phases.end(), [](const auto& p) {
    return p.second.kind == Kind::Complete || p.second.kind == Kind::Failed;
  }));
}

}  // namespace korvan::cli
