#include "observability/src/setup.hpp"

#include <cstdio>

#include "observability/src/metrics.hpp"
#include "observability/src/subscriber.hpp"
#include "observability/src/tracing_otel.hpp"

namespace korvan::obs {

namespace {
// How long releasing the guards waits for the log-file writer to drain.
constexpr std::chrono::seconds kLogDrainWait{1};
}  // namespace

std::string_view level_filter_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "warn";
}

ObservabilityGuards& ObservabilityGuards::operator=(ObservabilityGuards&& other) noexcept {
  if (this != &other) {
    release();
    log_guard_ = std::move(other.log_guard_);
    tracer_provider_ = std::move(other.tracer_provider_);
  }
  return *this;
}

ObservabilityGuards::~ObservabilityGuards() { release(); }

void ObservabilityGuards::release() {
  if (log_guard_) {
    log_guard_->stop(kLogDrainWait);
    log_guard_.reset();
  }
  if (tracer_provider_) shutdown_tracing(std::move(tracer_provider_));
}

core::Result<std::shared_ptr<RollingFileWriter>> init_logging(const LoggingConfig& config) {
  auto built = build_logging(config, LoggingEnvironment::from_process(), stderr_writer());
  if (!built) return std::move(built).error();
  for (const auto& w : built->warnings)
    std::fprintf(stderr, "warning: ignoring log filter directive: %s\n", w.c_str());
  install_sink(std::move(built->subscriber));
  return built->file;
}

core::Result<ObservabilityGuards> init_observability(const ObservabilityConfig& config) {
  ObservabilityGuards guards;
  guards.log_guard_ = KORVAN_TRY(init_logging(config.logging));
  // On the failures below the guards' destructor releases the log guard
  // before the error is returned.
  KORVAN_TRY(init_metrics(config.metrics));
  guards.tracer_provider_ = KORVAN_TRY(init_tracing(config.tracing));
  KORVAN_INFO("korvan_observability", "Observability initialized");
  return guards;
}

}  // namespace korvan::obs
