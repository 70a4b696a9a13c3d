#include "observability/src/tracing_otel.hpp"

#include "observability/src/error.hpp"
#include "observability/src/log.hpp"

namespace korvan::obs {

namespace {
constexpr std::string_view kTarget = "korvan_observability::tracing_otel";
}

class TracerProvider {};

core::Result<std::shared_ptr<TracerProvider>> init_tracing(const TracingConfig& config) {
  if (!config.enabled) {
    KORVAN_INFO(kTarget, "OpenTelemetry tracing disabled");
    return std::shared_ptr<TracerProvider>();
  }
  if (!config.endpoint)
    return observability_error(Errc::TracingInit, "OTLP endpoint required when tracing is enabled");
  return observability_error(Errc::TracingInit,
                             "the OTLP span exporter is not available in this build");
}

void shutdown_tracing(std::shared_ptr<TracerProvider> provider) {
  // Without an exporter there is nothing queued to flush.
  (void)provider;
}

}  // namespace korvan::obs
