#include "agent/src/autoscale_controller.hpp"
#include "core/src/own_strand.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/src/metrics_providers.hpp"
#include "observability/src/log.hpp"

namespace asio = boost::asio;

namespace korvan::agent {

namespace {
constexpr const char* kTarget = "korvan_agent::autoscale_controller";

bool is_adaptive(const spec::ScaleSpec& spec) { return std::holds_alternative<spec::ScaleSpec::Adaptive>(spec.value); }
}  // namespace

bool services_need_autoscaling(const std::unordered_map<std::string, spec::ServiceSpec>& services) {
  for (const auto& [name, spec] : services)
    if (is_adaptive(spec.scale)) return true;
  return false;
}

AutoscaleController::AutoscaleController(ServiceManagerSharedPtr manager, RuntimeSharedPtr runtime,
                                         core::Duration interval, core::ClockPtr clock)
    : AutoscaleController(manager,
                          std::make_shared<scheduler::CgroupsMetricsSource>(
                              std::make_shared<ServiceContainerProvider>(manager),
                              std::make_shared<RuntimeStatsProvider>(std::move(runtime)), scheduler::available_cpus()),
                          interval, std::move(clock)) {}

AutoscaleController::AutoscaleController(ServiceManagerSharedPtr manager, scheduler::MetricsSourcePtr source,
                                         core::Duration interval, core::ClockPtr clock)
    : manager_(std::move(manager)),
      interval_(interval),
      clock_(clock),
      collector_(kMetricsCacheTtl, clock),
      autoscaler_(scheduler::kSmoothingFactor, clock) {
  collector_.add_source(std::move(source));
}

core::Task<void> AutoscaleController::register_service(std::string service, spec::ScaleSpec spec,
                                                       std::uint32_t initial_replicas) {
  if (!is_adaptive(spec)) {
    KORVAN_DEBUG(kTarget, "Skipping registration for non-adaptive service", {{"service", service}});
    co_return;
  }
  co_await autoscaler_.register_service(service, spec, initial_replicas);
  {
    auto registered = co_await registered_.write();
    (*registered)[service] = std::move(spec);
  }
  KORVAN_INFO(kTarget, "Registered service for autoscaling",
              {{"service", service}, {"initial_replicas", initial_replicas}});
}

void AutoscaleController::shutdown() { shutdown_.set(); }

core::Task<void> AutoscaleController::run() {
  using namespace asio::experimental::awaitable_operators;
  // A zero interval would spin; the loop then ticks once per millisecond.
  const auto period = std::max(interval_.to_chrono(), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
  KORVAN_INFO(kTarget, "Starting autoscale controller loop",
              {{"interval_ms", static_cast<std::int64_t>(interval_.to_millis().count())}});
  auto next_tick = clock_->now();
  for (;;) {
    const auto now = clock_->now();
    const auto wait = next_tick > now ? core::Duration::from_chrono(next_tick - now) : core::Duration{};
    if (shutdown_.is_set()) break;
    auto woke = co_await core::on_own_strand(shutdown_.wait() || clock_->sleep(wait));
    if (woke.index() == 0) break;
    co_await evaluate_all();
    next_tick += period;
  }
  KORVAN_INFO(kTarget, "Autoscale controller shutting down");
}

core::Task<void> AutoscaleController::evaluate_all() {
  std::vector<std::string> names;
  {
    auto registered = co_await registered_.read();
    for (const auto& [name, spec] : *registered) names.push_back(name);
  }
  for (const auto& name : names) {
    auto evaluated = co_await evaluate_service(name);
    if (!evaluated.has_value())
      KORVAN_WARN(kTarget, "Failed to evaluate/scale service", {{"service", name}, {"error", display(evaluated.error())}});
  }
}

core::Task<core::Status> AutoscaleController::check_usage(std::string service) {
  auto metrics = co_await collector_.collect(service);
  if (metrics.has_value()) co_return core::ok();
  const auto cause = collector_.failure_of(service);
  co_return core::Error::make("Failed to read the usage of service " + service + ": " +
                              (cause ? *cause : metrics.error().message()));
}

core::Task<core::Status> AutoscaleController::evaluate_service(std::string service) {
  core::Duration cooldown = scheduler::kDefaultCooldown;
  {
    auto registered = co_await registered_.read();
    auto it = registered->find(service);
    if (it == registered->end() || !is_adaptive(it->second)) co_return core::ok();
    const auto& adaptive = std::get<spec::ScaleSpec::Adaptive>(it->second.value);
    if (adaptive.cooldown) cooldown = *adaptive.cooldown;
  }
  {
    auto last = co_await last_scaled_.read();
    if (auto it = last->find(service); it != last->end()) {
      const auto now = clock_->now();
      const auto elapsed = now >= it->second ? now - it->second : core::Clock::TimePoint::duration::zero();
      if (elapsed < cooldown.to_chrono()) {
        KORVAN_DEBUG(kTarget, "Service in cooldown",
                     {{"service", service},
                      {"remaining_secs",
                       std::chrono::duration_cast<std::chrono::seconds>(cooldown.to_chrono() - elapsed).count()}});
        co_return core::ok();
      }
    }
  }

  auto metrics = co_await collector_.collect(service);
  if (!metrics.has_value()) {
    KORVAN_DEBUG(kTarget, "No metrics available for service",
                 {{"service", service}, {"error", metrics.error().message()}});
    // A service the manager no longer holds leaves no cached figures behind.
    auto count = co_await manager_->service_replica_count(service);
    if (!count.has_value()) co_await collector_.forget_service(service);
    co_return core::ok();
  }

  auto decision = co_await autoscaler_.evaluate(service, *metrics);
  if (!decision.has_value()) {
    KORVAN_DEBUG(kTarget, "Failed to evaluate scaling", {{"service", service}, {"error", decision.error().message()}});
    co_return core::ok();
  }
  KORVAN_DEBUG(kTarget, "Autoscale evaluation",
               {{"service", service},
                {"decision", decision->to_string()},
                {"cpu", metrics->cpu_percent},
                {"memory", metrics->memory_percent},
                {"instances", metrics->instance_count}});
  if (!decision->is_scaling()) co_return core::ok();

  const std::uint32_t target = decision->to;
  KORVAN_INFO(kTarget, "Executing autoscale",
              {{"service", service}, {"target_replicas", target}, {"decision", decision->to_string()}});
  auto scaled = co_await manager_->scale_service(service, target);
  if (!scaled.has_value()) {
    KORVAN_ERROR(kTarget, "Failed to scale service",
                 {{"service", service}, {"target", target}, {"error", display(scaled.error())}});
    co_return scaled;
  }
  {
    auto last = co_await last_scaled_.write();
    (*last)[service] = clock_->now();
  }
  auto recorded = co_await autoscaler_.record_scale_action(service, target);
  if (!recorded.has_value())
    KORVAN_WARN(kTarget, "Failed to record scale action in autoscaler",
                {{"service", service}, {"error", recorded.error().message()}});
  co_return core::ok();
}

}  // namespace korvan::agent
