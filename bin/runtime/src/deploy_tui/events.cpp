#include "bin/runtime/src/deploy_tui/events.hpp"

#include <algorithm>

namespace korvan::cli {

std::string_view to_string(InfraPhase phase) {
  switch (phase) {
    case InfraPhase::ContainerRuntime: return "Container Runtime";
    case InfraPhase::OverlayNetwork: return "Overlay Network";
    case InfraPhase::DnsServer: return "DNS Server";
    case InfraPhase::ProxyManager: return "Proxy Manager";
    case InfraPhase::ContainerSupervisor: return "Container Supervisor";
    case InfraPhase::ApiServer: return "API Server";
  }
  return "";
}

ServiceHealth service_health(std::uint32_t desired, std::uint32_t running, std::optional<std::uint32_t> healthy) {
  if (desired == 0) return ServiceHealth::Unknown;
  const std::uint32_t good = healthy ? std::min(*healthy, running) : running;
  if (good == desired) return ServiceHealth::Healthy;
  if (good == 0) return ServiceHealth::Unhealthy;
  return ServiceHealth::Degraded;
}

std::string replica_text(std::uint32_t running, std::uint32_t desired, std::optional<std::uint32_t> healthy) {
  std::string text = std::to_string(running) + "/" + std::to_string(desired);
  if (!healthy) return text + " replicas";
  return text + " running, " + std::to_string(*healthy) + " healthy";
}

ServicePlan ServicePlan::from_spec(const std::string& name, const spec::ServiceSpec& service) {
  ServicePlan plan{name, service.image.name, {}, {}};
  if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&service.scale.value)) {
    plan.scale = "adaptive(" + std::to_string(a->min) + "-" + std::to_string(a->max) + ")";
  } else if (const auto* f = std::get_if<spec::ScaleSpec::Fixed>(&service.scale.value)) {
    plan.scale = "fixed(" + std::to_string(f->replicas) + ")";
  } else {
    plan.scale = "manual";
  }
  plan.endpoints.reserve(service.endpoints.size());
  for (const auto& e : service.endpoints)
    plan.endpoints.push_back(std::string(spec::variant_name(e.protocol)) + ":" + std::to_string(e.port) + " (" +
                             std::string(spec::variant_name(e.expose)) + ")");
  return plan;
}

DeploySender::DeploySender(std::shared_ptr<detail::DeployChannelState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

DeploySender::DeploySender(const DeploySender& other) : DeploySender(other.state_) {}

bool DeploySender::send(DeployEvent event) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->closed) return false;
    state_->queue.push_back(std::move(event));
  }
  state_->ready.notify_one();
  return true;
}

void DeploySender::reset() {
  if (!state_) return;
  bool closed = false;
  {
    std::lock_guard lock(state_->mutex);
    closed = --state_->senders == 0;
  }
  if (closed) state_->ready.notify_all();
  state_.reset();
}

void DeploySender::close_channel() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
}

DeployReceiver::~DeployReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<DeployEvent> DeployReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0 || state_->closed; });
  if (state_->queue.empty()) return std::nullopt;
  DeployEvent e = std::move(state_->queue.front());
  state_->queue.pop_front();
  return e;
}

DeployReceiver::TryRecv DeployReceiver::try_recv(std::optional<DeployEvent>& out) {
  std::lock_guard lock(state_->mutex);
  if (!state_->queue.empty()) {
    out.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return TryRecv::Event;
  }
  return state_->senders == 0 || state_->closed ? TryRecv::Closed : TryRecv::Empty;
}

std::pair<DeploySender, DeployReceiver> make_deploy_channel() {
  auto state = std::make_shared<detail::DeployChannelState>();
  return {DeploySender(state), DeployReceiver(state)};
}

}  // namespace korvan::cli
