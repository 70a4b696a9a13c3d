#include "scheduler/src/autoscaler.hpp"

#include <cstdio>

#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"
#include "scheduler/src/error.hpp"

namespace korvan::scheduler {

namespace {

constexpr const char* kTarget = "korvan_scheduler::autoscaler";

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string spec_debug(const spec::ScaleSpec& spec) {
  if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&spec.value)) {
    auto opt = [](const auto& o) { return o ? "Some(" + std::to_string(*o) + ")" : std::string("None"); };
    return "Adaptive { min: " + std::to_string(a->min) + ", max: " + std::to_string(a->max) + ", cooldown: " +
           (a->cooldown ? "Some(" + core::debug_duration(*a->cooldown) + ")" : std::string("None")) +
           ", targets: ScaleTargets { cpu: " + opt(a->targets.cpu) + ", memory: " + opt(a->targets.memory) +
           ", rps: " + opt(a->targets.rps) + " } }";
  }
  if (const auto* f = std::get_if<spec::ScaleSpec::Fixed>(&spec.value))
    return "Fixed { replicas: " + std::to_string(f->replicas) + " }";
  return "Manual";
}

}  // namespace

ScalingDecision ScalingDecision::scale_up(std::uint32_t from, std::uint32_t to, std::string reason) {
  return {Kind::ScaleUp, from, to, std::move(reason)};
}
ScalingDecision ScalingDecision::scale_down(std::uint32_t from, std::uint32_t to, std::string reason) {
  return {Kind::ScaleDown, from, to, std::move(reason)};
}
ScalingDecision ScalingDecision::no_change(std::string reason) { return {Kind::NoChange, 0, 0, std::move(reason)}; }
ScalingDecision ScalingDecision::blocked(std::string reason) { return {Kind::Blocked, 0, 0, std::move(reason)}; }

std::string ScalingDecision::to_string() const {
  std::string quoted;
  core::append_json_string(quoted, reason);
  switch (kind) {
    case Kind::ScaleUp:
    case Kind::ScaleDown:
      return std::string(kind == Kind::ScaleUp ? "ScaleUp" : "ScaleDown") + " { from: " + std::to_string(from) +
             ", to: " + std::to_string(to) + ", reason: " + quoted + " }";
    case Kind::NoChange: return "NoChange { reason: " + quoted + " }";
    case Kind::Blocked: return "Blocked { reason: " + quoted + " }";
  }
  return {};
}

void MovingAverage::update(double sample) {
  if (seeded) {
    value = sample * alpha + (1.0 - alpha) * value;
  } else {
    value = sample;
    seeded = true;
  }
}

Autoscaler::Autoscaler(double smoothing_factor, core::ClockPtr clock)
    : alpha_(smoothing_factor), clock_(std::move(clock)) {}

core::Task<void> Autoscaler::register_service(std::string service, spec::ScaleSpec spec,
                                              std::uint32_t initial_replicas) {
  auto services = co_await services_.write();
  ServiceScalingState state;
  state.cooldown = kDefaultCooldown;
  if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&spec.value); a && a->cooldown)
    state.cooldown = *a->cooldown;
  KORVAN_INFO(kTarget, "Registered service for autoscaling",
              {{"service", service}, {"spec", spec_debug(spec)}, {"initial_replicas", initial_replicas}});
  state.spec = std::move(spec);
  state.current_replicas = initial_replicas;
  state.cpu_average.alpha = state.memory_average.alpha = state.rps_average.alpha = alpha_;
  (*services)[service] = std::move(state);
}

core::Task<core::Result<ScalingDecision>> Autoscaler::evaluate(std::string service,
                                                                AggregatedServiceMetrics metrics) {
  auto services = co_await services_.write();
  auto it = services->find(service);
  if (it == services->end()) co_return scheduler_error::service_not_found(service);
  ServiceScalingState& state = it->second;

  state.cpu_average.update(metrics.cpu_percent);
  state.memory_average.update(metrics.memory_percent);
  if (metrics.rps) state.rps_average.update(*metrics.rps);

  const std::uint32_t c = state.current_replicas;
  if (const auto* fixed = std::get_if<spec::ScaleSpec::Fixed>(&state.spec.value)) {
    const std::uint32_t r = fixed->replicas;
    if (c == r) co_return ScalingDecision::no_change("Fixed mode: at target");
    std::string reason = "Fixed mode: adjusting to " + std::to_string(r) + " replicas";
    co_return c < r ? ScalingDecision::scale_up(c, r, std::move(reason))
                    : ScalingDecision::scale_down(c, r, std::move(reason));
  }
  if (std::holds_alternative<spec::ScaleSpec::Manual>(state.spec.value))
    co_return ScalingDecision::blocked("Manual scaling mode");

  const auto& adaptive = std::get<spec::ScaleSpec::Adaptive>(state.spec.value);
  // A count outside the bounds (an initial count the spec does not allow, a
  // scaling made by someone else) gets no shortcut: the cooldown holds and
  // the load rule moves it one replica at a time, never past a bound.
  if (state.last_scale_time) {
    const auto elapsed = clock_->now() - *state.last_scale_time;
    const auto cooldown = state.cooldown.to_chrono();
    if (elapsed < cooldown) {
      const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(cooldown - elapsed).count();
      co_return ScalingDecision::blocked("Cooldown active: " + std::to_string(remaining) + "s remaining");
    }
  }
  co_return decide_adaptive(state, adaptive, metrics.rps.has_value());
}

ScalingDecision Autoscaler::decide_adaptive(const ServiceScalingState& state, const spec::ScaleSpec::Adaptive& spec,
                                            bool has_rps) const {
  const std::uint32_t c = state.current_replicas;
  const std::uint32_t max = std::max(spec.max, spec.min);
  std::string reasons;
  bool all_below = true;
  auto add = [&](std::string r) {
    if (!reasons.empty()) reasons += ", ";
    reasons += r;
  };
  if (spec.targets.cpu) {
    const double t = *spec.targets.cpu;
    if (state.cpu_average.value >= t) add("CPU " + one_decimal(state.cpu_average.value) + "% >= " + std::to_string(*spec.targets.cpu) + "%");
    if (state.cpu_average.value > t / 2) all_below = false;
  }
  if (spec.targets.memory) {
    const double t = *spec.targets.memory;
    if (state.memory_average.value >= t)
      add("Memory " + one_decimal(state.memory_average.value) + "% >= " + std::to_string(*spec.targets.memory) + "%");
    if (state.memory_average.value > t / 2) all_below = false;
  }
  if (spec.targets.rps && has_rps) {
    const double t = *spec.targets.rps;
    // With no replicas the whole rate falls on the first one to come.
    const double per_replica = state.rps_average.value / static_cast<double>(std::max<std::uint32_t>(c, 1));
    if (per_replica >= t) add("RPS/instance " + one_decimal(per_replica) + " >= " + std::to_string(*spec.targets.rps));
    if (per_replica > t / 2) all_below = false;
  }
  if (!reasons.empty() && c < max) return ScalingDecision::scale_up(c, c + 1, std::move(reasons));
  if (c > spec.min && all_below) return ScalingDecision::scale_down(c, c - 1, "All metrics below scale-down threshold");
  return ScalingDecision::no_change("Within bounds (CPU: " + one_decimal(state.cpu_average.value) +
                                    "%, Mem: " + one_decimal(state.memory_average.value) + "%)");
}

core::Task<core::Status> Autoscaler::record_scale_action(std::string service, std::uint32_t replicas) {
  auto services = co_await services_.write();
  auto it = services->find(service);
  if (it == services->end()) co_return scheduler_error::service_not_found(service);
  it->second.current_replicas = replicas;
  it->second.last_scale_time = clock_->now();
  KORVAN_INFO(kTarget, "Recorded scale action", {{"service", service}, {"replicas", replicas}});
  co_return core::ok();
}

core::Task<std::optional<ServiceScalingState>> Autoscaler::state_of(std::string service) {
  auto services = co_await services_.write();
  if (auto it = services->find(service); it != services->end()) co_return it->second;
  co_return std::nullopt;
}

}  // namespace korvan::scheduler
